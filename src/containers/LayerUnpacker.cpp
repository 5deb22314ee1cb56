#include "containers/LayerUnpacker.h"

#include "containers/BlockingWork.h"
#include "containers/IdMappedAttributes.h"
#include "containers/LayerReader.h"
#include "core/FileDescriptor.h"
#include "core/Files.h"
#include "core/FolderDescriptor.h"
#include "core/FreeSpace.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QScopeGuard>
#include <QSet>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <stop_token>
#include <sys/resource.h>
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
    case LayerError::Reason::Stopped:
        return QStringLiteral("Unpacking the image layer %1 was stopped: %2.")
            .arg(layerFile, detail);
    case LayerError::Reason::WriteFailed:
        break;
    }
    return QStringLiteral("The image layer %1 could not be unpacked at \"%2\": %3.")
        .arg(layerFile, entry, detail);
}

using core::systemReason;

using Descriptor = core::FileDescriptor;

constexpr QByteArrayView whiteoutPrefix = ".wh.";
constexpr QByteArrayView metadataPrefix = ".wh..wh.";
constexpr QByteArrayView opaqueMarker = ".wh..wh..opq";

// Entry paths (and hard link targets) deeper or longer than this are refused. No image needs
// them, and a path past the system's limit would make the disk writer change folders by path.
constexpr qsizetype maximumDepth = 256;
constexpr qsizetype maximumPathLength = PATH_MAX - 1;

// Descriptors of folders below the root, kept by their path below it, the most recently used
// first: most entries go into one of the last few folders used, which then costs no system
// call, however deep it is and whatever came between. Any other folder opens in one call that
// resolves its whole path beneath the root and refuses symbolic links; only a path with a
// missing folder or a link on it is walked a folder at a time, from the deepest folder that
// opens, found in a few such calls. At most `capacity` folders stay open, and fewer when the
// process runs out of descriptors.
class FolderCache
{
public:
    enum class Outcome {
        Folder,  // every component is a folder
        Missing, // a component is missing or not a folder
        Link,    // a component is a symbolic link: `linkIndex` says which
    };

    using Folder = std::shared_ptr<const Descriptor>;

    // Who owns the folders open() makes, and what it does before it makes one (count it).
    struct Creator
    {
        uid_t user = 0;
        gid_t group = 0;
        bool changeOwner = false;
        std::function<void()> beforeMaking;
    };

    // A system call failed with this error.
    struct SystemFailure
    {
        int error;
    };

    FolderCache(Folder root, std::size_t capacity)
        : m_root(std::move(root))
        , m_capacity(capacity)
    {}

    // Opens the folder of the first `count` of `parts` without following links. `folder()` is
    // the folder found; it stays open for as long as it is held. With a `creator`, missing
    // folders are made (mode 0755).
    Outcome open(const QByteArrayList &parts, qsizetype count, const Creator *creator = nullptr)
    {
        if (count == 0) {
            m_folder = m_root;
            return Outcome::Folder;
        }
        QByteArray key = parts.first();
        for (qsizetype index = 1; index < count; ++index) {
            key += '/';
            key += parts[index];
        }
        if (const auto found = m_index.constFind(key); found != m_index.cend()) {
            m_recent.splice(m_recent.begin(), m_recent, *found);
            m_folder = m_recent.front().second;
            return Outcome::Folder;
        }
        Descriptor folder(openBeneath(key));
        if (!folder.valid()) {
            const Outcome outcome = walk(parts, count, key, creator, folder);
            if (outcome != Outcome::Folder) {
                return outcome;
            }
        }
        m_folder = std::make_shared<const Descriptor>(std::move(folder));
        m_recent.emplace_front(std::move(key), m_folder);
        m_index.insert(m_recent.front().first, m_recent.begin());
        while (m_recent.size() > m_capacity) {
            dropOldest();
        }
        return Outcome::Folder;
    }

    [[nodiscard]] const Folder &folder() const noexcept { return m_folder; }
    [[nodiscard]] qsizetype linkIndex() const noexcept { return m_linkIndex; }

