// A PHP and MySQL project run from pull to removal through the runtime exactly as the programs
// compose it, over real containers: images from Debian's registry on loopback, runc, ext4 root
// file systems, the bridge, and caddy answering HTTPS for the project's local domain, all inside a
// network namespace of the test's own.
#include "composition/TavolenDefaultDevelopmentRuntime.h"
#include "containers/AddressLeases.h"
#include "containers/ContainerNetworkNames.h"
#include "containers/LoopMount.h"
#include "core/Files.h"

#include "support/HostProbes.h"
#include "support/Polling.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/RuntimeTestbed.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QHostInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <net/if.h>
#include <optional>
#include <sys/stat.h>

namespace tavolen::runtime {

namespace {

using namespace std::chrono_literals;
using composition::makeDefaultDevelopmentRuntime;
using core::ProjectLogService;
using testing::processGone;
using testing::runSync;
using testing::RuntimeTestbed;

constexpr quint64 mebibyte = quint64{1} << 20;
constexpr quint64 gibibyte = quint64{1} << 30;
// Generous: the tests also run under the sanitizers.
constexpr auto startDeadline = 240s;
constexpr auto pageDeadline = 60s;

QString stateText(const core::ProjectState &state)
{
    return toText(state.kind()) + state.failureMessage().value_or(QString());
}

bool acceptsConnections(const QString &address, quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(address), port);
    return socket.waitForConnected(5000);
}

// The id map of `pid` ("uid_map" or "gid_map"): container id, host id and count a line.
QList<QList<quint64>> idMap(qint64 pid, const char *which)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(which)));
    QList<QList<quint64>> lines;
    if (!file.open(QIODevice::ReadOnly)) {
        return lines;
    }
    for (const QByteArray &line : file.readAll().split('\n')) {
        QList<quint64> numbers;
        for (const QByteArray &field : line.simplified().split(' ')) {
            if (!field.isEmpty()) {
                numbers.append(field.toULongLong());
            }
        }
        if (!numbers.isEmpty()) {
            lines.append(numbers);
        }
    }
    return lines;
}

// The first id of the user's range in the subordinate id file `path`.
std::optional<quint64> firstSubordinateId(const testing::TestUser &user, const QString &path)
{
    const QStringList lines = user.subordinateLines(path);
    if (lines.size() != 1) {
        return std::nullopt;
    }
    return lines.first().section(u':', 1, 1).toULongLong();
}

