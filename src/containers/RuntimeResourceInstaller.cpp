#include "containers/RuntimeResourceInstaller.h"

#include "containers/ImageReference.h"
#include "containers/RegistrySettings.h"
#include "containers/RuncProgram.h"
#include "core/Files.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <qcoro/qcoroprocess.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavolen::containers {

namespace {

constexpr std::chrono::seconds toolTimeout{120};
constexpr std::chrono::seconds killGrace{5};
constexpr qint64 smallestImageKiB = 4096;

QString systemReason()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

QString readLink(const QString &path)
{
    QByteArray target(4096, '\0');
    const ssize_t length = ::readlink(
        QFile::encodeName(path).constData(), target.data(), static_cast<size_t>(target.size()));
    return length < 0 ? QString() : QFile::decodeName(target.left(length));
}

void syncFile(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        const QString reason = systemReason();
        if (fd >= 0) {
            ::close(fd);
        }
        throw core::FileError(path, reason);
    }
    ::close(fd);
}

// Replaces `path` with `bytes` unless it holds them already; the file belongs to `owner`'s owner.
void writeOwnedIfChanged(const QString &path, const QByteArray &bytes, const QString &owner)
{
    if (QFileInfo(path).isFile()) {
        QFile existing(path);
        if (existing.open(QIODevice::ReadOnly) && existing.readAll() == bytes) {
            return;
        }
    }
    core::writeFileAtomically(path, bytes);
    core::matchOwner(path, owner);
}

// Runs one of the e2fsprogs with `input` on its standard input; throws with its output when it
// fails.
QCoro::Task<> runTool(QString program, QStringList arguments, QByteArray input)
{
    QProcess tool;
    tool.setProgram(program);
    tool.setArguments(arguments);
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start();
    tool.write(input);
    tool.closeWriteChannel();
    const bool finished = co_await qCoro(tool).waitForFinished(toolTimeout);
    if (!finished || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) {
        if (tool.state() != QProcess::NotRunning) {
            tool.kill();
            co_await qCoro(tool).waitForFinished(killGrace);
        }
        const QString output = QString::fromLocal8Bit(tool.readAll()).trimmed();
        throw RuntimeInstallationError(
            QStringLiteral("The init file system could not be made with %1: %2")
                .arg(QFileInfo(program).fileName(),
                     output.isEmpty() ? tool.errorString() : output));
    }
}

} // namespace

RuntimeResourceInstaller::Sources RuntimeResourceInstaller::systemSources()
{
    // An ordinary user's PATH on Debian lacks the sbin folders that hold runc and mke2fs.
    QStringList folders = qEnvironmentVariable("PATH").split(u':', Qt::SkipEmptyParts);
    folders << QStringLiteral("/usr/local/sbin") << QStringLiteral("/usr/sbin")
            << QStringLiteral("/sbin");
    const QString tini = QStringLiteral("/usr/bin/tini-static");
    return Sources{
        QStandardPaths::findExecutable(QStringLiteral("runc"), folders),
        QFileInfo(tini).isFile() ? tini : QString(),
        QStandardPaths::findExecutable(QStringLiteral("mke2fs"), folders),
        QStandardPaths::findExecutable(QStringLiteral("debugfs"), folders),
    };
}

QString RuntimeResourceInstaller::defaultRuntimeDirectory()
{
    QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty()) {
        data = QDir::tempPath();
    }
    return data + QStringLiteral("/Tavolen/Runtime");
}

RuntimeResourceInstaller::RuntimeResourceInstaller(const QString &runtimeDirectory,
                                                   Sources sources,
                                                   std::optional<QString> registryHost)
    : m_runtimeDirectory(QDir(runtimeDirectory).absolutePath())
    , m_sources(std::move(sources))
    , m_registryHost(std::move(registryHost))
{}

