/*
 * Sets up a root-only bed for running a project's containers end to end: a temporary folder partly
 * owned by a user ID derived from the process ID, a local registry holding test images under the
 * references the runtime will pull, the runtime's resources installed, and a project folder with a
 * welcome page and two CGI scripts. Tests fetch pages over HTTPS, trusting only the runtime's root
 * certificate, and may poll until one appears. The destructor stops the registry and removes that
 * user's state folders, leaving in place any that still hold mounts.
 */
#include "support/RuntimeTestbed.h"

#include "containers/ContainerManager.h"
#include "containers/RuntimeResourceInstaller.h"
#include "core/CommandRunner.h"
#include "core/EnvironmentDefinitionCatalog.h"
#include "runtime/TavolenDatabaseConfiguration.h"
#include "runtime/TavolenProjectContainerSpecificationBuilder.h"

#include "support/BusyboxRootfs.h"
#include "support/Polling.h"
#include "support/RunSync.h"
#include "support/TestImages.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStandardPaths>
#include <QThread>

#include <cstdio>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace tavolen::testing {

namespace {

using namespace std::chrono_literals;

// Users with numbers in this range own the testbeds' runtime directories: one per process, so
// that testbeds of processes running side by side never share the runtime's state folder.
constexpr uid_t firstUserId = 200000;
constexpr uid_t userIdCount = 100000;

// A repository path without a registry host; it is pushed to the local registry under this name as
// it stands.
constexpr const char *proxyImage = "library/caddy:2-alpine";

[[noreturn]] void fail(const QString &message)
{
    throw std::runtime_error(("RuntimeTestbed: " + message).toStdString());
}

// lchown changes the entry itself rather than what a link points to; owner and group both become
// `user`.
void giveTo(const QString &path, uid_t user)
{
    if (::lchown(QFile::encodeName(path).constData(), user, user) != 0) {
        fail(QStringLiteral("%1 cannot be given to user %2").arg(path).arg(user));
    }
}

// Mode and owner are set after the file is closed; a failed chmod goes unreported, while a failed
// ownership change throws.
void writeFile(const QString &path, const QByteArray &bytes, mode_t mode, uid_t user)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(bytes) != bytes.size()) {
        fail(QStringLiteral("%1 cannot be written").arg(path));
    }
    file.close();
    ::chmod(QFile::encodeName(path).constData(), mode);
    giveTo(path, user);
}

// The repository path and tag of a reference on `host`.
QString pathOnRegistry(const QString &reference, const QString &host)
{
    if (!reference.startsWith(host + u'/')) {
        fail(QStringLiteral("%1 is not on %2").arg(reference, host));
    }
    return reference.mid(host.size() + 1);
}

// An unreadable mount table counts as holding mounts, so cleanup leans toward leaving the folder.
// The leading space and trailing slash match only mount points strictly below `folder`, at the
// start of a field.
bool holdsMounts(const QString &folder)
{
    QFile mounts(QStringLiteral("/proc/self/mountinfo"));
    if (!mounts.open(QIODevice::ReadOnly)) {
        return true;
    }
    const QByteArray prefix = ' ' + QFile::encodeName(folder) + '/';
    return mounts.readAll().contains(prefix);
}

} // namespace

// Checks the prerequisites in this order and returns the first one missing, or nullopt when all
// are present.
std::optional<QString> RuntimeTestbed::unavailableReason()
{
    if (::geteuid() != 0) {
        return QStringLiteral("running containers needs root");
    }
    if (!BusyboxRootfs::available()) {
        return QStringLiteral("busybox-static is needed");
    }
    if (!QFileInfo::exists(QString::fromLatin1(TestImages::caddyPath))) {
        return QStringLiteral("caddy is needed");
    }
    if (QStandardPaths::findExecutable(QStringLiteral("docker-registry")).isEmpty()) {
        return QStringLiteral("docker-registry is needed");
    }
    return std::nullopt;
}

