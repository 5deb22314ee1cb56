#include "app/RuntimeStorageMeasurement.h"

#include "core/Files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tavolen::app {

namespace {

// An open folder or file that closes itself.
class OwnedDescriptor
{
public:
    explicit OwnedDescriptor(int fd = -1)
        : m_fd(fd)
    {}
    ~OwnedDescriptor()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    OwnedDescriptor(const OwnedDescriptor &) = delete;
    OwnedDescriptor &operator=(const OwnedDescriptor &) = delete;
    OwnedDescriptor(OwnedDescriptor &&other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {}
    OwnedDescriptor &operator=(OwnedDescriptor &&other) noexcept
    {
        std::swap(m_fd, other.m_fd);
        return *this;
    }

    [[nodiscard]] int get() const { return m_fd; }
    [[nodiscard]] bool isValid() const { return m_fd >= 0; }

private:
    int m_fd;
};

constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The names in an open folder, "." and ".." left out; nothing when it cannot be read.
QList<QByteArray> entryNames(int folder)
{
    QList<QByteArray> names;
    const int listing = ::dup(folder);
    if (listing < 0) {
        return names;
    }
    DIR *directory = ::fdopendir(listing);
    if (directory == nullptr) {
        ::close(listing);
        return names;
    }
    ::rewinddir(directory);
    while (const dirent *entry = ::readdir(directory)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..") {
            names.append(name);
        }
    }
    ::closedir(directory);
    return names;
}

// The runtime directory, then each component of `relative` below it without following a link.
OwnedDescriptor openBelowRoot(const core::TavolenRuntimePaths &paths, const QString &relative)
{
    OwnedDescriptor folder(
        ::open(QFile::encodeName(paths.root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const QString &component : relative.split(u'/', Qt::SkipEmptyParts)) {
        if (!folder.isValid()) {
            break;
        }
        folder = OwnedDescriptor(
            ::openat(folder.get(), QFile::encodeName(component).constData(), folderFlags));
    }
    return folder;
}

qint64 sumBelow(int folder, const QByteArray &skippedName = {})
{
    qint64 total = 0;
    for (const QByteArray &name : entryNames(folder)) {
        if (name.startsWith('.') || name == skippedName) {
            continue;
        }
        struct stat status = {};
        if (::fstatat(folder, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (S_ISREG(status.st_mode)) {
            total += qint64(status.st_blocks) * 512;
        } else if (S_ISDIR(status.st_mode)) {
            const OwnedDescriptor inner(::openat(folder, name.constData(), folderFlags));
            if (inner.isValid()) {
                total += sumBelow(inner.get());
            }
        }
    }
    return total;
}

const QString containersFolder = QStringLiteral("images/containers");

void removeAt(int parent, const QByteArray &name, const QString &path)
{
    struct stat status = {};
    if (::fstatat(parent, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return;
        }
        throw core::FileError(path, systemReason(errno));
    }
    if (S_ISDIR(status.st_mode)) {
        const OwnedDescriptor folder(::openat(parent, name.constData(), folderFlags));
        if (!folder.isValid()) {
            throw core::FileError(path, systemReason(errno));
        }
        for (const QByteArray &child : entryNames(folder.get())) {
            removeAt(folder.get(), child, path + u'/' + QFile::decodeName(child));
        }
    }
    if (::unlinkat(parent, name.constData(), S_ISDIR(status.st_mode) ? AT_REMOVEDIR : 0) != 0
        && errno != ENOENT) {
        throw core::FileError(path, systemReason(errno));
    }
}

} // namespace

qint64 RuntimeStorageMeasurement::allocatedSize(const core::TavolenRuntimePaths &paths,
                                                const QString &folder)
{
    const OwnedDescriptor opened = openBelowRoot(paths, folder);
    return opened.isValid() ? sumBelow(opened.get()) : 0;
}

bool RuntimeStorageMeasurement::isOrphanContainer(const QString &name,
                                                  const QSet<QString> &projectIDs)
{
    const QString folded = name.toLower();
    return std::none_of(projectIDs.cbegin(), projectIDs.cend(), [&folded](const QString &id) {
        return folded.contains(id.toLower());
    });
}

QStringList RuntimeStorageMeasurement::orphanContainers(const core::TavolenRuntimePaths &paths,
                                                        const QSet<QString> &projectIDs)
{
    QStringList orphans;
    const OwnedDescriptor folder = openBelowRoot(paths, containersFolder);
    if (!folder.isValid()) {
        return orphans;
    }
    for (const QByteArray &name : entryNames(folder.get())) {
        struct stat status = {};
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
        const OwnedDescriptor folder = openBelowRoot(paths, relative);
        if (!folder.isValid()) {
            continue;
        }
        QList<QByteArray> names = entryNames(folder.get());
        std::sort(names.begin(), names.end());
        for (const QByteArray &name : std::as_const(names)) {
            if (relative == u"images" && name == "containers") {
                continue;
            }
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
    if (const OwnedDescriptor images = openBelowRoot(paths, QStringLiteral("images"));
        images.isValid()) {
        snapshot.images += sumBelow(images.get(), "containers");
    }
    snapshot.templates = allocatedSize(paths, QStringLiteral("templates"))
                         + allocatedSize(paths, QStringLiteral("environments"));
    for (const QString &orphan : orphanContainers(paths, projectIDs)) {
        snapshot.projectData += allocatedSize(paths, containersFolder + u'/' + orphan);
    }
    snapshot.httpsData = allocatedSize(paths, QStringLiteral("volumes/https"));
    snapshot.other = allocatedSize(paths, QStringLiteral("kernels"))
                     + allocatedSize(paths, QStringLiteral("initfs"))
                     + allocatedSize(paths, QStringLiteral("logs"));
    return snapshot;
}

void RuntimeStorageMeasurement::removeItem(const QString &path)
{
    const QFileInfo item(path);
    const QString parentPath = item.absolutePath();
    const OwnedDescriptor parent(::open(QFile::encodeName(parentPath).constData(), folderFlags));
    if (!parent.isValid()) {
        if (errno == ENOENT) {
            return;
        }
        throw core::FileError(path, systemReason(errno));
    }
    removeAt(parent.get(), QFile::encodeName(item.fileName()), path);
}

} // namespace tavolen::app
