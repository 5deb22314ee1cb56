#include "core/TreeWalk.h"

#include "core/Error.h"
#include "core/FileDescriptor.h"

#include <QFile>
#include <QSet>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tavolen::core {

namespace {

// Folders a tree walk keeps open at once; it reaches the others again through "..".
constexpr std::size_t openLevels = 16;

// Why a tree walk stopped; turned into the caller's error.
struct WalkFailure
{
    QString reason;
};

// Walks a tree depth first without recursion, keeping at most `openLevels` folders open: a
// folder it let go of is opened again through ".." of its child, and must be the same folder.
// In Remove mode it unlinks every entry and then the folders themselves; a folder opened again
// is listed from its start, as removals shift the positions of what is left. With `left`, what
// the thread's rights may not remove stays and is named there, and the walk goes on.
class TreeWalk
{
public:
    enum class Mode { Visit, Remove };
    using Visitor = std::function<bool(int, const char *, const struct stat &)>;

    explicit TreeWalk(Mode mode,
                      Visitor visit = {},
                      std::stop_token stop = {},
                      QStringList *left = nullptr)
        : m_mode(mode)
        , m_visit(std::move(visit))
        , m_stop(std::move(stop))
        , m_left(left)
    {}

    void visit(int top)
    {
        struct stat info
        {};
        if (::fstat(top, &info) != 0) {
            fail(errno);
        }
        m_device = info.st_dev;
        Listing listing = listingOf(top);
        if (!listing) {
            fail(errno);
        }
        m_levels.push_back(Level{{}, info.st_dev, info.st_ino, std::move(listing), 0, {}, false});
        run(-1);
    }

    void remove(int parent, const QByteArray &name)
    {
        struct stat parentInfo
        {};
        if (::fstat(parent, &parentInfo) != 0) {
            fail(errno);
        }
        m_device = parentInfo.st_dev;
        if (!descend(parent, name)) {
            return;
        }
        run(parent);
    }

private:
    struct Level
    {
        QByteArray name;
        dev_t device = 0;
        ino_t inode = 0;
        Listing listing; // empty while given up
        long position = 0;
        // Names in it that stay; it stays itself when any do.
        QSet<QByteArray> left;
        // Its entries may not be removed: it is named and left whole.
        bool refused = false;
    };

    [[noreturn]] static void fail(int error) { throw WalkFailure{systemReason(error)}; }
    [[noreturn]] static void fail(const QString &reason) { throw WalkFailure{reason}; }

    // Whether `error` only says that the thread's rights may not remove an entry, when what
    // stays is named.
    [[nodiscard]] bool mayLeave(int error) const
    {
        return m_left != nullptr && (error == EACCES || error == EPERM);
    }

    // The path of `name` in the deepest level (the level itself for none), from the top's name.
    [[nodiscard]] QString leftPath(const QByteArray &name) const
    {
        QByteArrayList names;
        for (const Level &level : m_levels) {
            names.append(level.name);
        }
        if (!name.isEmpty()) {
            names.append(name);
        }
        return QFile::decodeName(names.join('/'));
    }

    // Leaves `name` of the deepest level (or the top, before any) where it is.
    void leave(const QByteArray &name)
    {
        m_left->append(leftPath(name));
        if (!m_levels.empty()) {
            m_levels.back().left.insert(name);
        }
    }

