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

// Makes what is missing of the folder `root` with the rights of `user`: below the user's home
// folder when it lies there, else below "/", and never through a symbolic link on the way (one
// the user put there would lead root's work anywhere).
void makeAsUser(const QString &root, const std::shared_ptr<const core::UserIdentity> &user)
{
    QString base = QStringLiteral("/");
    if (const std::optional<QString> home = core::homeFolderOf(user->user)) {
        const QString cleanHome = QDir::cleanPath(*home);
        if (root.startsWith(cleanHome + u'/')) {
            base = cleanHome;
        }
    }
    const QString relative = QDir(base).relativeFilePath(root);
    // The base is the system's: the user database's home folder, or "/".
    static_cast<void>(
        core::FolderDescriptor::open(base, std::nullopt, core::FolderDescriptor::Links::Follow)
            .withRightsOf(user)
            .makeFolders(relative));
}

} // namespace

RuntimeDirectory::RuntimeDirectory(core::TavolenRuntimePaths paths, std::optional<uid_t> servedUser)
    : m_paths(std::move(paths))
    , m_servedUser(servedUser.value_or(::geteuid()))
{}

std::shared_ptr<const core::UserIdentity> RuntimeDirectory::servedIdentity()
{
    const QMutexLocker locker(&m_lock);
    if (!m_identity) {
        m_identity = core::UserIdentity::of(m_servedUser);
    }
    return m_identity;
}

core::FolderDescriptor RuntimeDirectory::open()
{
    const QMutexLocker locker(&m_lock);
    if (!m_folder.valid() || m_folder.removed()) {
        const QString root = QDir::cleanPath(QDir(m_paths.root).absolutePath());
        const bool servesItself = m_servedUser == ::geteuid();
        if (servesItself) {
            // Made like the folders above it; then it must be the served user's own.
            core::makeOwnedFolders(root);
        } else {
            if (!m_identity) {
                m_identity = core::UserIdentity::of(m_servedUser);
            }
            if (!QFileInfo::exists(root)) {
                makeAsUser(root, m_identity);
            }
        }
        const core::FolderDescriptor opened = core::FolderDescriptor::open(root, m_servedUser);
        // Everything made, written or removed below it is so with the user's rights, which are
        // the user database's: the folder's group is not the user's to act as.
        m_folder = servesItself ? opened : opened.withRightsOf(m_identity);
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
