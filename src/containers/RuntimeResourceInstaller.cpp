/*
 * Installs the runtime resources in one folder tree: a link to runc as the kernel, an ext4 init
 * image holding tini, and a runtime.json manifest. install first checks the setting and every
 * source program, then makes the folders and works through a FolderDescriptor of the runtime
 * folder from there on. Stored JSON records are read with a size cap and rewritten only when they
 * differ, so a repeated install changes nothing. The manifest is written last, after the link and
 * the image are in place.
 */
#include "containers/RuntimeResourceInstaller.h"

#include "containers/InitFileSystem.h"
#include "containers/RuncProgram.h"
#include "core/FileDescriptor.h"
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

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavolen::containers {

namespace {

// Subfolder names below the runtime folder; makeFolders and folder() take them as relative names.
constexpr QStringView kernelsFolder = u"kernels";
constexpr QStringView initFolder = u"initfs";

// Where the link `name` in the folder open as `folder` leads; empty when it is no link.
QString linkTarget(int folder, const QByteArray &name)
{
    // readlinkat adds no terminating zero and returns the length, so only that many bytes are
    // decoded. It returns a negative length when the name is missing or is not a link, which gives
    // an empty target.
    QByteArray target(4096, '\0');
    const ssize_t length
        = ::readlinkat(folder, name.constData(), target.data(), static_cast<size_t>(target.size()));
    return length < 0 ? QString() : QFile::decodeName(target.left(length));
}

// 1 MiB: a larger file at a record's name is not read as a record.
constexpr qint64 largestStoredRecord = qint64{1} << 20;

// The record that the file `name` of `folder` holds; none when it is missing or is not such a
// record.
template<typename Record>
std::optional<Record> readStored(const core::FolderDescriptor &folder,
                                 const QString &name,
                                 Record (*fromDocument)(QByteArrayView))
{
    // A core::Error from reading or from fromDocument counts as no record. A damaged file is then
    // simply rewritten and does not stop the installation.
    try {
        if (const std::optional<QByteArray> bytes
            = folder.readFileIfPresent(name, largestStoredRecord)) {
            return fromDocument(*bytes);
        }
    } catch (const core::Error &) {
    }
    return std::nullopt;
}

// Replaces the file `name` of `folder` with `record` unless it holds it already.
template<typename Record>
void writeStoredIfChanged(const core::FolderDescriptor &folder,
                          const QString &name,
                          const Record &record)
{
    // A missing record compares unequal, so the file is written the first time and whenever its
    // contents differ, and left alone otherwise.
    if (readStored(folder, name, &Record::fromDocument) != record) {
        folder.writeFile(name, core::writeJson(record.toJson(), core::JsonStyle::StoredFile));
    }
}

} // namespace

RuntimeResourceInstaller::Sources RuntimeResourceInstaller::systemSources()
{
    // tini is kept only when it is an existing file. Empty entries make install fail with a
    // message naming the package to install.
    const QString tini = InitFileSystem::systemTini;
    return Sources{
        core::findProgram(QStringLiteral("runc")),
        QFileInfo(tini).isFile() ? tini : QString(),
        core::findProgram(QStringLiteral("mke2fs")),
        core::findProgram(QStringLiteral("debugfs")),
    };
}

QString RuntimeResourceInstaller::defaultRuntimeDirectory()
{
    // Typically ~/.local/share on Linux; the temporary folder is used only when Qt has no data
    // location.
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
        // The registry setting is checked before anything on disk changes, so an invalid setting
        // leaves the installation as it was.
        registryHost = core::ImageReference::checkedRegistryHost(
            *m_registryHost, core::InvalidRegistryHostError::Source::Setting);
    }
    if (m_sources.runc.isEmpty()) {
        throw RuntimeInstallationError(
            QStringLiteral("runc was not found. Install the Debian package runc."));
    }
    (void)RuncProgram::resolve(m_sources.runc);
    // Checked again because a caller may pass its own Sources; with no path at all, the message
    // names the usual Debian location.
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

    // An existing file at the runtime path is refused before makeOwnedFolders is asked to make
    // folders through it.
    if (QFileInfo::exists(m_runtimeDirectory) && !QFileInfo(m_runtimeDirectory).isDir()) {
        throw RuntimeInstallationError(
            QStringLiteral("The runtime directory %1 is not a folder.").arg(m_runtimeDirectory));
    }
    // Folders made here belong to whoever owns the closest folder that already exists.
    core::makeOwnedFolders(m_runtimeDirectory);
    const core::FolderDescriptor runtime = core::FolderDescriptor::open(m_runtimeDirectory);
    runtime.makeFolders(kernelsFolder);
    runtime.makeFolders(initFolder);

    // Link and image come before the manifest, whose presence marks the resources as installed.
    linkKernel(runtime);
    co_await installInitFileSystem(runtime);
    // Last, so the resources count as installed only once everything is in place.
    writeManifest(runtime, registryHost);
}