struct stat statusOf(const QString &path)
{
    struct stat info
    {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return info;
}

// Inode and modification time of every file below `folder`, by path.
QMap<QString, QString> fileIdentities(const QString &folder)
{
    QMap<QString, QString> identities;
    QDirIterator entries(
        folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        struct stat info
        {};
        if (::lstat(QFile::encodeName(path).constData(), &info) == 0) {
            identities.insert(path,
                              QStringLiteral("%1@%2.%3")
                                  .arg(info.st_ino)
                                  .arg(info.st_mtim.tv_sec)
                                  .arg(info.st_mtim.tv_nsec));
        }
    }
    return identities;
}

// Runs `ip` with the arguments in this thread's network namespace; false when it fails.
bool runIp(const QStringList &arguments)
{
    QProcess ip;
    ip.start(QStringLiteral("ip"), arguments);
    return ip.waitForFinished(30000) && ip.exitStatus() == QProcess::NormalExit
           && ip.exitCode() == 0;
}

class DevelopmentRuntimeRootTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const std::optional<QString> reason = RuntimeTestbed::unavailableReason()) {
            GTEST_SKIP() << reason->toStdString();
        }
        m_testbed.emplace();
        m_runtime.emplace(makeDefaultDevelopmentRuntime(
            m_testbed->paths(), m_testbed->userId(), m_testbed->trustedFileSystem()));
        m_project = m_testbed->project();
        addWritingProgram();
        m_ids = QStringList{TavolenDevelopmentRuntime::httpsContainerID(m_project),
                            TavolenDevelopmentRuntime::baseContainerID(m_project),
                            TavolenDevelopmentRuntime::databaseContainerID(m_project)};
    }

    void TearDown() override
    {
        if (m_runtime) {
            // After a failure part way: whatever still runs or is kept of the project goes.
            try {
                runSync(m_runtime->stop(m_project), 60s);
                runSync(m_runtime->removeResources(m_project), 60s);
            } catch (const std::exception &error) {
                ADD_FAILURE() << "tear down: " << error.what();
            }
        }
        // The runtime lets go of the init file system's mount before the testbed removes the
        // state folder.
        m_runtime.reset();
        m_testbed.reset();
    }

    [[nodiscard]] QString containerDirectory(const QString &id) const
    {
        return m_testbed->paths().imagesDirectory() + QStringLiteral("/containers/") + id;
    }

    // The process that runc runs as the container's first one.
    [[nodiscard]] qint64 pidOf(const QString &id) const
    {
        QProcess runc;
        runc.start(QStringLiteral("runc"),
                   {QStringLiteral("--root"),
                    m_testbed->stateDirectory() + QStringLiteral("/runc"),
                    QStringLiteral("state"),
                    id});
        runc.waitForFinished(30000);
        return QJsonDocument::fromJson(runc.readAllStandardOutput())
            .object()[QStringLiteral("pid")]
            .toInteger();
    }

    [[nodiscard]] QList<qint64> pids() const
    {
        QList<qint64> found;
        for (const QString &id : m_ids) {
            const qint64 pid = pidOf(id);
            EXPECT_GT(pid, 0) << id.toStdString();
            found.append(pid);
        }
        return found;
    }

    [[nodiscard]] QString logs(ProjectLogService service)
    {
        return runSync(m_runtime->logs(m_project, service, 200));
    }

    // The project's page and its database settings over HTTPS from the proxy: the application
    // got the database's address, and the database listens there.
    void expectShopServed()
    {
        const std::optional<QString> host = runSync(m_runtime->host(m_project));
        ASSERT_TRUE(host.has_value());
        QString failure;
        const QByteArray page = m_testbed->waitForHttpsPage(*host, "/", pageDeadline, &failure);
        EXPECT_EQ(page, QByteArray(RuntimeTestbed::welcomePage))
            << failure.toStdString() << "\n"
            << logs(ProjectLogService::Https).toStdString();
        const QByteArray settings
            = m_testbed->httpsGet(*host, RuntimeTestbed::databaseSettingsPath, &failure);
        static const QRegularExpression expected(
            QStringLiteral(R"(^DB_HOST=(\d+\.\d+\.\d+\.\d+) DB_PORT=3306 DB_DATABASE=tavolen\n$)"));
        const QRegularExpressionMatch match = expected.match(QString::fromUtf8(settings));
        ASSERT_TRUE(match.hasMatch()) << settings.toStdString() << failure.toStdString();
        EXPECT_NE(match.captured(1), *host);
        EXPECT_TRUE(acceptsConnections(match.captured(1), 3306));
    }

    // What stopped containers must have let go of: their runc state, root mounts and network.
    void expectReleased() const
    {
        for (const QString &id : m_ids) {
            SCOPED_TRACE(id.toStdString());
            const containers::ContainerNetworkNames names
                = containers::ContainerNetworkNames::of(id);
            EXPECT_FALSE(QFileInfo::exists(names.namespacePath));
            EXPECT_EQ(::if_nametoindex(names.hostInterface.toLatin1().constData()), 0U);
            EXPECT_FALSE(
                QFileInfo::exists(m_testbed->stateDirectory() + QStringLiteral("/runc/") + id));
            EXPECT_FALSE(containers::LoopMount::isMountPoint(m_testbed->stateDirectory()
                                                             + QStringLiteral("/rootfs/") + id));
        }
    }

    // Each container's first process runs in a user namespace whose root is the test's user and
    // whose other ids are the user's subordinate ranges, added to /etc/subuid and /etc/subgid;
    // what the application writes into the project folder and the proxy's authority in the
    // shared folder belong to the user.
    void expectRunningAsTheUser()
    {
        const testing::TestUser &user = m_testbed->user();
        const std::optional<quint64> firstUser
            = firstSubordinateId(user, QStringLiteral("/etc/subuid"));
        const std::optional<quint64> firstGroup
            = firstSubordinateId(user, QStringLiteral("/etc/subgid"));
        ASSERT_TRUE(firstUser && firstGroup)
            << user.subordinateLines(QStringLiteral("/etc/subuid")).join(u' ').toStdString();
        EXPECT_GE(*firstUser, 100000U);
        const quint64 id = user.id();
        for (const qint64 pid : pids()) {
            SCOPED_TRACE(pid);
            EXPECT_EQ(idMap(pid, "uid_map"),
                      (QList<QList<quint64>>{{0, id, 1}, {1, *firstUser, 65535}}));
            EXPECT_EQ(idMap(pid, "gid_map"),
                      (QList<QList<quint64>>{{0, id, 1}, {1, *firstGroup, 65535}}));
        }

        const QString projectFolder = m_project.directoryURL.toLocalFile();
        const QString written = projectFolder + QStringLiteral("/written-by-the-application");
        const std::optional<QString> host = runSync(m_runtime->host(m_project));
        ASSERT_TRUE(host.has_value());
        QString failure;
        EXPECT_EQ(m_testbed->httpsGet(*host, writingProgram, &failure), QByteArray("written\n"))
            << failure.toStdString();
        EXPECT_EQ(statusOf(written).st_uid, id);
        EXPECT_EQ(statusOf(written).st_gid, id);
        EXPECT_EQ(statusOf(m_testbed->authorityFile()).st_uid, id);
        // The proxy's root, an ordinary user on the host, listens at ports 80 and 443.
        EXPECT_TRUE(acceptsConnections(*host, 80));
        EXPECT_TRUE(acceptsConnections(*host, 443));
        QFile::remove(written);
    }

    // A CGI program of the project that writes a file into the project folder.
    static constexpr const char *writingProgram = "/cgi-bin/write";
    void addWritingProgram() const
    {
        const QString path = m_project.directoryURL.toLocalFile() + QLatin1String(writingProgram);
        QFile program(path);
        ASSERT_TRUE(program.open(QIODevice::WriteOnly));
        program.write("#!/bin/sh\n"
                      "echo x > /var/www/html/written-by-the-application\n"
                      "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                      "echo written\n");
        program.close();
        const QByteArray name = QFile::encodeName(path);
        ASSERT_EQ(::chmod(name.constData(), 0755), 0);
        ASSERT_EQ(::chown(name.constData(), m_testbed->userId(), m_testbed->userId()), 0);
    }

    // What removed containers must have left: nothing at all.
    void expectNothingLeft(const QList<qint64> &lastPids)
    {
        expectReleased();
        const QString runtimeRoot = m_testbed->paths().root;
        const QString networkState = m_testbed->persistentStateDirectory();
        const std::optional<containers::Ipv4Subnet> subnet
            = containers::AddressLeases::recordedSubnet(networkState);
        ASSERT_TRUE(subnet.has_value());
        const QMap<QString, QHostAddress> leases
            = containers::AddressLeases(networkState, runtimeRoot, *subnet).leases();
        for (const QString &id : m_ids) {
            SCOPED_TRACE(id.toStdString());
            EXPECT_FALSE(QFileInfo::exists(containerDirectory(id)));
            EXPECT_FALSE(
                QFileInfo::exists(m_testbed->stateDirectory() + QStringLiteral("/rootfs/") + id));
            EXPECT_FALSE(leases.contains(id));
        }
        for (const qint64 pid : lastPids) {
            EXPECT_TRUE(testing::pollUntil([pid] { return processGone(pid); })) << pid;
        }
        EXPECT_EQ(runSync(m_runtime->resourceUsage(m_project)),
                  core::ProjectRuntimeResourceUsage{});
    }

    std::optional<RuntimeTestbed> m_testbed;
    std::optional<TavolenDevelopmentRuntime> m_runtime;
    core::Project m_project;
    QStringList m_ids; // proxy, application, database
};

