#include "containers/RuntimeResourceInstaller.h"

#include "containers/RuncProgram.h"
#include "core/Files.h"
#include "core/ImageReference.h"
#include "core/ReplacementFile.h"
#include "core/TavolenInitFileSystemMarker.h"
#include "core/TavolenRuntimeRelease.h"
#include "core/TavolenRuntimeResourceManifest.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace tavolen::containers {

namespace {

constexpr std::chrono::seconds toolTimeout{120};
constexpr qint64 smallestImageKiB = 4096;

QString readLink(const QString &path)
{
    QByteArray target(4096, '\0');
    const ssize_t length = ::readlink(
        QFile::encodeName(path).constData(), target.data(), static_cast<size_t>(target.size()));
    return length < 0 ? QString() : QFile::decodeName(target.left(length));
}

constexpr qint64 largestStoredRecord = qint64{1} << 20;

// The record that `path` holds; none when it is missing or is not such a record.
template<typename Record>
std::optional<Record> readStored(const QString &path, Record (*fromDocument)(QByteArrayView))
{
    try {
        return fromDocument(core::readRegularFile(path, largestStoredRecord));
    } catch (const core::Error &) {
        return std::nullopt;
    }
}

// Replaces `path` with `record` unless it holds it already; the file belongs to `owner`'s owner.
template<typename Record>
void writeStoredIfChanged(const QString &path, const Record &record, const QString &owner)
{
    if (readStored(path, &Record::fromDocument) != record) {
        core::writeFileAtomically(
            path, core::writeJson(record.toJson(), core::JsonStyle::StoredFile), owner);
    }
}

// Runs one of the e2fsprogs with `input` on its standard input; throws with its output when it
// fails.
QCoro::Task<> runTool(std::shared_ptr<core::CommandRunning> commandRunner,
                      QString program,
                      QStringList arguments,
                      QByteArray input)
{
    core::CommandOptions options;
    options.standardInput = std::move(input);
    options.deadline = toolTimeout;
    const core::CommandResult result
        = co_await commandRunner->run(program, arguments, std::move(options));
    if (!result.succeeded()) {
        throw RuntimeInstallationError(
            QStringLiteral("The init file system could not be made with %1: %2")
                .arg(QFileInfo(program).fileName(), result.failureDescription()));
    }
}

} // namespace

RuntimeResourceInstaller::Sources RuntimeResourceInstaller::systemSources()
{
    const QString tini = QStringLiteral("/usr/bin/tini-static");
    return Sources{
        core::findProgram(QStringLiteral("runc")),
        QFileInfo(tini).isFile() ? tini : QString(),
        core::findProgram(QStringLiteral("mke2fs")),
        core::findProgram(QStringLiteral("debugfs")),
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

RuntimeResourceInstaller::RuntimeResourceInstaller(
    std::shared_ptr<core::CommandRunning> commandRunner,
    const QString &runtimeDirectory,
    Sources sources,
    std::optional<QString> registryHost)
    : m_commandRunner(std::move(commandRunner))
    , m_runtimeDirectory(QDir(runtimeDirectory).absolutePath())
    , m_sources(std::move(sources))
    , m_registryHost(std::move(registryHost))
{}

QCoro::Task<> RuntimeResourceInstaller::install()
{
    std::optional<QString> registryHost;
    if (m_registryHost) {
        registryHost = core::ImageReference::checkedRegistryHost(
            *m_registryHost, core::InvalidRegistryHostError::Source::Setting);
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

    if (QFileInfo::exists(m_runtimeDirectory) && !QFileInfo(m_runtimeDirectory).isDir()) {
        throw RuntimeInstallationError(
            QStringLiteral("The runtime directory %1 is not a folder.").arg(m_runtimeDirectory));
    }
    // Folders made here belong to whoever owns the closest folder that already exists.
    core::makeOwnedFolders(m_runtimeDirectory);
    core::makeOwnedFolders(m_runtimeDirectory, m_runtimeDirectory + QStringLiteral("/kernels"));
    core::makeOwnedFolders(m_runtimeDirectory, m_runtimeDirectory + QStringLiteral("/initfs"));

    linkKernel();
    co_await installInitFileSystem();
    // Last, so the resources count as installed only once everything is in place.
    writeManifest(registryHost);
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
        throw core::FileError(temporary, core::systemReason(errno));
    }
    try {
        core::matchOwner(temporary, m_runtimeDirectory);
        if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(link).constData())
            != 0) {
            throw core::FileError(link, core::systemReason(errno));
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
    const core::TavolenInitFileSystemMarker marker{
        1,
        core::TavolenRuntimeReleaseCatalog::current().initImageReference,
        QStringLiteral("/") + tiniFileName,
        QFileInfo(m_sources.tini).absoluteFilePath(),
        QString::fromLatin1(QCryptographicHash::hash(tini, QCryptographicHash::Sha256).toHex()),
    };
    if (QFileInfo(image).isFile()
        && readStored(markerPath, &core::TavolenInitFileSystemMarker::fromDocument) == marker) {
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
        throw core::FileError(stagedTini, core::systemReason(errno));
    }

    core::ReplacementFile file(image);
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
        file.path(),
        QStringLiteral("%1k").arg(sizeKiB),
    };
    co_await runTool(m_commandRunner, m_sources.mke2fs, arguments, QByteArray());
    // mke2fs keeps the owner of the staged file, which is the installing user's.
    const QStringList debugfsArguments{
        QStringLiteral("-w"),
        QStringLiteral("-f"),
        QStringLiteral("-"),
        file.path(),
    };
    const QByteArray tiniInImage = '/' + QString(tiniFileName).toLatin1();
    const QByteArray commands = "set_inode_field " + tiniInImage + " uid 0\n" + "set_inode_field "
                                + tiniInImage + " gid 0\n";
    co_await runTool(m_commandRunner, m_sources.debugfs, debugfsArguments, commands);
    file.matchOwner(m_runtimeDirectory);
    file.commit(0644);
    core::writeFileAtomically(markerPath,
                              core::writeJson(marker.toJson(), core::JsonStyle::StoredFile),
                              m_runtimeDirectory);
}

void RuntimeResourceInstaller::writeManifest(std::optional<QString> registryHost) const
{
    const QString path = m_runtimeDirectory + QStringLiteral("/runtime.json");
    if (!registryHost) {
        // Kept from the manifest of an earlier installation, when it names one worth keeping.
        if (const auto earlier
            = readStored(path, &core::TavolenRuntimeResourceManifest::fromDocument)) {
            try {
                if (const QString host = earlier->registryHostOrDefault();
                    host != core::ImageReference::publicRegistry) {
                    registryHost = host;
                }
            } catch (const core::InvalidRegistryHostError &) {
                // Not a setting worth keeping.
            }
        }
    }
    const core::TavolenRuntimeRelease &release = core::TavolenRuntimeReleaseCatalog::current();
    const core::TavolenRuntimeResourceManifest manifest{
        1,
        release.version,
        release.containerizationVersion,
        kernelFileName,
        release.initImageReference,
        std::move(registryHost),
    };
    writeStoredIfChanged(path, manifest, m_runtimeDirectory);
}

} // namespace tavolen::containers
