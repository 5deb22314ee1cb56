#include "containers/LayerUnpacker.h"

#include "containers/BlockingWork.h"
#include "core/FileDescriptor.h"
#include "core/Files.h"
#include "core/FolderDescriptor.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <sys/xattr.h>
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
    case LayerError::Reason::TooLarge:
        return QStringLiteral("The image layer %1 was stopped at its entry \"%2\": %3.")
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

// Folders open along one path below the root, so that the next path, usually beside or below
// it, opens only the folders that differ. At most `capacity` folders stay open, the deepest.
class FolderPath
{
public:
    enum class Outcome {
        Folder,  // every component is a folder
        Missing, // a component is missing or not a folder
        Link,    // a component is a symbolic link: `linkIndex` says which
    };

    // Who owns the folders open() makes, and whether to give them that owner.
    struct Creator
    {
        uid_t user;
        gid_t group;
        bool changeOwner;
    };

    FolderPath(int root, qsizetype capacity)
        : m_root(root)
        , m_capacity(capacity)
    {}

    // Opens the folder of the first `count` of `parts` without following links. `folder()` is
    // the folder found, valid until the next call. With a `creator`, missing folders are made
    // (mode 0755).
    Outcome open(const QByteArrayList &parts,
                 qsizetype count,
                 const std::optional<Creator> &creator = std::nullopt)
    {
        qsizetype common = 0;
        while (common < count && common < m_names.size() && m_names[common] == parts[common]) {
            ++common;
        }
        truncate(common);
        qsizetype level = m_open.empty() ? 0 : m_open.back().first;
        int current = m_open.empty() ? m_root : m_open.back().second.get();
        Descriptor passing;    // a folder above the open ones, held while the next one opens
        m_names.resize(level); // the names in common with `parts` up to there
        for (; level < count; ++level) {
            const QByteArray &name = parts[level];
            struct stat info
            {};
            bool made = false;
            if (::fstatat(current, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT && creator) {
                    if (::mkdirat(current, name.constData(), 0700) != 0) {
                        throw SystemFailure{errno};
                    }
                    info.st_mode = S_IFDIR;
                    made = true;
                } else if (errno == ENOENT || errno == ENOTDIR) {
                    return Outcome::Missing;
                } else {
                    throw SystemFailure{errno};
                }
            }
            if (S_ISLNK(info.st_mode)) {
                m_linkIndex = level;
                return Outcome::Link;
            }
            if (!S_ISDIR(info.st_mode)) {
                return Outcome::Missing;
            }
            Descriptor next(::openat(
                current, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next.valid()) {
                throw SystemFailure{errno};
            }
            if (made
                && ((creator->changeOwner
                     && ::fchown(next.get(), creator->user, creator->group) != 0)
                    || ::fchmod(next.get(), 0755) != 0)) {
                throw SystemFailure{errno};
            }
            m_names.append(name);
            if (level + 1 > count - m_capacity) {
                m_open.emplace_back(level + 1, std::move(next));
                current = m_open.back().second.get();
                if (static_cast<qsizetype>(m_open.size()) > m_capacity) {
                    m_open.pop_front();
                }
            } else {
                passing = std::move(next);
                current = passing.get();
            }
        }
        m_folder = current;
        return Outcome::Folder;
    }

    [[nodiscard]] int folder() const noexcept { return m_folder; }
    [[nodiscard]] qsizetype linkIndex() const noexcept { return m_linkIndex; }

    // Closes the folder at `path` and those below it, when open: it is being removed.
    void forget(const QByteArrayList &path)
    {
        const qsizetype count = path.size();
        if (count == 0 || m_names.size() < count) {
            return;
        }
        for (qsizetype i = 0; i < count; ++i) {
            if (m_names[i] != path[i]) {
                return;
            }
        }
        truncate(count - 1);
    }

    // A system call failed with this error.
    struct SystemFailure
    {
        int error;
    };

private:
    // Keeps the open folders of the first `count` names.
    void truncate(qsizetype count)
    {
        while (!m_open.empty() && m_open.back().first > count) {
            m_open.pop_back();
        }
        if (m_names.size() > count) {
            m_names.resize(count);
        }
    }

    int m_root;
    qsizetype m_capacity;
    QByteArrayList m_names;
    std::deque<std::pair<qsizetype, Descriptor>> m_open; // (depth, folder), deepest last
    int m_folder = -1;
    qsizetype m_linkIndex = 0;
};

// The paths a layer wrote, with their parent folders, as a tree of names: a path is kept as its
// last name under the node of its parent, so memory grows with the entries and not with the
// square of their depth.
class WrittenPaths
{
public:
    static constexpr int none = -1;
    static constexpr int root = 0;