QCoro::Task<> RuntimeResourceInstaller::install()
{
    if (m_registryHost && !ImageReference::isValidRegistryHost(*m_registryHost)) {
        throw InvalidRegistryHostError(*m_registryHost);
    }
    if (m_sources.runc.isEmpty()) {
        throw RuntimeInstallationError(
            QStringLiteral("runc was not found. Install the Debian package runc."));
    }
    (void)RuncProgram::resolve(m_sources.runc);
    if (m_sources.tini.isEmpty() || !QFileInfo(m_sources.tini).isFile()) {
        throw RuntimeInstallationError(
            QStringLiteral("The static tini %1 was not found. Install the Debian package tini.")
                .arg(m_sources.tini.isEmpty() ? QStringLiteral("/usr/bin/tini-static")
                                              : m_sources.tini));
    }
    if (m_sources.mke2fs.isEmpty() || m_sources.debugfs.isEmpty()) {
        throw RuntimeInstallationError(QStringLiteral(
            "mke2fs or debugfs was not found. Install the Debian package e2fsprogs."));
    }

    // Folders made here belong to whoever owns the closest folder that already exists.
    QString existing = m_runtimeDirectory;
    QStringList missing;
    while (!QFileInfo::exists(existing)) {
        missing.prepend(existing);
        existing = QFileInfo(existing).path();
    }
    for (const QString &folder : std::as_const(missing)) {
        createOwnedFolder(folder, existing);
    }
    if (!QFileInfo(m_runtimeDirectory).isDir()) {
        throw RuntimeInstallationError(
            QStringLiteral("The runtime directory %1 is not a folder.").arg(m_runtimeDirectory));
    }
    createOwnedFolder(m_runtimeDirectory + QStringLiteral("/kernels"), m_runtimeDirectory);
    createOwnedFolder(m_runtimeDirectory + QStringLiteral("/initfs"), m_runtimeDirectory);

    linkKernel();
    co_await installInitFileSystem();
    // Last, so the resources count as installed only once everything is in place.
    writeManifest();
}

void RuntimeResourceInstaller::createOwnedFolder(const QString &path,
                                                 const QString &ownerReference) const
{
    if (QFileInfo(path).isDir()) {
        return;
    }
    if (!QDir().mkdir(path)) {
        throw core::FileError(path, QStringLiteral("The folder could not be created."));
    }
    core::matchOwner(path, ownerReference);
}

void RuntimeResourceInstaller::linkKernel() const
{
    const QString target = QFileInfo(m_sources.runc).absoluteFilePath();
    const QString link = m_runtimeDirectory + QStringLiteral("/kernels/") + kernelFileName;
    if (QFileInfo(link).isSymLink() && readLink(link) == target) {
        return;
    }
    // A new link beside the old one, renamed over it, so the kernel is never missing.
    const QString temporary
        = m_runtimeDirectory
          + QStringLiteral("/kernels/.%1.%2")
                .arg(kernelFileName)
                .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    if (::symlink(QFile::encodeName(target).constData(), QFile::encodeName(temporary).constData())
        != 0) {
        throw core::FileError(temporary, systemReason());
    }
    try {
        core::matchOwner(temporary, m_runtimeDirectory);
        if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(link).constData())
            != 0) {
            throw core::FileError(link, systemReason());
        }
    } catch (...) {
        ::unlink(QFile::encodeName(temporary).constData());
        throw;
    }
}

