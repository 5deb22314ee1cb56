/*
 * Measures and lists what lies below the runtime directory through descriptors only.
 * openBelowRoot() walks a relative folder path one component at a time, entryNames() lists an open
 * folder, and sumBelow() adds up the allocated bytes of regular files recursively. measure()
 * combines these by category and takes the project data from orphanContainers(), which picks the
 * container folders whose names match no project identifier. cacheEntries() yields the absolute
 * paths the view model hands to its remover.
 */
#include "app/RuntimeStorageMeasurement.h"

#include "core/FileDescriptor.h"
#include "core/Files.h"
#include "core/FolderDescriptor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavolen::app {

namespace {

// O_NOFOLLOW makes the open fail when the component is a symbolic link, and O_DIRECTORY makes it
// fail when it is not a folder; either way the caller sees an invalid descriptor.
constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names in an open folder, "." and ".." left out; nothing when it cannot be read.
QList<QByteArray> entryNames(int folder)
{
    QList<QByteArray> names;
    const core::Listing listing = core::listingOf(folder);
    // A folder that cannot be listed yields no names, so callers treat it as empty rather than
    // failing.
    if (!listing) {
        return names;
    }
    while (const dirent *entry = ::readdir(listing.get())) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..") {
            names.append(name);
        }
    }
    return names;
}

// The runtime directory, then each component of `relative` below it without following a link.
core::FileDescriptor openBelowRoot(const core::TavolenRuntimePaths &paths, const QString &relative)
{
    // The root itself is opened without O_NOFOLLOW; only the components below it are guarded. An
    // empty `relative` returns the root descriptor.
    core::FileDescriptor folder(
        ::open(QFile::encodeName(paths.root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const QString &component : relative.split(u'/', Qt::SkipEmptyParts)) {
        // Once a component fails, the invalid descriptor is returned as it is. A missing
        // "volumes/https" therefore makes allocatedSize count 0.
        if (!folder.valid()) {
            break;
        }
        folder = core::FileDescriptor(
            ::openat(folder.get(), QFile::encodeName(component).constData(), folderFlags));
    }
    return folder;
}

qint64 sumBelow(int folder, const QByteArray &skippedName = {})
{
    qint64 total = 0;
    for (const QByteArray &name : entryNames(folder)) {
        // `skippedName` applies only at this level because the recursive call passes none.
        // Measuring "images" skips "images/containers" but not a deeper folder of that name.
        if (name.startsWith('.') || name == skippedName) {
            continue;
        }
        struct stat status = {};
        if (::fstatat(folder, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (S_ISREG(status.st_mode)) {
            // A file with 8 blocks adds 4096 bytes even if its length is 1 byte. Links, sockets
            // and other kinds add nothing.
            total += qint64(status.st_blocks) * 512;
        } else if (S_ISDIR(status.st_mode)) {
            const core::FileDescriptor inner(::openat(folder, name.constData(), folderFlags));
            if (inner.valid()) {
                total += sumBelow(inner.get());
            }
        }
    }
    return total;
}

const QString containersFolder = QStringLiteral("images/containers");

} // namespace

qint64 RuntimeStorageMeasurement::allocatedSize(const core::TavolenRuntimePaths &paths,
                                                const QString &folder)
{
    const core::FileDescriptor opened = openBelowRoot(paths, folder);
    return opened.valid() ? sumBelow(opened.get()) : 0;
}

bool RuntimeStorageMeasurement::isOrphanContainer(const QString &name,
                                                  const QSet<QString> &projectIDs)
{
    const QString folded = name.toLower();
    // Both sides are folded because the view model passes upper-cased identifiers. With an empty
    // set, none_of gives true and every folder counts as an orphan.
    return std::none_of(projectIDs.cbegin(), projectIDs.cend(), [&folded](const QString &id) {
        return folded.contains(id.toLower());
    });
}

QStringList RuntimeStorageMeasurement::orphanContainers(const core::TavolenRuntimePaths &paths,
                                                        const QSet<QString> &projectIDs)
{
    QStringList orphans;
    const core::FileDescriptor folder = openBelowRoot(paths, containersFolder);
    if (!folder.valid()) {
        return orphans;
    }
    for (const QByteArray &name : entryNames(folder.get())) {
        struct stat status = {};
        // With AT_SYMLINK_NOFOLLOW a link to a folder is seen as a link, fails S_ISDIR and is
        // never listed.
        if (name.startsWith('.')
            || ::fstatat(folder.get(), name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0
            || !S_ISDIR(status.st_mode)) {
            continue;
        }
        const QString decoded = QFile::decodeName(name);
        if (isOrphanContainer(decoded, projectIDs)) {
            orphans.append(decoded);
        }
    }
    orphans.sort();
    return orphans;
}

QStringList RuntimeStorageMeasurement::cacheEntries(const core::TavolenRuntimePaths &paths)
{
    QStringList entries;
    const QList<std::pair<QString, QString>> folders{
        {QStringLiteral("content"), paths.contentDirectory()},
        {QStringLiteral("images"), paths.imagesDirectory()},
        {QStringLiteral("templates"), paths.templatesDirectory()},
        {QStringLiteral("environments"), paths.environmentsDirectory()},
    };
    for (const auto &[relative, absolute] : folders) {
        const core::FileDescriptor folder = openBelowRoot(paths, relative);
        if (!folder.valid()) {
            continue;
        }
        QList<QByteArray> names = entryNames(folder.get());
        std::sort(names.begin(), names.end());
        for (const QByteArray &name : std::as_const(names)) {
            // Unlike sumBelow, hidden names are kept here; only the container folders are left out
            // of the images folder.
            if (relative == u"images" && name == "containers") {
                continue;
            }
            // Each entry is found through the descriptor walk but reported under the absolute
            // directory from `paths`, which is the form the remover receives.
            entries.append(QDir(absolute).filePath(QFile::decodeName(name)));
        }
    }
    return entries;
}

RuntimeStorageSnapshot RuntimeStorageMeasurement::measure(const core::TavolenRuntimePaths &paths,
                                                          const QSet<QString> &projectIDs)
{
    RuntimeStorageSnapshot snapshot;
    snapshot.images = allocatedSize(paths, QStringLiteral("content"));
    if (const core::FileDescriptor images = openBelowRoot(paths, QStringLiteral("images"));
        images.valid()) {
        snapshot.images += sumBelow(images.get(), "containers");
    }
    snapshot.templates = allocatedSize(paths, QStringLiteral("templates"))
                         + allocatedSize(paths, QStringLiteral("environments"));
    for (const QString &orphan : orphanContainers(paths, projectIDs)) {
        // Each orphan folder is opened again from the root, so a folder that vanished after the
        // listing adds 0.
        snapshot.projectData += allocatedSize(paths, containersFolder + u'/' + orphan);
    }
    snapshot.httpsData = allocatedSize(paths, QStringLiteral("volumes/https"));
    snapshot.other = allocatedSize(paths, QStringLiteral("kernels"))
                     + allocatedSize(paths, QStringLiteral("initfs"))
                     + allocatedSize(paths, QStringLiteral("logs"));
    return snapshot;
}

} // namespace tavolen::app
