#include "runtime/TavolenRuntimeStorage.h"

#include "core/Files.h"
#include "core/TavolenRuntimeResourceManifest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace tavolen::runtime {

namespace {

constexpr mode_t folderMode = 0755;

// Creates `path` and its missing parents, each owned like the folder it is made in.
void createOwnedFolder(const QString &path)
{
    const QFileInfo folder(path);
    if (folder.isDir()) {
        return;
    }
    const QString parent = folder.absolutePath();
    if (parent != folder.absoluteFilePath()) {
        createOwnedFolder(parent);
    }
    if (::mkdir(QFile::encodeName(path).constData(), folderMode) != 0) {
        const int error = errno;
        // Someone else may have made it meanwhile; a file in its place is an error.
        if (error == EEXIST && QFileInfo(path).isDir()) {
            return;
        }
        throw core::FileError(
            path, QString::fromLocal8Bit(std::strerror(error == EEXIST ? ENOTDIR : error)));
    }
    core::matchOwner(path, parent);
}

} // namespace

TavolenRuntimeStorage::TavolenRuntimeStorage(core::TavolenRuntimePaths paths,
                                             std::shared_ptr<ContainerLibrary> library)
    : m_paths(std::move(paths))
    , m_library(std::move(library))
{}

core::TavolenRuntimePaths TavolenRuntimeStorage::prepare() const
{
    for (const QString &folder : m_paths.managedDirectories()) {
        createOwnedFolder(QDir::cleanPath(QDir(folder).absolutePath()));
    }
    return m_paths;
}

TavolenOCIStores TavolenRuntimeStorage::makeOCIStores() const
{
    prepare();
    return TavolenOCIStores{m_library->openImageStore(m_paths.root)};
}

QString TavolenRuntimeStorage::registryHost() const
{
    try {
        return core::TavolenRuntimeResourceManifest::fromDocument(
                   core::readFile(m_paths.manifestFile()))
            .registryHostOrDefault();
    } catch (const core::Error &) {
        return core::TavolenRuntimeResourceManifest::defaultRegistryHost.toString();
    }
}

} // namespace tavolen::runtime