    // Opens `name` in `parent` as the next level. False when it is gone (or, while removing, was
    // no folder and has been unlinked).
    bool descend(int parent, const QByteArray &name)
    {
        const FileDescriptor child(
            ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info
        {};
        if (!child.valid() || ::fstat(child.get(), &info) != 0) {
            if (errno == ENOENT) {
                return false;
            }
            if (m_mode == Mode::Remove && (errno == ENOTDIR || errno == ELOOP)) {
                if (::unlinkat(parent, name.constData(), 0) == 0 || errno == ENOENT) {
                    return false;
                }
                if (mayLeave(errno)) {
                    leave(name);
                    return false;
                }
                fail(errno);
            }
            // A folder the rights cannot open goes only when it is empty.
            if (m_mode == Mode::Remove && mayLeave(errno)) {
                if (::unlinkat(parent, name.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
                    leave(name);
                }
                return false;
            }
            if (m_mode == Mode::Visit) {
                return false;
            }
            fail(errno);
        }
        if (info.st_dev != m_device) {
            if (m_mode == Mode::Visit) {
                return false;
            }
            fail(QStringLiteral("Another file system is mounted below it."));
        }
        Listing listing = listingOf(child.get());
        if (!listing) {
            if (m_mode == Mode::Visit) {
                return false;
            }
            fail(errno);
        }
        if (m_levels.size() - m_firstOpen >= openLevels) {
            Level &oldest = m_levels[m_firstOpen];
            oldest.position = ::telldir(oldest.listing.get());
            oldest.listing.reset();
            ++m_firstOpen;
        }
        m_levels.push_back(Level{name, info.st_dev, info.st_ino, std::move(listing), 0, {}, false});
        return true;
    }

    // `topParent` is the folder that holds the top level when removing, else -1.
    void run(int topParent)
    {
        while (!m_levels.empty()) {
            if (m_stop.stop_requested()) {
                fail(QStringLiteral("The removal was stopped."));
            }
            if (m_levels.back().refused) {
                if (!ascend(topParent)) {
                    return;
                }
                continue;
            }
            DIR *listing = m_levels.back().listing.get();
            errno = 0;
            if (const dirent *item = ::readdir(listing)) {
                const QByteArray name(item->d_name);
                if (name == "." || name == "..") {
                    continue;
                }
                entry(::dirfd(listing), name, item->d_type);
                continue;
            }
            if (errno != 0 && m_mode == Mode::Remove) {
                fail(errno);
            }
            if (!ascend(topParent)) {
                return;
            }
        }
    }

    void entry(int folder, const QByteArray &name, unsigned char type)
    {
        if (m_mode == Mode::Remove) {
            Level &level = m_levels.back();
            if (level.left.contains(name)) {
                return;
            }
            bool isFolder = type == DT_DIR;
            if (!isFolder && ::unlinkat(folder, name.constData(), 0) != 0) {
                isFolder = errno == EISDIR;
                if (!isFolder && errno != ENOENT) {
                    // No right to change the folder: none of its entries can go.
                    if (errno == EACCES && m_left != nullptr) {
                        m_left->append(leftPath({}));
                        level.refused = true;
                        return;
                    }
                    if (mayLeave(errno)) {
                        leave(name);
                        return;
                    }
                    fail(errno);
                }
            }
            if (isFolder) {
                descend(folder, name);
            }
            return;
        }
        struct stat info
        {};
        if (::fstatat(folder, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return; // gone meanwhile
        }
        if (m_visit(folder, name.constData(), info) && S_ISDIR(info.st_mode)
            && info.st_dev == m_device) {
            // The folder entered must be the one just shown to the visitor.
            const std::size_t depth = m_levels.size();
            if (descend(folder, name)) {
                const Level &entered = m_levels.back();
                if (entered.device != info.st_dev || entered.inode != info.st_ino) {
                    m_levels.resize(depth);
                }
            }
        }
    }

    // Leaves the deepest level (removing it when removing). False when the walk is over.
    bool ascend(int topParent)
    {
        Level done = std::move(m_levels.back());
        m_levels.pop_back();
        const bool keep = done.refused || !done.left.isEmpty();
        if (m_levels.empty()) {
            if (m_mode == Mode::Remove && !keep
                && ::unlinkat(topParent, done.name.constData(), AT_REMOVEDIR) != 0
                && errno != ENOENT) {
                if (!mayLeave(errno)) {
                    fail(errno);
                }
                leave(done.name);
            }
            return false;
        }
        Level &up = m_levels.back();
        if (!up.listing) {
            const FileDescriptor reopened(
                ::openat(::dirfd(done.listing.get()), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            struct stat info
            {};
            const bool same = reopened.valid() && ::fstat(reopened.get(), &info) == 0
                              && info.st_dev == up.device && info.st_ino == up.inode;
            Listing listing = same ? listingOf(reopened.get()) : Listing();
            if (!listing) {
                if (m_mode == Mode::Visit) {
                    m_levels.clear();
                    return false;
                }
                fail(QStringLiteral("A folder moved while it was being removed."));
            }
            if (m_mode == Mode::Visit) {
                ::seekdir(listing.get(), up.position);
            }
            up.listing = std::move(listing);
            m_firstOpen = m_levels.size() - 1;
        }
        if (m_mode == Mode::Remove && keep) {
            up.left.insert(done.name);
        } else if (m_mode == Mode::Remove
                   && ::unlinkat(::dirfd(up.listing.get()), done.name.constData(), AT_REMOVEDIR)
                          != 0
                   && errno != ENOENT) {
            if (!mayLeave(errno)) {
                fail(errno);
            }
            leave(done.name);
        }
        return true;
    }

    Mode m_mode;
    Visitor m_visit;
    std::stop_token m_stop;
    QStringList *m_left;
    dev_t m_device = 0;
    std::vector<Level> m_levels;
    std::size_t m_firstOpen = 0;
};

} // namespace

void ListingCloser::operator()(DIR *listing) const
{
    ::closedir(listing);
}

Listing listingOf(int folder)
{
    FileDescriptor fd(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!fd.valid()) {
        return {};
    }
    Listing listing(::fdopendir(fd.get()));
    if (!listing) {
        const int error = errno;
        fd.close();
        errno = error;
        return {};
    }
    // The listing closes it from now on.
    static_cast<void>(fd.release());
    ::rewinddir(listing.get());
    return listing;
}

std::optional<QString> removeTree(int parent, const QByteArray &name, const std::stop_token &stop)
{
    struct stat info
    {};
    if (::fstatat(parent, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? std::nullopt : std::optional<QString>(systemReason(errno));
    }
    if (!S_ISDIR(info.st_mode)) {
        if (::unlinkat(parent, name.constData(), 0) != 0 && errno != ENOENT) {
            return systemReason(errno);
        }
        return std::nullopt;
    }
    try {
        TreeWalk(TreeWalk::Mode::Remove, {}, stop).remove(parent, name);
    } catch (const WalkFailure &failure) {
        return failure.reason;
    }
    return std::nullopt;
}

std::optional<QString> removeTreeAllowed(int parent,
                                         const QByteArray &name,
                                         QStringList &left,
                                         const std::stop_token &stop)
{
    struct stat info
    {};
    if (::fstatat(parent, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? std::nullopt : std::optional<QString>(systemReason(errno));
    }
    if (!S_ISDIR(info.st_mode)) {
        if (::unlinkat(parent, name.constData(), 0) != 0 && errno != ENOENT) {
            if (errno != EACCES && errno != EPERM) {
                return systemReason(errno);
            }
            left.append(QFile::decodeName(name));
        }
        return std::nullopt;
    }
    try {
        TreeWalk(TreeWalk::Mode::Remove, {}, stop, &left).remove(parent, name);
    } catch (const WalkFailure &failure) {
        return failure.reason;
    }
    return std::nullopt;
}

std::optional<QString> visitTree(int top, const TreeVisitor &visit)
{
    try {
        TreeWalk(TreeWalk::Mode::Visit, visit).visit(top);
    } catch (const WalkFailure &failure) {
        return failure.reason;
    }
    return std::nullopt;
}

} // namespace tavolen::core
