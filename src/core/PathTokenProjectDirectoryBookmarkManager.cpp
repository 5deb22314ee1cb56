/*
 * Bookmarks a local folder as a fixed prefix followed by its absolute path in the file system's
 * encoding, and turns such bytes back into a file URL. Both directions check that a folder stands
 * at the path, so a removed folder fails rather than yielding a URL.
 */
#include "core/PathTokenProjectDirectoryBookmarkManager.h"

#include <QFile>
#include <QFileInfo>

namespace tavolen::core {

namespace {

constexpr QByteArrayView tokenPrefix = "tavolen-folder-bookmark:1:";

void requireFolder(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists()) {
        throw ProjectDirectoryBookmarkError(
            QStringLiteral("The folder %1 could not be found.").arg(path));
    }
    if (!info.isDir()) {
        throw ProjectDirectoryBookmarkError(QStringLiteral("%1 is not a folder.").arg(path));
    }
}

} // namespace

QByteArray PathTokenProjectDirectoryBookmarkManager::bookmarkData(const QUrl &folderURL) const
{
    const QString path = folderURL.toLocalFile();
    if (!folderURL.isLocalFile() || !folderURL.host().isEmpty() || !path.startsWith(u'/')) {
        throw ProjectDirectoryBookmarkError(
            QStringLiteral("Only a folder on this computer can be bookmarked, not %1.")
                .arg(folderURL.toDisplayString()));
    }
    requireFolder(path);
    return tokenPrefix.toByteArray() + QFile::encodeName(path);
}

ResolvedProjectDirectory
PathTokenProjectDirectoryBookmarkManager::resolveBookmarkData(const QByteArray &bookmarkData) const
{
    // Bytes without the prefix become empty and so fail the check below with the same error.
    const QByteArray encodedPath = bookmarkData.startsWith(tokenPrefix)
                                       ? bookmarkData.mid(tokenPrefix.size())
                                       : QByteArray();
    if (!encodedPath.startsWith('/') || encodedPath.contains('\0')) {
        throw ProjectDirectoryBookmarkError(
            QStringLiteral("The stored folder bookmark is not valid."));
    }
    const QString path = QFile::decodeName(encodedPath);
    requireFolder(path);
    return ResolvedProjectDirectory{QUrl::fromLocalFile(path), false};
}

} // namespace tavolen::core