// The user ID maps the process ID into the range: process 4242 gets 204242, and the modulo keeps
// every ID below 300000.
RuntimeTestbed::RuntimeTestbed(TestImages::PhpPages pages)
    : m_userId(firstUserId + static_cast<uid_t>(::getpid()) % userIdCount)
    , m_user(m_userId)
    , m_runtimeRoot(m_folder.filePath(QStringLiteral("Runtime")))
{
    if (!m_folder.isValid()) {
        fail(QStringLiteral("no temporary folder"));
    }
    // The user reaches the project folder through this one, as through a home folder.
    ::chmod(QFile::encodeName(m_folder.path()).constData(), 0755);
    QDir().mkpath(m_runtimeRoot);
    giveTo(m_runtimeRoot, m_userId);

    m_registry.emplace();
    m_registry->start();
    const QString host = m_registry->host();

    // The images under the references the runtime builds for the project's environment.
    const core::BuiltInEnvironmentDefinitionCatalog catalog;
    core::EnvironmentDefinition definition;
    // The last definition with the matching ID wins; with none, definition stays
    // default-constructed.
    for (const core::EnvironmentDefinition &candidate : catalog.definitions()) {
        if (candidate.id == QLatin1String(environmentID)) {
            definition = candidate;
        }
    }
    m_project.id = QUuid::createUuid();
    m_project.name = QStringLiteral("Shop");
    m_project.localDomain = QString::fromLatin1(localDomain);
    m_project.environmentID = QString::fromLatin1(environmentID);
    m_project.createdAt
        = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
    const QString projectFolder = m_folder.filePath(QStringLiteral("shop"));
    m_project.directoryURL = QUrl::fromLocalFile(projectFolder);

    // The builder gives the image reference the runtime resolves for this project, so the test
    // image is pushed exactly there.
    const QString application
        = runtime::TavolenProjectContainerSpecificationBuilder({definition}, host)
              .specification(m_project)
              .imageReference;
    const std::optional<runtime::TavolenDatabaseConfiguration> database
        = runtime::TavolenDatabaseConfiguration::resolve(definition, host);
    if (!database) {
        fail(QStringLiteral("the environment has no database"));
    }
    const QString images = m_folder.filePath(QStringLiteral("images"));
    m_registry->push(TestImages::phpApache(images, pages).folder,
                     pathOnRegistry(application, host));
    m_registry->push(TestImages::database(images).folder,
                     pathOnRegistry(database->imageReference, host));
    m_registry->push(TestImages::caddy(images).folder, QString::fromLatin1(proxyImage));

    // Installation gets 120 seconds; runSync throws if it is still running then, and rethrows
    // whatever it threw.
    runSync(
        containers::RuntimeResourceInstaller(std::make_shared<core::CommandRunner>(),
                                             m_runtimeRoot,
                                             containers::RuntimeResourceInstaller::systemSources(),
                                             host)
            .install(),
        120s);

    // The folder and cgi-bin are given to the testbed's user, like the files written into them
    // below.
    QDir().mkpath(projectFolder + QStringLiteral("/cgi-bin"));
    giveTo(projectFolder, m_userId);
    giveTo(projectFolder + QStringLiteral("/cgi-bin"), m_userId);
    writeFile(projectFolder + QStringLiteral("/index.html"), welcomePage, 0644, m_userId);
    // A CGI script that prints the database host, port and name from its environment.
    writeFile(projectFolder + QLatin1String(databaseSettingsPath),
              "#!/bin/sh\n"
              "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
              "echo \"DB_HOST=$DB_HOST DB_PORT=$DB_PORT DB_DATABASE=$DB_DATABASE\"\n",
              0755,
              m_userId);
    // Forwards a query string to the database's insert script, or with none asks its select
    // script, and passes the answer on.
    writeFile(projectFolder + QLatin1String(databaseRowsPath),
              "#!/bin/sh\n"
              "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
              "database=\"http://$DB_HOST:$DB_PORT/cgi-bin\"\n"
              "if [ -n \"$QUERY_STRING\" ]; then\n"
              "  wget -qO- \"$database/insert?$QUERY_STRING\"\n"
              "else\n"
              "  wget -qO- \"$database/select\"\n"
              "fi\n",
              0755,
              m_userId);
    QDir().mkpath(scratchFolder());
}

RuntimeTestbed::~RuntimeTestbed()
{
    // The registry goes first, before the state folders are removed.
    m_registry.reset();
    const QString state = stateDirectory();
    if (QFileInfo::exists(state)) {
        // Never removed through a mount that a runtime left behind.
        if (holdsMounts(state)) {
            std::fprintf(stderr,
                         "RuntimeTestbed: %s still holds mounts; it is left in place\n",
                         qPrintable(state));
        } else {
            QDir(state).removeRecursively();
            // Only when no other user's state is in it.
            ::rmdir(QFile::encodeName(QFileInfo(state).absolutePath()).constData());
        }
    }
    // The persistent state is removed without the mount check, and its parent only if rmdir finds
    // it empty.
    const QString persistent = persistentStateDirectory();
    QDir(persistent).removeRecursively();
    ::rmdir(QFile::encodeName(QFileInfo(persistent).absolutePath()).constData());
}