void RuntimeResourceInstaller::linkKernel(const core::FolderDescriptor &runtime) const
{
    // The link leads to runc's absolute path as given, not to the canonical path that resolve
    // checked.
    const QString target = QFileInfo(m_sources.runc).absoluteFilePath();
    const core::FolderDescriptor kernels = runtime.folder(kernelsFolder);
    // An unchanged link is left as it is, so a repeated install neither makes nor renames anything
    // here.
    if (linkTarget(kernels.get(), QFile::encodeName(kernelFileName)) == target) {
        return;
    }
    // A new link beside the old one, renamed over it, so the kernel is never missing.
    const QString temporary
        = QStringLiteral(".%1.%2")
              .arg(kernelFileName)
              .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    const QByteArray temporaryName = QFile::encodeName(temporary);
    if (::symlinkat(QFile::encodeName(target).constData(), kernels.get(), temporaryName.constData())
        != 0) {
        throw core::FileError(kernels.pathOf(temporary), core::systemReason(errno));
    }
    try {
        // The link itself, never what it leads to.
        const core::FileDescriptor made(
            ::openat(kernels.get(), temporaryName.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat info
        {};
        if (!made.valid() || ::fstat(made.get(), &info) != 0) {
            throw core::FileError(kernels.pathOf(temporary), core::systemReason(errno));
        }
        // Only the link made above: something put at its name meanwhile is not given away.
        if (!S_ISLNK(info.st_mode) || info.st_uid != ::geteuid()) {
            throw core::FileError(kernels.pathOf(temporary),
                                  QStringLiteral("Something else was put in place of the link "
                                                 "just made there."));
        }
        // The link goes to the runtime folder's owner before it takes the kernel's name.
        runtime.giveMade(made.get(), kernels.pathOf(temporary));
        kernels.rename(temporary, QString(kernelFileName));
    } catch (...) {
        ::unlinkat(kernels.get(), temporaryName.constData(), 0);
        throw;
    }
}

QCoro::Task<> RuntimeResourceInstaller::installInitFileSystem(core::FolderDescriptor runtime)
{
    const core::FolderDescriptor folder = runtime.folder(initFolder);
    const QString imageName = QStringLiteral("initfs.ext4");
    // The marker is read and written through the runtime folder, as "initfs/installed.json".
    const QString markerName = initFolder.toString() + QStringLiteral("/installed.json");
    // The whole of tini is read once; it is both hashed for the marker and written into the image.
    const QByteArray tini = core::readFile(m_sources.tini);
    // Marker format 1, the release's init image reference, tini's path inside the image, its
    // source path and its SHA-256 in hexadecimal. A change in any of these rebuilds the image.
    const core::TavolenInitFileSystemMarker marker{
        1,
        core::TavolenRuntimeReleaseCatalog::current().initImageReference,
        QStringLiteral("/") + InitFileSystem::tiniFileName,
        QFileInfo(m_sources.tini).absoluteFilePath(),
        QString::fromLatin1(QCryptographicHash::hash(tini, QCryptographicHash::Sha256).toHex()),
    };
    // The image is rebuilt when either the image or a matching marker is missing.
    if (folder.isFile(imageName)
        && readStored(runtime, markerName, &core::TavolenInitFileSystemMarker::fromDocument)
               == marker) {
        co_return;
    }

    // The tools reach the new file through this process's descriptor of it.
    core::ReplacementFile file(folder.anchoredPath(imageName));
    const InitFileSystem::Tools tools{m_sources.mke2fs, m_sources.debugfs};
    co_await InitFileSystem::fill(
        m_commandRunner, tools, tini, file.descriptor(), folder.pathOf(imageName));
    // Ownership is handed to the runtime folder's owner before the image takes its name. The
    // marker is written only after the commit, so it never describes an image that is not there.
    runtime.giveMade(file.descriptor(), folder.pathOf(imageName));
    file.commit(0644);
    runtime.writeFile(markerName, core::writeJson(marker.toJson(), core::JsonStyle::StoredFile));
}

void RuntimeResourceInstaller::writeManifest(const core::FolderDescriptor &runtime,
                                             std::optional<QString> registryHost)
{
    const QString name = QStringLiteral("runtime.json");
    // Without a setting, a host from an earlier manifest is kept. The public registry and an
    // invalid host are not, so the manifest then names no host.
    if (!registryHost) {
        // Kept from the manifest of an earlier installation, when it names one worth keeping.
        if (const auto earlier
            = readStored(runtime, name, &core::TavolenRuntimeResourceManifest::fromDocument)) {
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
    // Manifest format 1, filled from the current release, the kernel link's name and the chosen
    // registry host.
    const core::TavolenRuntimeResourceManifest manifest{
        1,
        release.version,
        release.containerizationVersion,
        kernelFileName,
        release.initImageReference,
        std::move(registryHost),
    };
    // The manifest is rewritten only when it differs from the stored one.
    writeStoredIfChanged(runtime, name, manifest);
}

} // namespace tavolen::containers