TEST_F(DevelopmentRuntimeRootTest, RunsAProjectFromPullToRemoval)
{
    // The runtime of the service process at the moment: it is made anew once, as at a restart.
    const auto runtime = [this]() -> TavolenDevelopmentRuntime & { return *m_runtime; };
    EXPECT_EQ(runtime().id(), core::DevelopmentRuntimeID::tavolenRuntime());
    EXPECT_EQ(runSync(runtime().status(StatusInquiry::Automatic)),
              core::DevelopmentRuntimeStatus::ready(QStringLiteral("0.1.0")));

    // First start of the environment: images from the registry that the runtime directory names,
    // then the template pass captures the prepared application and the initialized database.
    runSync(runtime().pull(m_project), 120s);
    runSync(runtime().start(m_project, {}), startDeadline);
    EXPECT_EQ(stateText(runSync(runtime().state(m_project))), QStringLiteral("running"));
    expectShopServed();
    const QString appLog = logs(ProjectLogService::App);
    EXPECT_EQ(appLog.count(QStringLiteral("installing pdo_mysql")), 1) << appLog.toStdString();
    EXPECT_TRUE(appLog.contains(QStringLiteral("serving /var/www/html"))) << appLog.toStdString();
    EXPECT_TRUE(logs(ProjectLogService::Database)
                    .contains(QStringLiteral("initializing database tavolen")));
    EXPECT_TRUE(logs(ProjectLogService::Node).isEmpty());
    const core::ProjectRuntimeResourceUsage usage = runSync(runtime().resourceUsage(m_project));
    EXPECT_EQ(usage.activeServiceCount, 3);
    EXPECT_EQ(usage.reservedMemoryInBytes, 2 * gibibyte + 256 * mebibyte);
    EXPECT_GT(usage.diskUsageInBytes, 0U);
    expectRunningAsTheUser();

    // The application's and database's templates in the environment's package, the proxy's in
    // the templates folder.
    const auto templates = [&] {
        QMap<QString, QString> files = fileIdentities(m_testbed->paths().environmentsDirectory());
        files.insert(fileIdentities(m_testbed->paths().templatesDirectory()));
        return files;
    };
    const QMap<QString, QString> firstTemplates = templates();
    const QStringList templateFiles = firstTemplates.keys().filter(QStringLiteral(".ext4"));
    EXPECT_EQ(templateFiles.size(), 3) << templateFiles.join(u' ').toStdString();
    // A running container writes to its root file system: the file is the same, its time is not.
    const auto rootFileSystems = [&] {
        QList<ino_t> inodes;
        for (const QString &id : std::as_const(m_ids)) {
            struct stat info
            {};
            EXPECT_EQ(::stat(QFile::encodeName(containerDirectory(id) + "/rootfs.ext4").constData(),
                             &info),
                      0);
            inodes.append(info.st_ino);
        }
        return inodes;
    };
    const QList<ino_t> firstRootFileSystems = rootFileSystems();

    // The service restarts while the project runs: the new one takes its containers over, so
    // that state, host and stop see them.
    const std::optional<QString> proxy = runSync(runtime().host(m_project));
    ASSERT_TRUE(proxy.has_value());
    m_runtime.emplace(makeDefaultDevelopmentRuntime(
        m_testbed->paths(), m_testbed->userId(), m_testbed->trustedFileSystem()));
    EXPECT_EQ(stateText(runSync(runtime().state(m_project))), QStringLiteral("running"));
    EXPECT_EQ(runSync(runtime().host(m_project)), proxy);
    expectShopServed();

    // Stopped and started again: the stopped containers come back on their own root file systems.
    QList<qint64> running = pids();
    runSync(runtime().stop(m_project), 60s);
    EXPECT_EQ(stateText(runSync(runtime().state(m_project))), QStringLiteral("stopped"));
    EXPECT_EQ(runSync(runtime().host(m_project)), std::nullopt);
    expectReleased();
    for (const qint64 pid : running) {
        EXPECT_TRUE(testing::pollUntil([pid] { return processGone(pid); })) << pid;
    }
    runSync(runtime().start(m_project, {}), startDeadline);
    EXPECT_EQ(stateText(runSync(runtime().state(m_project))), QStringLiteral("running"));
    expectShopServed();
    EXPECT_EQ(rootFileSystems(), firstRootFileSystems);
    // The database's data, written by its container's ids, is still there.
    const QString restartedDatabaseLog = logs(ProjectLogService::Database);
    EXPECT_EQ(restartedDatabaseLog.count(QStringLiteral("initializing database tavolen")), 1)
        << restartedDatabaseLog.toStdString();
    EXPECT_EQ(templates(), firstTemplates);

    // Removed: nothing of the project is left, but the templates and the proxies' authority are.
    running = pids();
    runSync(runtime().stop(m_project), 60s);
    runSync(runtime().removeResources(m_project), 60s);
    expectNothingLeft(running);
    EXPECT_EQ(templates(), firstTemplates);
    EXPECT_TRUE(QFileInfo::exists(m_testbed->authorityFile()));

    // Started once more, from the templates: nothing is unpacked or prepared again.
    runSync(runtime().start(m_project, {}), startDeadline);
    expectShopServed();
    const QString clonedAppLog = logs(ProjectLogService::App);
    EXPECT_TRUE(clonedAppLog.contains(QStringLiteral("serving /var/www/html")))
        << clonedAppLog.toStdString();
    EXPECT_FALSE(clonedAppLog.contains(QStringLiteral("installing"))) << clonedAppLog.toStdString();
    const QString clonedDatabaseLog = logs(ProjectLogService::Database);
    EXPECT_TRUE(clonedDatabaseLog.contains(QStringLiteral("ready for connections")));
    EXPECT_FALSE(clonedDatabaseLog.contains(QStringLiteral("initializing")));
    expectRunningAsTheUser();
    EXPECT_EQ(templates(), firstTemplates);

    running = pids();
    runSync(runtime().stop(m_project), 60s);
    runSync(runtime().removeResources(m_project), 60s);
    expectNothingLeft(running);
    // What the runtime and its containers wrote under the runtime directory is the user's.
    EXPECT_EQ(testing::entriesNotOwnedBy(
                  m_testbed->paths().root, m_testbed->userId(), m_testbed->userId()),
              QStringList());
}

