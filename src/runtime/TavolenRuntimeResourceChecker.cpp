#include "runtime/TavolenRuntimeResourceChecker.h"

#include "core/Files.h"
#include "core/TavolenRuntimeRelease.h"
#include "core/TavolenRuntimeResourceManifest.h"
#include "runtime/RuntimeDirectory.h"

#include <QDir>
#include <QFileInfo>

namespace tavolen::runtime {

using core::TavolenRuntimeResourceStatus;

TavolenRuntimeResourceChecker::TavolenRuntimeResourceChecker(core::TavolenRuntimePaths paths)
    : m_paths(std::move(paths))
{}

TavolenRuntimeResourceStatus TavolenRuntimeResourceChecker::status() const
{
    core::TavolenRuntimeResourceManifest manifest;
    try {
        // Read with a size bound and without blocking: a FIFO or a device in its place is no
        // manifest.
        const std::optional<QByteArray> bytes = RuntimeDirectory::readManifest(m_paths);
        if (!bytes) {
            return TavolenRuntimeResourceStatus::notInstalled();
        }
        manifest = core::TavolenRuntimeResourceManifest::fromDocument(*bytes);
    } catch (const core::Error &) {
        return TavolenRuntimeResourceStatus::notInstalled();
    }

    if (manifest.schemaVersion != 1
        || manifest.containerizationVersion
               != core::TavolenRuntimeReleaseCatalog::current().containerizationVersion) {
        return TavolenRuntimeResourceStatus::incompatibleManifest();
    }
    // A folder of the name counts too: this is an existence test, nothing is opened.
    if (!QFileInfo::exists(QDir(m_paths.kernelsDirectory()).filePath(manifest.kernelFileName))) {
        return TavolenRuntimeResourceStatus::missingKernel();
    }
    if (!QFileInfo::exists(m_paths.initFileSystemFile())
        || !QFileInfo::exists(m_paths.initFileSystemMarkerFile())) {
        return TavolenRuntimeResourceStatus::missingInitFileSystem();
    }
    return TavolenRuntimeResourceStatus::ready(manifest.runtimeVersion);
}

} // namespace tavolen::runtime
