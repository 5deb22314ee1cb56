#include "runtime/RuntimeDirectory.h"

#include "core/Files.h"

#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>

#include <unistd.h>

namespace tavolen::runtime {

namespace {

// Far more than any manifest takes.
constexpr qint64 largestManifest = qint64{1} << 20;

} // namespace

RuntimeDirectory::RuntimeDirectory(core::TavolenRuntimePaths paths, std::optional<uid_t> servedUser)
    : m_paths(std::move(paths))
    , m_servedUser(servedUser.value_or(::geteuid()))
{}

core::FolderDescriptor RuntimeDirectory::open()
{
    const QMutexLocker locker(&m_lock);
    if (!m_folder.valid() || m_folder.removed()) {
        const QString root = QDir::cleanPath(QDir(m_paths.root).absolutePath());
        // Made like the folders above it; then it must be the served user's own.
        core::makeOwnedFolders(root);
        m_folder = core::FolderDescriptor::open(root, m_servedUser);
    }
    const QString root = m_folder.path();
    for (const QString &folder : m_paths.managedDirectories()) {
        const QString name
            = QDir(root).relativeFilePath(QDir::cleanPath(QDir(folder).absolutePath()));
        if (name != QStringLiteral(".")) {
            m_folder.makeFolders(name);
        }
    }
    return m_folder;
}

std::optional<QByteArray> RuntimeDirectory::readManifest(const core::TavolenRuntimePaths &paths)
{
    std::optional<core::FolderDescriptor> root;
    try {
        root = core::FolderDescriptor::open(paths.root);
    } catch (const core::FileError &) {
        if (!QFileInfo::exists(paths.root)) {
            return std::nullopt;
        }
        throw;
    }
    return root->readFileIfPresent(QFileInfo(paths.manifestFile()).fileName(), largestManifest);
}

} // namespace tavolen::runtime