TEST_F(DevelopmentRuntimeRootTest, SharesAProjectOnTheLocalNetwork)
{
    const QString lanHostName
        = QHostInfo::localHostName().section(u'.', 0, 0).toLower() + QStringLiteral(".local");
    if (!isDNSName(lanHostName)) {
        GTEST_SKIP() << "this computer's name is not a DNS name: " << lanHostName.toStdString();
    }
    // The namespace's local network: an interface that holds the default route (one end of a
    // pair; the other stands for the network).
    const QString lanAddress = QStringLiteral("192.168.77.2");
    ASSERT_TRUE(runIp({QStringLiteral("link"),
                       QStringLiteral("add"),
                       QStringLiteral("lan0"),
                       QStringLiteral("type"),
                       QStringLiteral("veth"),
                       QStringLiteral("peer"),
                       QStringLiteral("name"),
                       QStringLiteral("lan1")}));
    ASSERT_TRUE(runIp({QStringLiteral("address"),
                       QStringLiteral("add"),
                       lanAddress + QStringLiteral("/24"),
                       QStringLiteral("dev"),
                       QStringLiteral("lan0")}));
    for (const QString &end : {QStringLiteral("lan0"), QStringLiteral("lan1")}) {
        ASSERT_TRUE(
            runIp({QStringLiteral("link"), QStringLiteral("set"), end, QStringLiteral("up")}));
    }
    ASSERT_TRUE(runIp({QStringLiteral("route"),
                       QStringLiteral("add"),
                       QStringLiteral("default"),
                       QStringLiteral("via"),
                       QStringLiteral("192.168.77.1")}));

    m_project.lanAccessEnabled = true;
    m_project.httpsPort = 9443;
    TavolenDevelopmentRuntime &runtime = *m_runtime;
    runSync(runtime.pull(m_project), 120s);
    runSync(runtime.start(m_project, {}), startDeadline);

    // Another device reaches the project at this computer's LAN address and port, by the
    // computer's name as by the local domain; this computer still reaches the proxy directly.
    QString failure;
    EXPECT_EQ(
        m_testbed->waitForHttpsPage(lanAddress, 9443, lanHostName, "/", pageDeadline, &failure),
        QByteArray(RuntimeTestbed::welcomePage))
        << failure.toStdString() << "\n"
        << logs(ProjectLogService::Https).toStdString();
    EXPECT_EQ(
        m_testbed->httpsGet(
            lanAddress, 9443, QString::fromLatin1(RuntimeTestbed::localDomain), "/", &failure),
        QByteArray(RuntimeTestbed::welcomePage))
        << failure.toStdString();
    expectShopServed();

    // The listener goes with the stop.
    QList<qint64> running = pids();
    runSync(runtime.stop(m_project), 60s);
    EXPECT_FALSE(acceptsConnections(lanAddress, 9443));
    runSync(runtime.removeResources(m_project), 60s);
    expectNothingLeft(running);
    EXPECT_EQ(testing::entriesNotOwnedBy(
                  m_testbed->paths().root, m_testbed->userId(), m_testbed->userId()),
              QStringList());
}

} // namespace

} // namespace tavolen::runtime
