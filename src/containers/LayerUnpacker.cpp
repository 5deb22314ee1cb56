#include "containers/LayerUnpacker.h"

#include "containers/BlockingWork.h"
#include "core/FileDescriptor.h"
#include "core/FolderDescriptor.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <sched.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tavolen::containers {

namespace {

// Entry names go into messages whole unless a hostile layer made them very long.
QString shownEntry(const QString &entry)
{
    constexpr qsizetype end = 100;
    if (entry.size() <= 3 * end) {
        return entry;
    }
    return entry.left(end) + QStringLiteral("…") + entry.right(end);
}

QString describe(LayerError::Reason reason,
                 const QString &layerFile,
                 const QString &fullEntry,
                 const QString &detail)
{
    const QString entry = shownEntry(fullEntry);
    switch (reason) {
    case LayerError::Reason::Unreadable:
        return QStringLiteral("The image layer %1 could not be read: %2.").arg(layerFile, detail);
    case LayerError::Reason::Corrupt:
        return QStringLiteral("The image layer %1 is damaged or not a tar archive: %2.")
            .arg(layerFile, detail);
    case LayerError::Reason::UnsafeEntry:
        return QStringLiteral("The image layer %1 was refused: its entry \"%2\" %3.")
            .arg(layerFile, entry, detail);
    case LayerError::Reason::WriteFailed:
        break;
    }
    return QStringLiteral("The image layer %1 could not be unpacked at \"%2\": %3.")
        .arg(layerFile, entry, detail);
}

using core::systemReason;

// Drops a trailing full stop, so that details from libraries fit into our sentences.
QString detailText(const char *text)
{
    QString detail = text != nullptr ? QString::fromUtf8(text) : QStringLiteral("unknown error");
    while (detail.endsWith(QLatin1Char('.'))) {
        detail.chop(1);
    }
    return detail;
}

using Descriptor = core::FileDescriptor;

constexpr QByteArrayView whiteoutPrefix = ".wh.";
constexpr QByteArrayView metadataPrefix = ".wh..wh.";
constexpr QByteArrayView opaqueMarker = ".wh..wh..opq";

// Entry paths (and hard link targets) deeper or longer than this are refused. No image needs
// them, and a path past the system's limit would make the disk writer change folders by path.
constexpr qsizetype maximumDepth = 256;
constexpr qsizetype maximumPathLength = PATH_MAX - 1;

struct ListingCloser
{
    void operator()(DIR *listing) const { ::closedir(listing); }
};
using Listing = std::unique_ptr<DIR, ListingCloser>;

// The paths a layer wrote, with their parent folders, as a tree of names: a path is kept as its
// last name under the node of its parent, so memory grows with the entries and not with the
// square of their depth.
class WrittenPaths
{
public:
    static constexpr int none = -1;
    static constexpr int root = 0;

    void insert(const QByteArrayList &parts)
    {
        int node = root;
        for (const QByteArray &part : parts) {
            const auto key = std::pair(node, part);
            const auto found = m_children.constFind(key);
            if (found != m_children.cend()) {
                node = *found;
            } else {
                node = m_nodes++;
                m_children.insert(key, node);
            }
        }
    }

    // The node of the first `count` names of `parts`, or `none` when this layer wrote nothing
    // there or below.
    [[nodiscard]] int find(const QByteArrayList &parts, qsizetype count) const
    {
        int node = root;
        for (qsizetype i = 0; i < count && node != none; ++i) {
            node = child(node, parts[i]);
        }
        return node;
    }

    [[nodiscard]] int child(int node, const QByteArray &name) const
    {
        return node == none ? none : m_children.value(std::pair(node, name), none);
    }

private:
    QHash<std::pair<int, QByteArray>, int> m_children;
    int m_nodes = 1;
};

// Applies one layer file onto the folder open as `root`, which is also the thread's working
// folder (libarchive writes relative to it). `voidFolder` is a removed folder: after a failure
// the thread works in it, so that what the disk writer still applies by relative path when it is
// freed (the unfinished entry, folder modes and times) finds nothing.
class LayerApplier
{
public:
    LayerApplier(QString layerFile, int root, int voidFolder, std::optional<IdMapping> owners)
        : m_layerFile(std::move(layerFile))
        , m_root(root)
        , m_void(voidFolder)
        , m_owners(owners)
    {}