    // The node of `parts`, made with those of its folders when missing. Starts from where the
    // path inserted before parts from this one, so that a path beside the last costs the same at
    // any depth.
    int insert(const QByteArrayList &parts)
    {
        qsizetype common = 0;
        while (common < parts.size() && common < m_lastNames.size()
               && m_lastNames[common] == parts[common]) {
            ++common;
        }
        m_lastNames.resize(common);
        m_lastNodes.resize(static_cast<std::size_t>(common));
        int node = common == 0 ? root : m_lastNodes.back();
        for (qsizetype index = common; index < parts.size(); ++index) {
            const QByteArray &part = parts[index];
            const auto key = std::pair(node, part);
            const auto found = m_children.constFind(key);
            if (found != m_children.cend()) {
                node = *found;
            } else {
                m_children.insert(key, static_cast<int>(m_parents.size()));
                m_parents.push_back(node);
                m_names.push_back(part);
                node = static_cast<int>(m_parents.size()) - 1;
            }
            m_lastNames.append(part);
            m_lastNodes.push_back(node);
        }
        return node;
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

    // The path of a node.
    [[nodiscard]] QByteArrayList path(int node) const
    {
        QByteArrayList parts;
        for (; node > root; node = m_parents[static_cast<std::size_t>(node)]) {
            parts.prepend(m_names[static_cast<std::size_t>(node)]);
        }
        return parts;
    }

private:
    QHash<std::pair<int, QByteArray>, int> m_children;
    std::vector<int> m_parents{none};
    std::vector<QByteArray> m_names{QByteArray()};
    QByteArrayList m_lastNames;   // the path inserted last
    std::vector<int> m_lastNodes; // its nodes, one a name
};

// What the bound counts of every entry, and the unit files are counted in.
constexpr quint64 countedBlock = 4096;
// Device nodes named in the result; the rest are only counted.
constexpr qsizetype namedDevices = 20;

// What the layers of one unpack share.
struct UnpackState
{
    LayerUnpacker::Options options;
    LayerUnpacker::Result result;
};

// Applies one layer file onto the folder open as `root`, through descriptors only.
class LayerApplier
{
public:
    LayerApplier(QString layerFile, QString shownName, int root, UnpackState &state)
        : m_layerFile(std::move(layerFile))
        , m_shownName(std::move(shownName))
        , m_root(root)
        , m_state(state)
        , m_asRoot(::geteuid() == 0)
        , m_path(root, entryPathCapacity)
        , m_linkPath(root, linkPathCapacity)
    {
        const auto &owners = m_state.options.owners;
        m_creator = FolderPath::Creator{
            owners ? owners->hostUserId(0) : 0, owners ? owners->hostGroupId(0) : 0, m_asRoot};
    }

    ~LayerApplier()
    {
        if (m_reader != nullptr) {
            archive_read_free(m_reader);
        }
    }

    LayerApplier(const LayerApplier &) = delete;
    LayerApplier &operator=(const LayerApplier &) = delete;

    void apply()
    {
        try {
            applyLayer();
        } catch (const FolderPath::SystemFailure &failure) {
            failWriting(systemReason(failure.error));
        }
    }

private:
    static constexpr qsizetype entryPathCapacity = 32;
    static constexpr qsizetype linkPathCapacity = 8;