    // Closes the folder at `path` and those below it, when open: it is being removed.
    void forget(const QByteArrayList &path)
    {
        const QByteArray key = path.join('/');
        for (auto item = m_recent.begin(); item != m_recent.end();) {
            const QByteArray &name = item->first;
            if (name.startsWith(key) && (name.size() == key.size() || name[key.size()] == '/')) {
                m_index.remove(name);
                item = m_recent.erase(item);
            } else {
                ++item;
            }
        }
    }

private:
    using Recent = std::list<std::pair<QByteArray, Folder>>;

    // The folder at `relative` below the root, or an invalid descriptor with errno set.
    Descriptor openBeneath(const QByteArray &relative)
    {
        return opened([this, &relative] {
            return core::openBeneath(m_root->get(), relative, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        });
    }

    // The folder `name` in the folder open as `folder`, not following a link.
    Descriptor openIn(int folder, const QByteArray &name)
    {
        return opened([folder, &name] {
            return ::openat(
                folder, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        });
    }

    // What `open` opens. When the process has no descriptor left, the older half of the cache is
    // closed and it tries again.
    template<typename Open>
    Descriptor opened(Open open)
    {
        Descriptor folder(open());
        if (!folder.valid() && (errno == EMFILE || errno == ENFILE) && !m_recent.empty()) {
            for (std::size_t kept = m_recent.size() / 2; m_recent.size() > kept;) {
                dropOldest();
            }
            folder = Descriptor(open());
        }
        return folder;
    }

    void dropOldest()
    {
        m_index.remove(m_recent.back().first);
        m_recent.pop_back();
    }

    // Opens a path that did not open whole into `found`: from the deepest of its folders that
    // does (one call for the parent, then halving), a folder at a time, making missing ones with
    // a creator.
    Outcome walk(const QByteArrayList &parts,
                 qsizetype count,
                 const QByteArray &key,
                 const Creator *creator,
                 Descriptor &found)
    {
        // The length of `key` up to the end of each component.
        std::vector<qsizetype> ends;
        ends.reserve(static_cast<std::size_t>(count));
        for (qsizetype index = 0, end = -1; index < count; ++index) {
            end += parts[index].size() + 1;
            ends.push_back(end);
        }
        // Folders are found along a path up to some depth: the first `low` components open as a
        // folder, the first `high` do not. The parent first: often only the last is missing.
        qsizetype low = 0;
        qsizetype high = count;
        Descriptor deepest;
        for (qsizetype middle = count - 1; middle > low; middle = low + (high - low) / 2) {
            Descriptor folder(openBeneath(key.left(ends[static_cast<std::size_t>(middle - 1)])));
            if (folder.valid()) {
                low = middle;
                deepest = std::move(folder);
            } else {
                high = middle;
            }
        }
        int current = deepest.valid() ? deepest.get() : m_root->get();
        for (qsizetype level = low; level < count; ++level) {
            const QByteArray &name = parts[level];
            struct stat info
            {};
            bool made = false;
            if (::fstatat(current, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT && creator != nullptr) {
                    creator->beforeMaking();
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
            Descriptor next = openIn(current, name);
            if (!next.valid()) {
                throw SystemFailure{errno};
            }
            if (made
                && ((creator->changeOwner
                     && ::fchown(next.get(), creator->user, creator->group) != 0)
                    || ::fchmod(next.get(), 0755) != 0)) {
                throw SystemFailure{errno};
            }
            deepest = std::move(next);
            current = deepest.get();
        }
        found = std::move(deepest);
        return Outcome::Folder;
    }

    Folder m_root;
    std::size_t m_capacity;
    Recent m_recent;
    QHash<QByteArray, Recent::iterator> m_index;
    Folder m_folder;
    qsizetype m_linkIndex = 0;
};

// The paths a layer wrote, with their parent folders, as a tree of names: a path is kept as its
// last name under the node of its parent, so that memory grows with the entries and not with
// the square of their depth. A node also records that its folder holds nothing of lower layers
// any more (an opaque marker emptied it), so that later markers skip it.
class WrittenPaths
{
public:
    static constexpr int none = -1;
    static constexpr int root = 0;

    // The node of `parts`, made with those of its folders when missing, and marked written with
    // them unless `written` is false. Starts from where the path inserted before parts from this
    // one, so that a path beside the last costs the same at any depth.
    int insert(const QByteArrayList &parts, bool written = true)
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
                m_marks.push_back(0);
                node = static_cast<int>(m_parents.size()) - 1;
            }
            m_lastNames.append(part);
            m_lastNodes.push_back(node);
        }
        if (written) {
            m_marks[root] |= Written;
            for (const int along : m_lastNodes) {
                m_marks[static_cast<std::size_t>(along)] |= Written;
            }
        }
        return node;
    }

    // The node of the first `count` names of `parts`, or `none` when there is none.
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

    // Whether this layer wrote the node's path or something below it.
    [[nodiscard]] bool written(int node) const { return marked(node, Written); }
    // Whether the node's folder holds nothing of lower layers.
    [[nodiscard]] bool cleared(int node) const { return marked(node, Cleared); }
    void markCleared(int node) { m_marks[static_cast<std::size_t>(node)] |= Cleared; }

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
    enum Mark : quint8 { Written = 1, Cleared = 2 };

    [[nodiscard]] bool marked(int node, Mark mark) const
    {
        return node != none && (m_marks[static_cast<std::size_t>(node)] & mark) != 0;
    }

    QHash<std::pair<int, QByteArray>, int> m_children;
    std::vector<int> m_parents{none};
    std::vector<QByteArray> m_names{QByteArray()};
    std::vector<quint8> m_marks{0};
    QByteArrayList m_lastNames;   // the path inserted last
    std::vector<int> m_lastNodes; // its nodes, one a name
};

using detail::FileCount;
using detail::LayerCount;
using detail::LayerReader;
using detail::ReadFailure;

// What the bound counts of every entry, and the unit files are counted in.
constexpr quint64 countedBlock = LayerCount::block;
// Device nodes and extended attributes named in the result; the rest are only counted.
constexpr qsizetype namedDevices = 20;
constexpr qsizetype namedAttributes = 20;
// Folders kept open by their path: a few hundred, and no more than an eighth of the
// descriptors the process may have, so that files and other work find enough.
std::size_t openFolders()
{
    constexpr rlim_t most = 256;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return most;
    }
    return static_cast<std::size_t>(std::clamp<rlim_t>(limit.rlim_cur / 8, 4, most));
}