    void apply()
    {
        try {
            applyLayer();
        } catch (...) {
            abandonWriter();
            throw;
        }
    }

    ~LayerApplier()
    {
        if (m_writer != nullptr) {
            archive_write_free(m_writer);
        }
        if (m_reader != nullptr) {
            archive_read_free(m_reader);
        }
    }

    LayerApplier(const LayerApplier &) = delete;
    LayerApplier &operator=(const LayerApplier &) = delete;

private:
    void applyLayer()
    {
        const QByteArray path = QFile::encodeName(m_layerFile);
        const Descriptor file(::open(path.constData(), O_RDONLY | O_CLOEXEC));
        if (!file.valid()) {
            fail(LayerError::Reason::Unreadable, {}, systemReason(errno));
        }
        m_reader = archive_read_new();
        if (m_reader == nullptr) {
            fail(LayerError::Reason::Unreadable, {}, QStringLiteral("out of memory"));
        }
        openWriter();
        archive_read_support_filter_gzip(m_reader);
        archive_read_support_filter_zstd(m_reader);
        archive_read_support_format_tar(m_reader);
        if (archive_read_open_fd(m_reader, file.get(), 1 << 16) != ARCHIVE_OK) {
            failReading();
        }
        for (;;) {
            archive_entry *entry = nullptr;
            const int status = archive_read_next_header(m_reader, &entry);
            if (status == ARCHIVE_EOF) {
                break;
            }
            if (status < ARCHIVE_WARN) {
                failReading();
            }
            applyEntry(entry);
        }
        // Directories get their final modes and times here.
        m_entry.clear();
        settleFolders();
    }

    void openWriter()
    {
        m_writer = archive_write_disk_new();
        if (m_writer == nullptr) {
            fail(LayerError::Reason::WriteFailed, m_entry, QStringLiteral("out of memory"));
        }
        int flags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_XATTR
                    | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT
                    | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;
        if (::geteuid() == 0) {
            flags |= ARCHIVE_EXTRACT_OWNER;
        }
        archive_write_disk_set_options(m_writer, flags);
    }

    // The disk writer applies the modes and times of the folders it made when it is closed, by
    // path; this does it now and starts a fresh writer.
    void settleFolders()
    {
        const int status = archive_write_close(m_writer);
        const QString detail = detailText(archive_error_string(m_writer));
        archive_write_free(m_writer);
        m_writer = nullptr;
        if (status != ARCHIVE_OK) {
            failWriting(detail);
        }
        openWriter();
    }

    // After a failure nothing more may reach the disk: freeing the writer finishes its entry and
    // applies pending folder modes and times, by paths relative to the working folder, which is
    // now a folder that no longer exists.
    void abandonWriter() noexcept
    {
        if (m_writer != nullptr && ::fchdir(m_void) != 0) {
            m_writer = nullptr; // leaked rather than freed where it could still apply something
        }
    }

    [[noreturn]] void
    fail(LayerError::Reason reason, const QByteArray &entry, const QString &detail) const
    {
        throw LayerError(reason, m_layerFile, QString::fromUtf8(entry), detail);
    }

    [[noreturn]] void failReading() const
    {
        const QString detail = detailText(archive_error_string(m_reader));
        fail(archive_errno(m_reader) == EIO ? LayerError::Reason::Unreadable
                                            : LayerError::Reason::Corrupt,
             m_entry,
             detail);
    }

    [[noreturn]] void failWriting(const QString &detail) const
    {
        fail(LayerError::Reason::WriteFailed, m_entry, detail);
    }

    // Splits an entry path into components, dropping "." and empty ones; refuses absolute
    // paths, "..", and paths too long or too deep.
    QByteArrayList
    components(const QByteArray &path, const char *absoluteText, const char *dotDotText) const
    {
        if (path.startsWith('/')) {
            fail(LayerError::Reason::UnsafeEntry, m_entry, QString::fromUtf8(absoluteText));
        }
        if (path.size() > maximumPathLength) {
            fail(LayerError::Reason::UnsafeEntry,
                 m_entry,
                 QStringLiteral("names a path longer than %1 bytes").arg(maximumPathLength));
        }
        QByteArrayList parts;
        for (const QByteArray &part : path.split('/')) {
            if (part.isEmpty() || part == ".") {
                continue;
            }
            if (part == "..") {
                fail(LayerError::Reason::UnsafeEntry, m_entry, QString::fromUtf8(dotDotText));
            }
            parts.append(part);
        }
        if (parts.size() > maximumDepth) {
            fail(LayerError::Reason::UnsafeEntry,
                 m_entry,
                 QStringLiteral("names a path more than %1 folders deep").arg(maximumDepth));
        }
        return parts;
    }