QString RuntimeTestbed::persistentStateDirectory() const
{
    return containers::ContainerManager::defaultPersistentStateDirectory(m_userId);
}

QString RuntimeTestbed::stateDirectory() const
{
    return containers::ContainerManager::defaultStateDirectory(m_userId);
}

QString RuntimeTestbed::authorityFile() const
{
    return paths().rootCertificateFile();
}

QString RuntimeTestbed::scratchFolder() const
{
    return m_folder.filePath(QStringLiteral("scratch"));
}

QByteArray RuntimeTestbed::httpsGet(const QString &address,
                                    quint16 port,
                                    const QString &peerName,
                                    const QByteArray &path,
                                    QString *failure) const
{
    // Records the reason when the caller asked for one and returns an empty array, which
    // waitForHttpsPage treats as not yet available.
    const auto failWith = [failure](const QString &text) {
        if (failure != nullptr) {
            *failure = text;
        }
        return QByteArray();
    };
    // Only the runtime's root certificate is trusted, and VerifyPeer with peerName makes the
    // handshake fail unless the server's certificate matches that name.
    const QList<QSslCertificate> authority = QSslCertificate::fromPath(authorityFile());
    if (authority.isEmpty()) {
        return failWith(QStringLiteral("no certificate authority in %1").arg(authorityFile()));
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(authority);
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    QSslSocket socket;
    socket.setSslConfiguration(configuration);
    socket.connectToHostEncrypted(address, port, peerName);
    // The handshake gets five seconds.
    if (!socket.waitForEncrypted(5000)) {
        return failWith(socket.errorString());
    }
    // HTTP/1.0: the whole answer, unchunked, up to the close, however slowly it comes.
    socket.write("GET " + path + " HTTP/1.0\r\nHost: " + peerName.toUtf8() + "\r\n\r\n");
    QByteArray answer;
    // Reads until the server closes or stays silent for the whole generous deadline; the last
    // readAll takes what came with the close.
    while (socket.waitForReadyRead(int(generousDeadline.count()))) {
        answer += socket.readAll();
    }
    answer += socket.readAll();
    const qsizetype headerEnd = answer.indexOf("\r\n\r\n");
    // Only a 200 status passes, under either HTTP version; otherwise the first 200 bytes of the
    // answer become the reason.
    if (!answer.startsWith("HTTP/1.0 200") && !answer.startsWith("HTTP/1.1 200")) {
        return failWith(QStringLiteral("answer: ") + QString::fromUtf8(answer.left(200)));
    }
    if (headerEnd < 0) {
        return failWith(QStringLiteral("an answer without its end of headers"));
    }
    // The body after the blank line; a 200 answer with an empty body also comes back empty.
    return answer.mid(headerEnd + 4);
}

QByteArray
RuntimeTestbed::httpsGet(const QString &address, const QByteArray &path, QString *failure) const
{
    // Port 443, with the project's local domain as the name the certificate must carry.
    return httpsGet(address, 443, QString::fromLatin1(localDomain), path, failure);
}

QByteArray RuntimeTestbed::waitForHttpsPage(const QString &address,
                                            quint16 port,
                                            const QString &peerName,
                                            const QByteArray &path,
                                            std::chrono::milliseconds deadline,
                                            QString *failure) const
{
    QElapsedTimer clock;
    clock.start();
    // Retries every 20 ms until a non-empty body arrives or the deadline has elapsed; one attempt
    // may run past the deadline, and failure keeps the reason of the last attempt.
    while (clock.elapsed() < deadline.count()) {
        QByteArray page = httpsGet(address, port, peerName, path, failure);
        if (!page.isEmpty()) {
            return page;
        }
        QThread::msleep(20);
    }
    return {};
}

QByteArray RuntimeTestbed::waitForHttpsPage(const QString &address,
                                            const QByteArray &path,
                                            std::chrono::milliseconds deadline,
                                            QString *failure) const
{
    return waitForHttpsPage(
        address, 443, QString::fromLatin1(localDomain), path, deadline, failure);
}

} // namespace tavolen::testing