// What the layers of one unpack share.
struct UnpackState
{
    LayerUnpacker::Options options;
    LayerUnpacker::Result result;
};

// Applies one layer file onto the folder `root`, through descriptors only.
class LayerApplier
{
public:
    LayerApplier(QString layerFile, QString shownName, FolderCache::Folder root, UnpackState &state)
        : m_layerFile(std::move(layerFile))
        , m_shownName(std::move(shownName))
        , m_state(state)
        , m_asRoot(::geteuid() == 0)
        , m_folders(std::move(root), openFolders())
    {
        const auto &owners = m_state.options.owners;
        m_creator = FolderCache::Creator{owners ? owners->hostUserId(0) : 0,
                                         owners ? owners->hostGroupId(0) : 0,
                                         m_asRoot,
                                         [this] { countEntry(); }};
        // Without a mapping, ACLs keep their ids.
        m_aclIds = owners ? IdMappedAttributes::toHost(*owners)
                          : IdTranslation([](IdKind, quint32 id) { return std::optional(id); });
    }

    LayerApplier(const LayerApplier &) = delete;
    LayerApplier &operator=(const LayerApplier &) = delete;

    void apply()
    {
        try {
            applyLayer();
        } catch (const FolderCache::SystemFailure &failure) {
            failWriting(systemReason(failure.error));
        } catch (const ReadFailure &failure) {
            fail(failure.reason, m_entry, failure.detail);
        }
    }

private:
    using Folder = FolderCache::Folder;

    // A folder this layer wrote, whose mode and times are set once the layer is written.
    struct FolderSettings
    {
        int node;
        mode_t mode;
        timespec times[2];
    };