QCoro::Task<> RuntimeResourceInstaller::installInitFileSystem()
{
    const QString folder = m_runtimeDirectory + QStringLiteral("/initfs");
    const QString image = folder + QStringLiteral("/initfs.ext4");
    const QString markerPath = folder + QStringLiteral("/installed.json");
    const QByteArray tini = core::readFile(m_sources.tini);
    const QJsonObject marker{
        {QStringLiteral("schemaVersion"), 1},
        {QStringLiteral("initImageReference"), initImageReference},
        {QStringLiteral("init"), QStringLiteral("/") + tiniFileName},
        {QStringLiteral("initSource"), QFileInfo(m_sources.tini).absoluteFilePath()},
        {QStringLiteral("initSHA256"),
         QString::fromLatin1(QCryptographicHash::hash(tini, QCryptographicHash::Sha256).toHex())},
    };
    const QByteArray markerBytes = QJsonDocument(marker).toJson();
    if (QFileInfo(image).isFile() && QFileInfo(markerPath).isFile()
        && core::readFile(markerPath) == markerBytes) {
        co_return;
    }

    QTemporaryDir staging;
    if (!staging.isValid()) {
        throw RuntimeInstallationError(
            QStringLiteral("A staging folder for the init file system cannot be created: %1")
                .arg(staging.errorString()));
    }
    const QString stagedTini = staging.filePath(tiniFileName);
    core::writeFileAtomically(stagedTini, tini);
    if (::chmod(QFile::encodeName(stagedTini).constData(), 0755) != 0) {
        throw core::FileError(stagedTini, systemReason());
    }

    QTemporaryFile temporary(folder + QStringLiteral("/.initfs.ext4.XXXXXX"));
    if (!temporary.open()) {
        throw core::FileError(folder, temporary.errorString());
    }
    temporary.close();
    const qint64 sizeKiB = std::max(smallestImageKiB, 2 * tini.size() / 1024 + 2048);
    const QStringList arguments{
        QStringLiteral("-q"),
        QStringLiteral("-F"),
        QStringLiteral("-t"),
        QStringLiteral("ext4"),
        QStringLiteral("-O"),
        QStringLiteral("^has_journal"),
        QStringLiteral("-L"),
        QStringLiteral("tavolen-init"),
        QStringLiteral("-E"),
        QStringLiteral("root_owner=0:0"),
        QStringLiteral("-d"),
        staging.path(),
        temporary.fileName(),
        QStringLiteral("%1k").arg(sizeKiB),
    };
    co_await runTool(m_sources.mke2fs, arguments, QByteArray());
    // mke2fs keeps the owner of the staged file, which is the installing user's.
    const QStringList debugfsArguments{
        QStringLiteral("-w"),
        QStringLiteral("-f"),
        QStringLiteral("-"),
        temporary.fileName(),
    };
    const QByteArray tiniInImage = '/' + QString(tiniFileName).toLatin1();
    const QByteArray commands = "set_inode_field " + tiniInImage + " uid 0\n" + "set_inode_field "
                                + tiniInImage + " gid 0\n";
    co_await runTool(m_sources.debugfs, debugfsArguments, commands);
    if (::chmod(QFile::encodeName(temporary.fileName()).constData(), 0644) != 0) {
        throw core::FileError(temporary.fileName(), systemReason());
    }
    syncFile(temporary.fileName());
    core::matchOwner(temporary.fileName(), m_runtimeDirectory);
    if (::rename(QFile::encodeName(temporary.fileName()).constData(),
                 QFile::encodeName(image).constData())
        != 0) {
        throw core::FileError(image, systemReason());
    }
    temporary.setAutoRemove(false);
    core::writeFileAtomically(markerPath, markerBytes);
    core::matchOwner(markerPath, m_runtimeDirectory);
}

void RuntimeResourceInstaller::writeManifest() const
{
    const QString path = m_runtimeDirectory + QStringLiteral("/runtime.json");
    std::optional<QString> registryHost;
    if (m_registryHost) {
        registryHost = m_registryHost->toLower();
    } else if (QFileInfo(path).isFile()) {
        // Kept from the manifest of an earlier installation, when it is one.
        QFile existing(path);
        if (existing.open(QIODevice::ReadOnly)) {
            try {
                const RegistrySettings settings = RegistrySettings::fromJson(
                    QJsonDocument::fromJson(existing.readAll()).object());
                if (settings != RegistrySettings()) {
                    registryHost = settings.registryHost;
                }
            } catch (const InvalidRegistryHostError &) {
                // Not a setting worth keeping.
            }
        }
    }
    QJsonObject manifest{
        {QStringLiteral("schemaVersion"), 1},
        {QStringLiteral("runtimeVersion"), runtimeVersion},
        {QStringLiteral("containerizationVersion"), containerizationVersion},
        {QStringLiteral("kernelFileName"), kernelFileName},
        {QStringLiteral("initImageReference"), initImageReference},
    };
    if (registryHost) {
        manifest.insert(QLatin1String(RegistrySettings::jsonMember), *registryHost);
    }
    writeOwnedIfChanged(path, QJsonDocument(manifest).toJson(), m_runtimeDirectory);
}

} // namespace tavolen::containers