    // Opens the folder named by the first `count` of `parts` below the root without following
    // symbolic links. Gives an invalid descriptor when a component is missing or not a folder;
    // refuses a component that is a symbolic link (`linkTarget`: in the entry's hard link target).
    Descriptor
    openFolder(const QByteArrayList &parts, qsizetype count, bool linkTarget = false) const
    {
        Descriptor folder(::fcntl(m_root, F_DUPFD_CLOEXEC, 0));
        if (!folder.valid()) {
            failWriting(systemReason(errno));
        }
        for (qsizetype i = 0; i < count; ++i) {
            struct stat info
            {};
            if (::fstatat(folder.get(), parts[i].constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT || errno == ENOTDIR) {
                    return {};
                }
                failWriting(systemReason(errno));
            }
            if (S_ISLNK(info.st_mode)) {
                const QByteArray link = parts.mid(0, i + 1).join('/');
                const QString text = linkTarget
                                         ? QStringLiteral("is a hard link through the symbolic "
                                                          "link \"%1\"")
                                         : QStringLiteral("is reached through the symbolic link "
                                                          "\"%1\"");
                fail(LayerError::Reason::UnsafeEntry, m_entry, text.arg(QString::fromUtf8(link)));
            }
            if (!S_ISDIR(info.st_mode)) {
                return {};
            }
            Descriptor next(::openat(folder.get(),
                                     parts[i].constData(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next.valid()) {
                failWriting(systemReason(errno));
            }
            folder = std::move(next);
        }
        return folder;
    }

    // Removes `name` in `folder` with everything below it, never following symbolic links, level
    // by level with few descriptors open however deep the tree is.
    void removeTree(int folder, const QByteArray &name) const
    {
        if (const std::optional<QString> reason = core::removeTree(folder, name)) {
            failWriting(*reason);
        }
    }

    // A listing of the folder open as `folder`, on a descriptor of its own.
    Listing openListing(int folder) const
    {
        const int fd = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
        DIR *listing = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (listing == nullptr) {
            const int error = errno;
            if (fd >= 0) {
                ::close(fd);
            }
            failWriting(systemReason(error));
        }
        ::rewinddir(listing);
        return Listing(listing);
    }

    QByteArrayList children(int folder) const
    {
        const Listing listing = openListing(folder);
        QByteArrayList names;
        while (const dirent *item = ::readdir(listing.get())) {
            const QByteArray name(item->d_name);
            if (name != "." && name != "..") {
                names.append(name);
            }
        }
        return names;
    }

    // Empties `folder` (the written-paths node `node`) of everything this layer did not write.
    void hideLowerContents(int folder, int node) const
    {
        for (const QByteArray &child : children(folder)) {
            const int childNode = m_written.child(node, child);
            if (childNode == WrittenPaths::none) {
                removeTree(folder, child);
                continue;
            }
            struct stat info
            {};
            if (::fstatat(folder, child.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0
                && S_ISDIR(info.st_mode)) {
                const Descriptor inner(::openat(
                    folder, child.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!inner.valid()) {
                    failWriting(systemReason(errno));
                }
                hideLowerContents(inner.get(), childNode);
            }
        }
    }

    void applyWhiteout(const QByteArrayList &parts)
    {
        const QByteArray &base = parts.last();
        const QByteArrayList parentParts = parts.mid(0, parts.size() - 1);
        if (base == opaqueMarker) {
            const Descriptor folder = openFolder(parentParts, parentParts.size());
            if (folder.valid()) {
                hideLowerContents(folder.get(), m_written.find(parentParts, parentParts.size()));
            }
            return;
        }
        if (base.startsWith(metadataPrefix)) {
            return; // other markers of the whiteout format carry nothing to apply
        }
        const QByteArray name = base.mid(whiteoutPrefix.size());
        if (name.isEmpty() || name == "." || name == "..") {
            fail(LayerError::Reason::UnsafeEntry, m_entry, QStringLiteral("names no file"));
        }
        // Whiteouts hide lower layers only.
        if (m_written.child(m_written.find(parentParts, parentParts.size()), name)
            != WrittenPaths::none) {
            return;
        }
        const Descriptor folder = openFolder(parentParts, parentParts.size());
        if (folder.valid()) {
            removeTree(folder.get(), name);
        }
    }

    // The entry's owner as the host sees the container's: ids outside the mapping become the
    // container's root.
    void shiftOwner(archive_entry *entry) const
    {
        if (!m_owners) {
            return;
        }
        const auto containerId = [](la_int64_t id) {
            return id < 0 || id >= IdMapping::containerIds ? quint32{0} : static_cast<quint32>(id);
        };
        archive_entry_set_uid(entry, m_owners->hostUserId(containerId(archive_entry_uid(entry))));
        archive_entry_set_gid(entry, m_owners->hostGroupId(containerId(archive_entry_gid(entry))));
    }

    void applyRootEntry(archive_entry *entry) const
    {
        if (archive_entry_filetype(entry) != AE_IFDIR) {
            fail(LayerError::Reason::UnsafeEntry,
                 m_entry,
                 QStringLiteral("replaces the root folder"));
        }
        shiftOwner(entry);
        if (::geteuid() == 0
            && ::fchown(m_root, archive_entry_uid(entry), archive_entry_gid(entry)) != 0) {
            failWriting(systemReason(errno));
        }
        if (::fchmod(m_root, archive_entry_perm(entry)) != 0) {
            failWriting(systemReason(errno));
        }
    }

    void applyEntry(archive_entry *entry)
    {
        const char *rawPath = archive_entry_pathname(entry);
        m_entry = rawPath != nullptr ? QByteArray(rawPath) : QByteArray();
        const QByteArrayList parts = components(
            m_entry, "has an absolute path", "leaves the target folder through \"..\"");
        if (parts.isEmpty()) {
            applyRootEntry(entry);
            return;
        }
        if (parts.last().startsWith(whiteoutPrefix)) {
            applyWhiteout(parts);
            return;
        }

        if (const char *rawLink = archive_entry_hardlink(entry)) {
            const QByteArrayList linkParts
                = components(QByteArray(rawLink),
                             "is a hard link to an absolute path outside the target folder",
                             "is a hard link that leaves the target folder through \"..\"");
            if (linkParts.isEmpty()) {
                fail(LayerError::Reason::UnsafeEntry,
                     m_entry,
                     QStringLiteral("is a hard link to the root folder"));
            }
            // Refuses a link target reached through a symbolic link or that is one: the link
            // would be another name for it, and what the entry carries would follow it.
            const Descriptor linkFolder = openFolder(linkParts, linkParts.size() - 1, true);
            struct stat linked
            {};
            if (linkFolder.valid()
                && ::fstatat(
                       linkFolder.get(), linkParts.last().constData(), &linked, AT_SYMLINK_NOFOLLOW)
                       == 0
                && S_ISLNK(linked.st_mode)) {
                fail(LayerError::Reason::UnsafeEntry,
                     m_entry,
                     QStringLiteral("is a hard link to the symbolic link \"%1\"")
                         .arg(QString::fromUtf8(linkParts.join('/'))));
            }
            archive_entry_set_hardlink(entry, linkParts.join('/').constData());
        }

        // Whatever a lower layer left at this path is replaced, except that folders merge.
        const Descriptor parent = openFolder(parts, parts.size() - 1);
        if (parent.valid()) {
            struct stat info
            {};
            if (::fstatat(parent.get(), parts.last().constData(), &info, AT_SYMLINK_NOFOLLOW) == 0
                && !(S_ISDIR(info.st_mode) && archive_entry_filetype(entry) == AE_IFDIR)) {
                // Folders this layer made there get their modes and times before their path can
                // lead elsewhere.
                if (S_ISDIR(info.st_mode)
                    && m_written.find(parts, parts.size()) != WrittenPaths::none) {
                    settleFolders();
                }
                removeTree(parent.get(), parts.last());
            }
        }

        archive_entry_set_pathname(entry, parts.join('/').constData());
        shiftOwner(entry);
        if (archive_write_header(m_writer, entry) != ARCHIVE_OK) {
            failWriting(detailText(archive_error_string(m_writer)));
        }
        const void *block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        for (;;) {
            const int status = archive_read_data_block(m_reader, &block, &size, &offset);
            if (status == ARCHIVE_EOF) {
                break;
            }
            if (status < ARCHIVE_WARN) {
                failReading();
            }
            if (archive_write_data_block(m_writer, block, size, offset) != ARCHIVE_OK) {
                failWriting(detailText(archive_error_string(m_writer)));
            }
        }
        if (archive_write_finish_entry(m_writer) != ARCHIVE_OK) {
            failWriting(detailText(archive_error_string(m_writer)));
        }
        m_written.insert(parts);
    }

    QString m_layerFile;
    int m_root;
    int m_void;
    archive *m_reader = nullptr;
    archive *m_writer = nullptr;
    QByteArray m_entry;
    WrittenPaths m_written;
    std::optional<IdMapping> m_owners;
};

// Makes this thread read names as UTF-8 whatever the process locale, so that libarchive
// passes pax UTF-8 names through unchanged.
class Utf8Names
{
public:
    Utf8Names()
        : m_locale(::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr))
    {
        if (m_locale != nullptr) {
            ::uselocale(m_locale);
        }
    }
    ~Utf8Names()
    {
        if (m_locale != nullptr) {
            ::uselocale(LC_GLOBAL_LOCALE);
            ::freelocale(m_locale);
        }
    }
    Utf8Names(const Utf8Names &) = delete;
    Utf8Names &operator=(const Utf8Names &) = delete;

private:
    locale_t m_locale;
};

// A folder made in `root` (the working folder) and removed again, open: nothing can be found or
// made in it.
Descriptor makeVoidFolder(int root, const QString &target)
{
    const auto fail = [&target](int error) {
        throw core::Error(QStringLiteral("Image layers cannot be unpacked into %1: %2.")
                              .arg(target, systemReason(error)));
    };
    QByteArray name = ".tavolen-unpack-XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) {
        fail(errno);
    }
    Descriptor folder(
        ::openat(root, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const int openError = errno;
    if (::unlinkat(root, name.constData(), AT_REMOVEDIR) != 0) {
        fail(errno);
    }
    if (!folder.valid()) {
        fail(openError);
    }
    return folder;
}

// Runs on a thread of its own: libarchive writes relative to the working folder, so the thread
// gets a working folder (and umask) of its own and leaves the process's alone.
void applyAll(const QStringList &layerFiles,
              const QString &target,
              const std::optional<IdMapping> &owners)
{
    if (::unshare(CLONE_FS) != 0) {
        throw core::Error(
            QStringLiteral("Image layers cannot be unpacked: a worker thread could not get a "
                           "working folder of its own (%1).")
                .arg(systemReason(errno)));
    }
    ::umask(022);
    const Utf8Names names;
    const Descriptor root(
        ::open(QFile::encodeName(target).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid() || ::fchdir(root.get()) != 0) {
        throw core::Error(QStringLiteral("Image layers cannot be unpacked into %1: %2.")
                              .arg(target, systemReason(errno)));
    }
    const Descriptor voidFolder = makeVoidFolder(root.get(), target);
    for (const QString &layerFile : layerFiles) {
        LayerApplier(layerFile, root.get(), voidFolder.get(), owners).apply();
    }
}

} // namespace

LayerError::LayerError(Reason reason, QString layerFile, QString entry, const QString &detail)
    : Error(describe(reason, layerFile, entry, detail))
    , m_reason(reason)
    , m_layerFile(std::move(layerFile))
    , m_entry(std::move(entry))
{}

QCoro::Task<void>
LayerUnpacker::unpack(QStringList layerFiles, QString target, std::optional<IdMapping> owners)
{
    auto work = [layerFiles = std::move(layerFiles), target = std::move(target), owners] {
        unpackBlocking(layerFiles, target, owners);
    };
    co_await detail::runBlocking(std::move(work));
}

void LayerUnpacker::unpackBlocking(const QStringList &layerFiles,
                                   const QString &target,
                                   const std::optional<IdMapping> &owners)
{
    QStringList absoluteFiles;
    absoluteFiles.reserve(layerFiles.size());
    for (const QString &file : layerFiles) {
        absoluteFiles.append(QFileInfo(file).absoluteFilePath());
    }
    const QString absoluteTarget = QFileInfo(target).absoluteFilePath();
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            applyAll(absoluteFiles, absoluteTarget, owners);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace tavolen::containers