    // A folder this layer wrote, whose mode and times are set once the layer is written.
    struct FolderSettings
    {
        int node;
        mode_t mode;
        timespec times[2];
    };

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
            // ARCHIVE_RETRY is a damaged header, not an entry.
            if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
                failReading();
            }
            applyEntry(entry);
        }
        m_entry.clear();
        settleFolders();
    }

    // Folders get their modes and times once nothing more is written into them; a folder that a
    // later entry replaced is left alone.
    void settleFolders()
    {
        for (const FolderSettings &settings : m_folders) {
            const QByteArrayList parts = m_written.path(settings.node);
            if (m_path.open(parts, parts.size()) != FolderPath::Outcome::Folder) {
                continue;
            }
            const int folder = m_path.folder();
            if (::fchmod(folder, settings.mode) != 0 || ::futimens(folder, settings.times) != 0) {
                m_entry = parts.join('/');
                failWriting(systemReason(errno));
            }
        }
        m_folders.clear();
    }

    [[noreturn]] void
    fail(LayerError::Reason reason, const QByteArray &entry, const QString &detail) const
    {
        throw LayerError(reason, m_shownName, QString::fromUtf8(entry), detail);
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

    void failUnlessDone(int status) const
    {
        if (status != 0) {
            failWriting(systemReason(errno));
        }
    }

    // Counts `bytes` against the bound; stops the unpack past it.
    void count(quint64 bytes)
    {
        quint64 &counted = m_state.result.countedBytes;
        counted += bytes;
        const quint64 limit = m_state.options.byteLimit;
        if (limit != 0 && counted > limit) {
            const QString image
                = m_state.options.imageName.isEmpty()
                      ? QStringLiteral("the image")
                      : QStringLiteral("the image %1").arg(m_state.options.imageName);
            fail(LayerError::Reason::TooLarge,
                 m_entry,
                 QStringLiteral("unpacking %1 would write more than the %2 bytes its root file "
                                "system holds")
                     .arg(image)
                     .arg(limit));
        }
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

    // Opens the folder named by the first `count` of `parts` through `path` without following
    // symbolic links: its descriptor, or -1 when a component is missing or not a folder. Refuses
    // a component that is a symbolic link (`linkTarget`: in the entry's hard link target).
    int openFolder(FolderPath &path,
                   const QByteArrayList &parts,
                   qsizetype count,
                   bool linkTarget = false,
                   const std::optional<FolderPath::Creator> &creator = std::nullopt) const
    {
        switch (path.open(parts, count, creator)) {
        case FolderPath::Outcome::Folder:
            return path.folder();
        case FolderPath::Outcome::Missing:
            return -1;
        case FolderPath::Outcome::Link:
            break;
        }
        const QByteArray link = parts.mid(0, path.linkIndex() + 1).join('/');
        const QString text = linkTarget
                                 ? QStringLiteral("is a hard link through the symbolic link \"%1\"")
                                 : QStringLiteral("is reached through the symbolic link \"%1\"");
        fail(LayerError::Reason::UnsafeEntry, m_entry, text.arg(QString::fromUtf8(link)));
    }

    // Removes `path` (in the folder open as `folder`) with everything below it, never following
    // symbolic links, level by level with few descriptors open however deep the tree is.
    void removeTree(int folder, const QByteArrayList &path)
    {
        m_path.forget(path);
        m_linkPath.forget(path);
        if (const std::optional<QString> reason = core::removeTree(folder, path.last())) {
            failWriting(*reason);
        }
    }

    QByteArrayList children(int folder) const
    {
        const core::Listing listing = core::listingOf(folder);
        if (!listing) {
            failWriting(systemReason(errno));
        }
        QByteArrayList names;
        while (const dirent *item = ::readdir(listing.get())) {
            const QByteArray name(item->d_name);
            if (name != "." && name != "..") {
                names.append(name);
            }
        }
        return names;
    }

    // Empties the folder open as `folder` at `path` (the written-paths node `node`) of
    // everything this layer did not write.
    void hideLowerContents(int folder, const QByteArrayList &path, int node)
    {
        for (const QByteArray &child : children(folder)) {
            const QByteArrayList childPath = path + QByteArrayList{child};
            const int childNode = m_written.child(node, child);
            if (childNode == WrittenPaths::none) {
                removeTree(folder, childPath);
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
                hideLowerContents(inner.get(), childPath, childNode);
            }
        }
    }

    void applyWhiteout(const QByteArrayList &parts)
    {
        const QByteArray &base = parts.last();
        const QByteArrayList parentParts = parts.mid(0, parts.size() - 1);
        if (base == opaqueMarker) {
            const int folder = openFolder(m_path, parentParts, parentParts.size());
            if (folder >= 0) {
                // Held apart from the path, which the removals below may close.
                const Descriptor held(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
                if (!held.valid()) {
                    failWriting(systemReason(errno));
                }
                hideLowerContents(
                    held.get(), parentParts, m_written.find(parentParts, parentParts.size()));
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
        const int folder = openFolder(m_path, parentParts, parentParts.size());
        if (folder >= 0) {
            removeTree(folder, parentParts + QByteArrayList{name});
        }
    }

    // The entry's owner as the host sees the container's: ids outside the mapping become the
    // container's root.
    [[nodiscard]] std::pair<uid_t, gid_t> ownerOf(archive_entry *entry) const
    {
        const la_int64_t user = archive_entry_uid(entry);
        const la_int64_t group = archive_entry_gid(entry);
        const auto &owners = m_state.options.owners;
        if (!owners) {
            const auto plain = [](la_int64_t id) {
                return id < 0 || id > std::numeric_limits<uid_t>::max() - 1
                           ? 0U
                           : static_cast<quint32>(id);
            };
            return {plain(user), plain(group)};
        }
        const auto containerId = [](la_int64_t id) {
            return id < 0 || id >= IdMapping::containerIds ? quint32{0} : static_cast<quint32>(id);
        };
        return {owners->hostUserId(containerId(user)), owners->hostGroupId(containerId(group))};
    }

    static void timesOf(archive_entry *entry, timespec (&times)[2])
    {
        times[1] = timespec{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
        times[0] = archive_entry_atime_is_set(entry) != 0
                       ? timespec{archive_entry_atime(entry), archive_entry_atime_nsec(entry)}
                       : times[1];
    }

    void recordRootEntry(archive_entry *entry)
    {
        if (archive_entry_filetype(entry) != AE_IFDIR) {
            fail(LayerError::Reason::UnsafeEntry,
                 m_entry,
                 QStringLiteral("replaces the root folder"));
        }
        const auto [user, group] = ownerOf(entry);
        LayerRootFolder root;
        root.user = user;
        root.group = group;
        root.mode = archive_entry_perm(entry) & 07777;
        root.modified = timespec{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
        m_state.result.rootFolder = root;
    }

    // Sets the entry's extended attributes on the open file `fd`, or, with -1, on `name` in
    // `folder` without following it.
    void setAttributes(archive_entry *entry, int fd, int folder, const QByteArray &name) const
    {
        if (archive_entry_xattr_reset(entry) == 0) {
            return;
        }
        const QByteArray path
            = fd >= 0 ? QByteArray() : QFile::encodeName(core::descriptorPath(folder)) + '/' + name;
        const char *key = nullptr;
        const void *value = nullptr;
        size_t size = 0;
        while (archive_entry_xattr_next(entry, &key, &value, &size) == ARCHIVE_OK) {
            if (key == nullptr) {
                continue;
            }
            const int status = fd >= 0 ? ::fsetxattr(fd, key, value, size, 0)
                                       : ::lsetxattr(path.constData(), key, value, size, 0);
            if (status != 0) {
                failWriting(QStringLiteral("extended attribute %1: %2")
                                .arg(QString::fromUtf8(key), systemReason(errno)));
            }
        }
    }

    void writeFolder(archive_entry *entry, int parent, const QByteArrayList &parts)
    {
        const QByteArray &name = parts.last();
        if (::mkdirat(parent, name.constData(), 0700) != 0 && errno != EEXIST) {
            failWriting(systemReason(errno));
        }
        const Descriptor folder(
            ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder.valid()) {
            failWriting(systemReason(errno));
        }
        const auto [user, group] = ownerOf(entry);
        if (m_asRoot) {
            failUnlessDone(::fchown(folder.get(), user, group));
        }
        setAttributes(entry, folder.get(), -1, {});
        FolderSettings settings{m_written.insert(parts), archive_entry_perm(entry) & 07777, {}};
        timesOf(entry, settings.times);
        m_folders.push_back(settings);
    }

    void writeFile(archive_entry *entry, int parent, const QByteArray &name)
    {
        const Descriptor file(::openat(
            parent, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.valid()) {
            failWriting(systemReason(errno));
        }
        // Holes count as written: a sparse map of many small regions costs blocks all the same.
        quint64 length = 0;
        quint64 countedBlocks = 1;
        const auto extend = [&](quint64 end) {
            if (end <= length) {
                return;
            }
            length = end;
            const quint64 blocks = (end + countedBlock - 1) / countedBlock;
            if (blocks > countedBlocks) {
                count((blocks - countedBlocks) * countedBlock);
                countedBlocks = blocks;
            }
        };
        const void *block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        for (;;) {
            const int status = archive_read_data_block(m_reader, &block, &size, &offset);
            if (status == ARCHIVE_EOF) {
                break;
            }
            if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
                failReading();
            }
            if (offset < 0) {
                failReading();
            }
            extend(static_cast<quint64>(offset) + size);
            const auto *bytes = static_cast<const char *>(block);
            while (size > 0) {
                const ssize_t written = ::pwrite(file.get(), bytes, size, offset);
                if (written < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    failWriting(systemReason(errno));
                }
                bytes += written;
                size -= static_cast<size_t>(written);
                offset += written;
            }
        }
        if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) > 0) {
            extend(static_cast<quint64>(archive_entry_size(entry)));
        }
        if (length > 0) {
            failUnlessDone(::ftruncate(file.get(), static_cast<off_t>(length)));
        }
        // The owner first: changing it clears set-id bits and capabilities.
        const auto [user, group] = ownerOf(entry);
        if (m_asRoot) {
            failUnlessDone(::fchown(file.get(), user, group));
        }
        failUnlessDone(::fchmod(file.get(), archive_entry_perm(entry) & 07777));
        setAttributes(entry, file.get(), -1, {});
        timespec times[2]{};
        timesOf(entry, times);
        failUnlessDone(::futimens(file.get(), times));
    }

    // Symbolic links and FIFOs: made, then given their owner, mode and times by name in their
    // folder, without following them.
    void writeSpecial(archive_entry *entry, int parent, const QByteArray &name)
    {
        const mode_t type = archive_entry_filetype(entry);
        if (type == AE_IFLNK) {
            const char *target = archive_entry_symlink(entry);
            failUnlessDone(::symlinkat(target != nullptr ? target : "", parent, name.constData()));
        } else {
            failUnlessDone(::mknodat(parent, name.constData(), S_IFIFO | 0600, 0));
        }
        const auto [user, group] = ownerOf(entry);
        if (m_asRoot) {
            failUnlessDone(::fchownat(parent, name.constData(), user, group, AT_SYMLINK_NOFOLLOW));
        }
        if (type != AE_IFLNK) {
            failUnlessDone(
                ::fchmodat(parent, name.constData(), archive_entry_perm(entry) & 07777, 0));
        }
        setAttributes(entry, -1, parent, name);
        timespec times[2]{};
        timesOf(entry, times);
        failUnlessDone(::utimensat(parent, name.constData(), times, AT_SYMLINK_NOFOLLOW));
    }

    QByteArrayList linkComponents(const char *rawLink) const
    {
        QByteArrayList linkParts
            = components(QByteArray(rawLink),
                         "is a hard link to an absolute path outside the target folder",
                         "is a hard link that leaves the target folder through \"..\"");
        if (linkParts.isEmpty()) {
            fail(LayerError::Reason::UnsafeEntry,
                 m_entry,
                 QStringLiteral("is a hard link to the root folder"));
        }
        return linkParts;
    }

    void writeHardLink(const QByteArrayList &linkParts, int parent, const QByteArray &name)
    {
        // A link target reached through a symbolic link or that is one is refused: the link
        // would be another name for what lies outside.
        const int linkFolder = openFolder(m_linkPath, linkParts, linkParts.size() - 1, true);
        struct stat linked
        {};
        if (linkFolder < 0
            || ::fstatat(linkFolder, linkParts.last().constData(), &linked, AT_SYMLINK_NOFOLLOW)
                   != 0) {
            if (m_skippedDevicePaths.contains(linkParts.join('/'))) {
                return; // a link to a device node left out
            }
            failWriting(QStringLiteral("the file it links to, \"%1\", does not exist")
                            .arg(QString::fromUtf8(linkParts.join('/'))));
        }
        if (S_ISLNK(linked.st_mode)) {
            fail(LayerError::Reason::UnsafeEntry,
                 m_entry,
                 QStringLiteral("is a hard link to the symbolic link \"%1\"")
                     .arg(QString::fromUtf8(linkParts.join('/'))));
        }
        failUnlessDone(
            ::linkat(linkFolder, linkParts.last().constData(), parent, name.constData(), 0));
    }

    void skipDevice(const QByteArrayList &parts)
    {
        LayerUnpacker::Result &result = m_state.result;
        if (++result.skippedDeviceCount <= namedDevices) {
            result.skippedDevices.append(shownEntry(QString::fromUtf8(m_entry)));
        }
        m_skippedDevicePaths.insert(parts.join('/'));
    }

    void applyEntry(archive_entry *entry)
    {
        const char *rawPath = archive_entry_pathname(entry);
        m_entry = rawPath != nullptr ? QByteArray(rawPath) : QByteArray();
        const QByteArrayList parts = components(
            m_entry, "has an absolute path", "leaves the target folder through \"..\"");
        if (parts.isEmpty()) {
            recordRootEntry(entry);
            return;
        }
        if (parts.last().startsWith(whiteoutPrefix)) {
            applyWhiteout(parts);
            return;
        }
        count(countedBlock);

        const char *rawLink = archive_entry_hardlink(entry);
        const mode_t type = archive_entry_filetype(entry);
        if (rawLink == nullptr && (type == AE_IFCHR || type == AE_IFBLK)) {
            skipDevice(parts);
            return;
        }
        if (rawLink == nullptr && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK
            && type != AE_IFIFO) {
            fail(LayerError::Reason::UnsafeEntry,
                 m_entry,
                 QStringLiteral("is of a kind of file that cannot be unpacked"));
        }

        const QByteArrayList linkParts
            = rawLink != nullptr ? linkComponents(rawLink) : QByteArrayList();
        const QByteArray &name = parts.last();
        // Folders missing on the way are made, as the container's root's.
        const int parent = openFolder(m_path, parts, parts.size() - 1, false, m_creator);
        if (parent < 0) {
            failWriting(QStringLiteral("a folder on its path is not a folder"));
        }
        // Whatever a lower layer left at this path is replaced, except that folders merge.
        struct stat info
        {};
        if (::fstatat(parent, name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0
            && !(S_ISDIR(info.st_mode) && rawLink == nullptr && type == AE_IFDIR)) {
            removeTree(parent, parts);
        }

        if (rawLink != nullptr) {
            // The link target's folder opens through a path of its own, so `parent` stays open.
            writeHardLink(linkParts, parent, name);
        } else if (type == AE_IFDIR) {
            writeFolder(entry, parent, parts);
            return;
        } else if (type == AE_IFREG) {
            writeFile(entry, parent, name);
        } else {
            writeSpecial(entry, parent, name);
        }
        m_written.insert(parts);
    }

    QString m_layerFile;
    QString m_shownName;
    int m_root;
    UnpackState &m_state;
    bool m_asRoot;
    archive *m_reader = nullptr;
    QByteArray m_entry;
    WrittenPaths m_written;
    FolderPath m_path;
    FolderPath m_linkPath;
    std::optional<FolderPath::Creator> m_creator;
    std::vector<FolderSettings> m_folders;
    QSet<QByteArray> m_skippedDevicePaths;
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

// Runs on a thread of its own, which reads names as UTF-8 whatever the process's locale.
LayerUnpacker::Result applyAll(const QStringList &layerFiles,
                               const QString &target,
                               const LayerUnpacker::Options &options)
{
    const Utf8Names names;
    const Descriptor root(::open(QFile::encodeName(target).constData(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.valid()) {
        throw core::Error(QStringLiteral("Image layers cannot be unpacked into %1: %2.")
                              .arg(target, systemReason(errno)));
    }
    UnpackState state{options, {}};
    for (qsizetype index = 0; index < layerFiles.size(); ++index) {
        const QString &layerFile = layerFiles.at(index);
        LayerApplier(layerFile, options.layerNames.value(index, layerFile), root.get(), state)
            .apply();
    }
    return state.result;
}

} // namespace

LayerError::LayerError(Reason reason, QString layerFile, QString entry, const QString &detail)
    : Error(describe(reason, layerFile, entry, detail))
    , m_reason(reason)
    , m_layerFile(std::move(layerFile))
    , m_entry(std::move(entry))
{}

QCoro::Task<LayerUnpacker::Result>
LayerUnpacker::unpack(QStringList layerFiles, QString target, Options options)
{
    auto work
        = [layerFiles = std::move(layerFiles),
           target = std::move(target),
           options = std::move(options)] { return unpackBlocking(layerFiles, target, options); };
    co_return co_await detail::runBlocking(std::move(work));
}

LayerUnpacker::Result LayerUnpacker::unpackBlocking(const QStringList &layerFiles,
                                                    const QString &target,
                                                    const Options &options)
{
    QStringList absoluteFiles;
    absoluteFiles.reserve(layerFiles.size());
    for (const QString &file : layerFiles) {
        absoluteFiles.append(QFileInfo(file).absoluteFilePath());
    }
    const QString absoluteTarget = QFileInfo(target).absoluteFilePath();
    std::exception_ptr failure;
    Result result;
    std::thread worker([&] {
        try {
            result = applyAll(absoluteFiles, absoluteTarget, options);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return result;
}

void LayerUnpacker::applyRootFolder(int folder,
                                    const LayerRootFolder &root,
                                    const QString &shownPath)
{
    const timespec times[2]{root.modified, root.modified};
    if ((::geteuid() == 0 && ::fchown(folder, root.user, root.group) != 0)
        || ::fchmod(folder, root.mode) != 0 || ::futimens(folder, times) != 0) {
        throw core::FileError(shownPath, systemReason(errno));
    }
}

} // namespace tavolen::containers