    void applyLayer()
    {
        m_reader.emplace(m_layerFile, LayerReader::Input::Compressed, m_state.options.stop);
        while (archive_entry *entry = m_reader->next()) {
            applyEntry(entry);
            finishEntry();
        }
        m_entry.clear();
        settleFolders();
    }

    // Folders get their modes and times once nothing more is written into them; a folder that a
    // later entry replaced is left alone.
    void settleFolders()
    {
        for (const FolderSettings &settings : m_folderSettings) {
            stopWhenAsked();
            const QByteArrayList parts = m_written.path(settings.node);
            if (m_folders.open(parts, parts.size()) != FolderCache::Outcome::Folder) {
                continue;
            }
            const int folder = m_folders.folder()->get();
            if (::fchmod(folder, settings.mode) != 0 || ::futimens(folder, settings.times) != 0) {
                m_entry = parts.join('/');
                failWriting(systemReason(errno));
            }
        }
        m_folderSettings.clear();
    }

    [[noreturn]] void
    fail(LayerError::Reason reason, const QByteArray &entry, const QString &detail) const
    {
        throw LayerError(reason, m_shownName, QString::fromUtf8(entry), detail);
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

    void stopWhenAsked() const
    {
        if (m_state.options.stop.stop_requested()) {
            fail(LayerError::Reason::Stopped,
                 m_entry,
                 QStringLiteral("its request was abandoned or the service is stopping"));
        }
    }

    // Counts `bytes` and `entries` against the bounds; stops the unpack past either.
    void count(quint64 bytes, quint64 entries = 0)
    {
        LayerUnpacker::Result &result = m_state.result;
        result.countedBytes = LayerCount::sum(result.countedBytes, bytes);
        result.countedEntries = LayerCount::sum(result.countedEntries, entries);
        const LayerUnpacker::Options &options = m_state.options;
        if (options.byteLimit && result.countedBytes > *options.byteLimit) {
            failTooLarge(QStringLiteral("write more than the %1 bytes").arg(*options.byteLimit));
        }
        if (options.entryLimit && result.countedEntries > *options.entryLimit) {
            failTooLarge(QStringLiteral("make more than the %1 entries").arg(*options.entryLimit));
        }
    }

    // A folder made on the way to an entry: a block and an inode.
    void countEntry() { count(countedBlock, 1); }

    // What the bound may still take.
    [[nodiscard]] quint64 remainingBytes() const
    {
        const std::optional<quint64> &limit = m_state.options.byteLimit;
        return limit ? *limit - std::min(*limit, m_state.result.countedBytes)
                     : std::numeric_limits<quint64>::max();
    }

    // The rest of the entry's data is decompressed all the same to reach the next entry, and
    // counted: all of a file's data, what the file did not take of it included, and the data of
    // entries that are not written (a whiteout's, a hard link's, anything left out). Passing over
    // more than the bound takes stops there.
    void finishEntry()
    {
        const quint64 remaining = remainingBytes();
        if (m_file) {
            const quint64 data
                = m_reader->finishData(LayerCount::sum(m_file->counted(), remaining));
            count(m_file->extend(0, data - std::min(data, m_file->data())));
            m_file.reset();
        } else {
            count(m_reader->finishData(remaining));
        }
    }

    [[noreturn]] void failTooLarge(const QString &what) const
    {
        const QString image = m_state.options.imageName.isEmpty()
                                  ? QStringLiteral("the image")
                                  : QStringLiteral("the image %1").arg(m_state.options.imageName);
        fail(LayerError::Reason::TooLarge,
             m_entry,
             QStringLiteral("unpacking %1 would %2 its root file system holds").arg(image, what));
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

    // Opens the folder named by the first `count` of `parts` without following symbolic links:
    // held open for as long as the result is, or null when a component is missing or not a
    // folder. Refuses a component that is a symbolic link (`linkTarget`: in the entry's hard
    // link target). With `creator`, missing folders are made.
    Folder openFolder(const QByteArrayList &parts,
                      qsizetype count,
                      bool linkTarget = false,
                      const FolderCache::Creator *creator = nullptr)
    {
        switch (m_folders.open(parts, count, creator)) {
        case FolderCache::Outcome::Folder:
            return m_folders.folder();
        case FolderCache::Outcome::Missing:
            return nullptr;
        case FolderCache::Outcome::Link:
            break;
        }
        const QByteArray link = parts.mid(0, m_folders.linkIndex() + 1).join('/');
        const QString text = linkTarget
                                 ? QStringLiteral("is a hard link through the symbolic link \"%1\"")
                                 : QStringLiteral("is reached through the symbolic link \"%1\"");
        fail(LayerError::Reason::UnsafeEntry, m_entry, text.arg(QString::fromUtf8(link)));
    }

    // Removes `path` (in the folder open as `folder`) with everything below it, never following
    // symbolic links, level by level with few descriptors open however deep the tree is.
    void removeEntry(int folder, const QByteArrayList &path)
    {
        struct stat info
        {};
        if (::fstatat(folder, path.last().constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                return;
            }
            failWriting(systemReason(errno));
        }
        if (S_ISDIR(info.st_mode)) {
            m_folders.forget(path);
        }
        if (const std::optional<QString> reason
            = core::removeTree(folder, path.last(), m_state.options.stop)) {
            stopWhenAsked();
            failWriting(*reason);
        }
    }

    // A folder's entries and whether each is a folder, read whole before anything changes.
    std::vector<std::pair<QByteArray, bool>> children(int folder) const
    {
        const core::Listing listing = core::listingOf(folder);
        if (!listing) {
            failWriting(systemReason(errno));
        }
        std::vector<std::pair<QByteArray, bool>> entries;
        while (const dirent *item = ::readdir(listing.get())) {
            const QByteArray name(item->d_name);
            if (name == "." || name == "..") {
                continue;
            }
            bool isFolder = item->d_type == DT_DIR;
            if (item->d_type == DT_UNKNOWN) {
                struct stat info
                {};
                isFolder = ::fstatat(folder, item->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0
                           && S_ISDIR(info.st_mode);
            }
            entries.emplace_back(name, isFolder);
        }
        return entries;
    }

    // Empties the folder open as `folder` at `path` (the written-paths node `node`, or none) of
    // everything this layer did not write, at any depth. Each folder is listed once a layer:
    // once emptied it holds only what this layer writes, and is marked so.
    void hideLowerContents(int folder, const QByteArrayList &path, int node)
    {
        for (const auto &[child, isFolder] : children(folder)) {
            stopWhenAsked();
            const QByteArrayList childPath = path + QByteArrayList{child};
            const int childNode = m_written.child(node, child);
            if (!m_written.written(childNode)) {
                removeEntry(folder, childPath);
            } else if (isFolder && !m_written.cleared(childNode)) {
                const Descriptor inner(::openat(
                    folder, child.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!inner.valid()) {
                    failWriting(systemReason(errno));
                }
                hideLowerContents(inner.get(), childPath, childNode);
            }
        }
        m_written.markCleared(node != WrittenPaths::none ? node : m_written.insert(path, false));
    }

    void applyWhiteout(const QByteArrayList &parts)
    {
        const QByteArray &base = parts.last();
        const QByteArrayList parentParts = parts.mid(0, parts.size() - 1);
        if (base == opaqueMarker) {
            const int node = m_written.find(parentParts, parentParts.size());
            if (m_written.cleared(node)) {
                return; // emptied by an earlier marker of this layer
            }
            if (const Folder folder = openFolder(parentParts, parentParts.size())) {
                hideLowerContents(folder->get(), parentParts, node);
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
        if (m_written.written(
                m_written.child(m_written.find(parentParts, parentParts.size()), name))) {
            return;
        }
        if (const Folder folder = openFolder(parentParts, parentParts.size())) {
            removeEntry(folder->get(), parentParts + QByteArrayList{name});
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

    // `what`: the attribute's name, and what of it was left out when not all of it was.
    void skipAttribute(const QByteArray &name, const QString &what = {})
    {
        LayerUnpacker::Result &result = m_state.result;
        if (++result.skippedAttributeCount <= namedAttributes) {
            QString shown = shownEntry(QString::fromUtf8(name));
            if (!what.isEmpty()) {
                shown += QStringLiteral(" (%1)").arg(what);
            }
            result.skippedAttributes.append(
                QStringLiteral("%1 on %2").arg(shown, shownEntry(QString::fromUtf8(m_entry))));
        }
    }

    // Sets the entry's extended attributes on the file open as `fd` (counted with its header).
    // What a container in a user namespace could not set is left out, and
    // a file capability is written for the container's root (left out without an id mapping to
    // root it at). ACLs name users and groups as owners are named, and leave out those outside
    // the container's ids (a malformed ACL is left out whole). Without a file (a symbolic link,
    // which can be reached only by its name and can carry none of the attributes kept) every
    // attribute is left out.
    void setAttributes(archive_entry *entry, std::optional<int> fd)
    {
        if (archive_entry_xattr_reset(entry) == 0) {
            return;
        }
        const char *key = nullptr;
        const void *value = nullptr;
        size_t size = 0;
        // libarchive's own pax form and the common one may both hold an attribute.
        QSet<QByteArray> names;
        std::optional<QByteArray> rewritten;
        while (archive_entry_xattr_next(entry, &key, &value, &size) == ARCHIVE_OK) {
            if (key == nullptr || names.contains(key)) {
                continue;
            }
            const QByteArray name(key);
            names.insert(name);
            const auto &owners = m_state.options.owners;
            const QByteArrayView given(static_cast<const char *>(value), qsizetype(size));
            rewritten.reset();
            if (name == IdMappedAttributes::capabilityName) {
                if (owners) {
                    rewritten = IdMappedAttributes::capability(given, 0, owners->hostUserId(0));
                }
                if (!rewritten) {
                    skipAttribute(name);
                    continue;
                }
            } else if (IdMappedAttributes::isAcl(name)) {
                std::optional<TranslatedAcl> acl = IdMappedAttributes::acl(given, m_aclIds);
                if (!acl) {
                    skipAttribute(name);
                    continue;
                }
                for (const UnmappedId &id : acl->leftOut) {
                    skipAttribute(name, id.text());
                }
                rewritten = std::move(acl->value);
            } else if (name.startsWith("trusted.") || name.startsWith("security.")) {
                skipAttribute(name);
                continue;
            }
            if (!fd) {
                skipAttribute(name);
                continue;
            }
            if (rewritten) {
                value = rewritten->constData();
                size = size_t(rewritten->size());
            }
            if (::fsetxattr(*fd, key, value, size, 0) != 0) {
                failWriting(QStringLiteral("extended attribute %1: %2")
                                .arg(QString::fromUtf8(name), systemReason(errno)));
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
        setAttributes(entry, folder.get());
        FolderSettings settings{m_written.insert(parts), archive_entry_perm(entry) & 07777, {}};
        timesOf(entry, settings.times);
        m_folderSettings.push_back(settings);
    }

    void writeFile(archive_entry *entry, int parent, const QByteArray &name)
    {
        const Descriptor file(::openat(
            parent, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.valid()) {
            failWriting(systemReason(errno));
        }
        // Holes count as written: a sparse map of many small regions costs blocks all the same.
        // So does every byte read, as the regions of a hostile map may overlap.
        FileCount &counted = m_file.emplace();
        const void *block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        for (;;) {
            stopWhenAsked();
            if (!m_reader->readBlock(block, size, offset)) {
                break;
            }
            count(counted.extend(static_cast<quint64>(offset) + size, size));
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
            count(counted.extend(static_cast<quint64>(archive_entry_size(entry))));
        }
        if (counted.length() > 0) {
            failUnlessDone(::ftruncate(file.get(), static_cast<off_t>(counted.length())));
        }
        setMetadata(entry, file.get());
    }

    // Gives the file open as `fd` the entry's owner, extended attributes, mode and times; the
    // owner first, as changing it clears set-id bits and capabilities. The mode comes after the
    // attributes, as it does for folders: it is the entry's whatever its ACL says, and the ACL's
    // owner, mask (the group class) and other entries follow it.
    void setMetadata(archive_entry *entry, int fd)
    {
        const auto [user, group] = ownerOf(entry);
        if (m_asRoot) {
            failUnlessDone(::fchown(fd, user, group));
        }
        setAttributes(entry, fd);
        failUnlessDone(::fchmod(fd, archive_entry_perm(entry) & 07777));
        timespec times[2]{};
        timesOf(entry, times);
        failUnlessDone(::futimens(fd, times));
    }

    // A FIFO is made, then opened itself, without following a link or waiting for a writer, so
    // that what is set next lands on it whatever is put in its place meanwhile.
    void writeFifo(archive_entry *entry, int parent, const QByteArray &name)
    {
        failUnlessDone(::mknodat(parent, name.constData(), S_IFIFO | 0600, 0));
        const Descriptor fifo(::openat(
            parent, name.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
        struct stat info
        {};
        if (!fifo.valid() || ::fstat(fifo.get(), &info) != 0) {
            failWriting(systemReason(errno));
        }
        if (!S_ISFIFO(info.st_mode) || info.st_uid != ::geteuid() || info.st_nlink != 1) {
            failWriting(QStringLiteral("the FIFO was replaced while it was made"));
        }
        setMetadata(entry, fifo.get());
    }

    // A symbolic link is made, then given its owner and times by name in its folder, without
    // following it.
    void writeSymlink(archive_entry *entry, int parent, const QByteArray &name)
    {
        const char *target = archive_entry_symlink(entry);
        failUnlessDone(::symlinkat(target != nullptr ? target : "", parent, name.constData()));
        const auto [user, group] = ownerOf(entry);
        if (m_asRoot) {
            failUnlessDone(::fchownat(parent, name.constData(), user, group, AT_SYMLINK_NOFOLLOW));
        }
        setAttributes(entry, std::nullopt);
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
        const Folder linkFolder = openFolder(linkParts, linkParts.size() - 1, true);
        struct stat linked
        {};
        if (!linkFolder
            || ::fstatat(
                   linkFolder->get(), linkParts.last().constData(), &linked, AT_SYMLINK_NOFOLLOW)
                   != 0) {
            if (m_skippedDevices.contains(fingerprint(linkParts))) {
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
            ::linkat(linkFolder->get(), linkParts.last().constData(), parent, name.constData(), 0));
    }

    // Device nodes left out are known to hard links by a fingerprint of their path, so that
    // they cost a few bytes each however long the path.
    static size_t fingerprint(const QByteArrayList &parts) { return qHash(parts.join('/'), 0); }

    void skipDevice(const QByteArrayList &parts)
    {
        LayerUnpacker::Result &result = m_state.result;
        if (++result.skippedDeviceCount <= namedDevices) {
            result.skippedDevices.append(shownEntry(QString::fromUtf8(m_entry)));
        }
        m_skippedDevices.insert(fingerprint(parts));
    }

    void applyEntry(archive_entry *entry)
    {
        const char *rawPath = archive_entry_pathname(entry);
        m_entry = rawPath != nullptr ? QByteArray(rawPath) : QByteArray();
        const QByteArrayList parts = components(
            m_entry, "has an absolute path", "leaves the target folder through \"..\"");
        count(LayerCount::ofHeader(entry, m_reader->headerBytes()), 1);
        if (parts.isEmpty()) {
            recordRootEntry(entry);
            return;
        }
        if (parts.last().startsWith(whiteoutPrefix)) {
            applyWhiteout(parts);
            return;
        }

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
        // Folders missing on the way are made, as the container's root's, and counted.
        const Folder parent = openFolder(parts, parts.size() - 1, false, &m_creator);
        if (!parent) {
            failWriting(QStringLiteral("a folder on its path is not a folder"));
        }
        // Whatever a lower layer left at this path is replaced, except that folders merge.
        struct stat info
        {};
        if (::fstatat(parent->get(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0
            && !(S_ISDIR(info.st_mode) && rawLink == nullptr && type == AE_IFDIR)) {
            removeEntry(parent->get(), parts);
        }

        if (rawLink != nullptr) {
            writeHardLink(linkParts, parent->get(), name);
        } else if (type == AE_IFDIR) {
            writeFolder(entry, parent->get(), parts);
            return;
        } else if (type == AE_IFREG) {
            writeFile(entry, parent->get(), name);
        } else if (type == AE_IFLNK) {
            writeSymlink(entry, parent->get(), name);
        } else {
            writeFifo(entry, parent->get(), name);
        }
        m_written.insert(parts);
    }

    QString m_layerFile;
    QString m_shownName;
    UnpackState &m_state;
    bool m_asRoot;
    std::optional<LayerReader> m_reader;
    std::optional<FileCount> m_file; // of the entry, when it is a file written
    QByteArray m_entry;
    WrittenPaths m_written;
    FolderCache m_folders;
    FolderCache::Creator m_creator;
    IdTranslation m_aclIds;
    std::vector<FolderSettings> m_folderSettings;
    QSet<size_t> m_skippedDevices;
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
    const auto root = std::make_shared<const Descriptor>(::open(
        QFile::encodeName(target).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root->valid()) {
        throw core::Error(QStringLiteral("Image layers cannot be unpacked into %1: %2.")
                              .arg(target, systemReason(errno)));
    }
    UnpackState state{options, {}};
    for (qsizetype index = 0; index < layerFiles.size(); ++index) {
        const QString &layerFile = layerFiles.at(index);
        LayerApplier(layerFile, options.layerNames.value(index, layerFile), root, state).apply();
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
    // The worker stops when the caller asks, and when this coroutine ends however it ends: the
    // work is not awaited any more once it is destroyed.
    std::stop_source stopping;
    const auto stopAtExit = qScopeGuard([&stopping] { stopping.request_stop(); });
    const std::stop_callback forward(options.stop, [&stopping] { stopping.request_stop(); });
    options.stop = stopping.get_token();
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

void LayerUnpacker::boundByFileSystem(int folder, const QString &shownPath, Options &options)
{
    const core::FreeSpace space = core::FreeSpace::of(folder, shownPath);
    const quint64 bytes = space.bytes();
    options.byteLimit = std::min(options.byteLimit.value_or(bytes), bytes);
    // A file system that makes inodes as needed has no count of them.
    if (const std::optional<quint64> entries = space.entries()) {
        options.entryLimit = std::min(options.entryLimit.value_or(*entries), *entries);
    }
}

LayerUnpacker::Result LayerUnpacker::measure(const QString &layerFile,
                                             const QString &shownName,
                                             const std::stop_token &stop)
{
    try {
        LayerReader reader(layerFile, LayerReader::Input::Plain, stop);
        Result result;
        while (archive_entry *entry = reader.next()) {
            quint64 bytes = LayerCount::ofHeader(entry, reader.headerBytes());
            const quint64 data = reader.finishData();
            if (LayerCount::writtenAsFile(entry)) {
                // The file's length, or the end of its furthest sparse region when further.
                quint64 length = archive_entry_size_is_set(entry) != 0
                                     ? quint64(std::max<la_int64_t>(0, archive_entry_size(entry)))
                                     : 0;
                la_int64_t offset = 0;
                la_int64_t regionLength = 0;
                // Counting first: a reset that finds one region spanning the file frees it
                // while keeping it as the next.
                if (archive_entry_sparse_count(entry) > 0) {
                    archive_entry_sparse_reset(entry);
                }
                while (archive_entry_sparse_next(entry, &offset, &regionLength) == ARCHIVE_OK) {
                    length
                        = std::max(length,
                                   LayerCount::sum(quint64(std::max<la_int64_t>(0, offset)),
                                                   quint64(std::max<la_int64_t>(0, regionLength))));
                }
                FileCount file;
                bytes = LayerCount::sum(bytes, file.extend(length, data));
            } else {
                bytes = LayerCount::sum(bytes, data);
            }
            result.countedBytes = LayerCount::sum(result.countedBytes, bytes);
            result.countedEntries = LayerCount::sum(result.countedEntries, 1);
        }
        return result;
    } catch (const ReadFailure &failure) {
        throw LayerError(failure.reason, shownName, {}, failure.detail);
    }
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
