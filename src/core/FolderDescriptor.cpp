/*
 * Does file work relative to open folder descriptors instead of paths, so that a folder's contents
 * can be handled even where someone else may change them. A FolderDescriptor holds a descriptor
 * shared by its copies, the path used in messages, the owner, group, device and inode read from
 * that descriptor, and optionally a user's rights. Names below it are resolved with openat2,
 * confined beneath the folder and refusing every symbolic link. Methods that change something
 * construct an ActingAsUser from those rights for their duration. What root makes gets the folder
 * owner's ownership through the new descriptor, and is made only at free names (O_EXCL, staging
 * folders, RENAME_NOREPLACE). Reads check the file's type, owner and count of names on the opened
 * descriptor before returning bytes.
 */
#include "core/FolderDescriptor.h"

#include "core/Error.h"
#include "core/Files.h"
#include "core/TreeWalk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string_view>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace tavolen::core {

namespace {

// Every lookup through openBeneath stays below its starting folder: ".." past it or an absolute
// path fails with EXDEV. No symbolic link or /proc magic link is followed at any step, not only
// the last; meeting one fails with ELOOP.
constexpr quint64 resolveBeneath = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

// Turns the errno of a confined lookup into a message. ELOOP and EXDEV come from the resolve flags
// above and EAGAIN from a rename racing the lookup, so those three get wording of their own.
// `folder` is only text for the message.
QString reasonOf(int error, const QString &folder)
{
    switch (error) {
    case ELOOP:
        return QStringLiteral("A symbolic link is in the way; links are not followed here.");
    case EXDEV:
        return QStringLiteral("The name leads outside %1.").arg(folder);
    case EAGAIN:
        return QStringLiteral("The folder changed while the name was looked up.");
    default:
        return systemReason(error);
    }
}

// Gives the file or folder open as `made` (a link itself, when it is open with O_PATH, not what
// it leads to) to `owner` and `group`, when this process runs as root and not with a user's
// rights (what the user made is theirs). Only ever through the descriptor: a name can stand for
// something else by the time it is used.
void giveAway(int made, uid_t owner, gid_t group, const QString &shown)
{
    // Not root: the process could not hand files to anyone else. While ActingAsUser::currentUser()
    // names a user, the file was made under that identity and keeps it.
    if (::geteuid() != 0 || ActingAsUser::currentUser()) {
        return;
    }
    // With an empty name and AT_EMPTY_PATH the change applies to `made` itself, so an O_PATH
    // descriptor of a link changes the link, and no name is looked up again. `shown` only names
    // the path in the error.
    if (::fchownat(made, "", owner, group, AT_EMPTY_PATH) != 0) {
        throw FileError(shown, systemReason(errno));
    }
}

} // namespace

// Returns a raw descriptor that the caller must take ownership of, or -1 with errno set. O_CLOEXEC
// is added to every call. The mode is passed only when the flags can create a file, because
// openat2 rejects a nonzero mode otherwise. The EAGAIN and EINTR retries have no limit.
int openBeneath(int folder, const QByteArray &relative, quint64 flags, quint64 mode)
{
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = resolveBeneath;
    // An empty relative path reopens the folder itself with the given flags.
    const QByteArray name = relative.isEmpty() ? QByteArray(".") : relative;
    for (;;) {
        const long fd = ::syscall(SYS_openat2, folder, name.constData(), &how, sizeof how);
        // The kernel asks for another try when a rename raced the lookup.
        if (fd < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        return static_cast<int>(fd);
    }
}

namespace {

// A relative path cut at its last slash, both parts in the file system's encoding. The parent is
// empty when the path had no slash, meaning the folder itself.
struct Split
{
    QByteArray parent;
    QByteArray name;
};

// "a/b/c" into "a/b" and "c"; the name must be a real entry name.
std::optional<Split> split(QStringView relative)
{
    // Trailing slashes are dropped first, so "a/b/" splits like "a/b". For "a/b/c" the last slash
    // is at 3, giving "a/b" and "c". For "c" there is no slash, so the parent is empty and the
    // name is the whole path. "/" becomes empty and is refused below.
    QByteArray path = QFile::encodeName(relative.toString());
    while (path.endsWith('/')) {
        path.chop(1);
    }
    const qsizetype slash = path.lastIndexOf('/');
    Split result{slash < 0 ? QByteArray() : path.left(slash), path.mid(slash + 1)};
    // Empty, "." and ".." are refused, so no caller makes, renames or removes the folder itself or
    // its parent by such a name.
    if (result.name.isEmpty() || result.name == "." || result.name == "..") {
        return std::nullopt;
    }
    return result;
}

// Whether the folder open as `folder` holds nothing.
bool isEmptyFolder(int folder)
{
    // A folder whose listing cannot be had counts as not empty. The callers that demand a new,
    // empty folder then treat it as swapped and refuse it.
    const Listing listing = listingOf(folder);
    if (!listing) {
        return false;
    }
    while (const dirent *item = ::readdir(listing.get())) {
        const std::string_view name(item->d_name);
        if (name != "." && name != "..") {
            return false;
        }
    }
    return true;
}

// Gives a folder just made, open as the argument, its owner; empty: it stays this process's.
using FolderGift = std::function<void(int made)>;

// Makes the folder `name` in the folder open as `parent` and opens it, checked to be the folder
// this call made. For a process that gives nothing away: whoever could swap the folder owns
// what it makes anyway.
FileDescriptor
makeFolderDirectly(int parent, const QByteArray &name, mode_t mode, const QString &shown)
{
    // EEXIST is not an error here. The invalid descriptor it returns tells callers that something
    // stood at the name already: makeFolders then opens it, makeNewFolderGiven reports nothing
    // made.
    if (::mkdirat(parent, name.constData(), mode) != 0) {
        if (errno == EEXIST) {
            return {};
        }
        throw FileError(shown, systemReason(errno));
    }
    // O_NOFOLLOW refuses a link put at the name between mkdirat and openat.
    FileDescriptor made(
        ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info
    {};
    // The folder must belong to the user being acted as, or else to the effective user, and hold
    // no entries. Otherwise the opened folder is not the one mkdirat made.
    if (!made.valid() || ::fstat(made.get(), &info) != 0
        || info.st_uid != ActingAsUser::currentUser().value_or(::geteuid())
        || !isEmptyFolder(made.get())) {
        throw FileError(shown,
                        QStringLiteral("Something else was put in place of the folder just "
                                       "made there; it is left as it is."));
    }
    return made;
}

// A folder of root's own that only root may write, made beside the entries of the folder open
// as `parent` (so on its file system), for what root makes there before it gives it a name:
// nobody else can put anything in it. Removed when it goes, if it still stands at its name.
class StagingFolder
{
public:
    // Takes a random name beside the parent's entries: "." plus a 64-bit random value as 16
    // lowercase hex digits, zero-padded, plus ".new". For the value 255 that is
    // ".00000000000000ff.new". The folder is made with mode 0700. Up to 16 names are tried while
    // they are taken; any other mkdirat failure throws at once.
    StagingFolder(int parent, const QString &shown)
        : m_parent(parent)
    {
        constexpr int attempts = 16;
        for (int attempt = 0; attempt < attempts && !m_folder.valid(); ++attempt) {
            const QByteArray name
                = '.'
                  + QByteArray::number(QRandomGenerator::global()->generate64(), 16)
                        .rightJustified(16, '0')
                  + ".new";
            // mkdirat never reuses an existing entry, so a name already taken by anyone just moves
            // on to the next random name.
            if (::mkdirat(parent, name.constData(), 0700) != 0) {
                if (errno == EEXIST) {
                    continue;
                }
                throw FileError(shown, systemReason(errno));
            }
            m_name = name;
            m_folder = FileDescriptor(::openat(
                parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // Another folder swapped in does as well if only root can write it, and is left as
            // it was.
            if (!m_folder.valid() || ::fstat(m_folder.get(), &m_status) != 0
                || m_status.st_uid != ::geteuid() || (m_status.st_mode & (S_IWGRP | S_IWOTH)) != 0
                || !isEmptyFolder(m_folder.get())) {
                throw FileError(shown,
                                QStringLiteral("Something else was put in place of the folder "
                                               "just made beside it; it is left as it is."));
            }
        }
        // All 16 random names were taken.
        if (!m_folder.valid()) {
            throw FileError(shown, QStringLiteral("No free name was found beside it."));
        }
    }
    // Removes the folder only when the entry at m_name is still the one recorded at creation (same
    // device and inode). AT_REMOVEDIR leaves a folder that still holds anything. Failures here are
    // not reported.
    ~StagingFolder()
    {
        struct stat current
        {};
        if (::fstatat(m_parent, m_name.constData(), &current, AT_SYMLINK_NOFOLLOW) == 0
            && current.st_dev == m_status.st_dev && current.st_ino == m_status.st_ino) {
            ::unlinkat(m_parent, m_name.constData(), AT_REMOVEDIR);
        }
    }
    StagingFolder(const StagingFolder &) = delete;
    StagingFolder &operator=(const StagingFolder &) = delete;

    // The staging folder's descriptor, for mkdirat, openat and renameat2 inside it.
    [[nodiscard]] int get() const noexcept { return m_folder.get(); }

private:
    // Borrowed, not owned: the parent's descriptor must stay open until this object goes, for the
    // destructor's lookup.
    int m_parent;
    QByteArray m_name;
    FileDescriptor m_folder;
    // Device and inode of the folder made, so the destructor removes only that folder and not one
    // put at its name later.
    struct stat m_status
    {};
};

// Makes the folder `name` in the folder open as `parent`, gives it through `give` and opens it.
// Root makes and gives it in a staging folder of its own and only then moves it to the name,
// never over anything: whatever is put at the name meanwhile, even an empty folder of root's,
// is never taken for it. With a user's rights the user makes it there directly. Not valid when
// something stood at the name already.
FileDescriptor makeFolderIn(
    int parent, const QByteArray &name, mode_t mode, const FolderGift &give, const QString &shown)
{
    // A non-root process, or one acting as a user, makes the folder at the name directly; `give`
    // is not called on that path.
    if (::geteuid() != 0 || ActingAsUser::currentUser()) {
        return makeFolderDirectly(parent, name, mode, shown);
    }
    struct stat existing
    {};
    // Anything at the name, even a link that leads nowhere (AT_SYMLINK_NOFOLLOW), means nothing is
    // made. The rename below checks again, since the name can be taken after this check.
    if (::fstatat(parent, name.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        return {};
    }
    // The staging folder lies in `parent`, so the rename below stays on one file system.
    const StagingFolder staging(parent, shown);
    if (::mkdirat(staging.get(), name.constData(), mode) != 0) {
        throw FileError(shown, systemReason(errno));
    }
    FileDescriptor made(
        ::openat(staging.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // An openat failure is kept in `error` and handled with the rename's failure below, so the
    // half-made folder in staging is removed either way.
    int error = made.valid() ? 0 : errno;
    if (error == 0 && give) {
        // A failed gift removes the folder from staging before the error goes on, so the staging
        // folder can remove itself.
        try {
            give(made.get());
        } catch (const FileError &) {
            ::unlinkat(staging.get(), name.constData(), AT_REMOVEDIR);
            throw;
        }
    }
    // RENAME_NOREPLACE fails with EEXIST when anything appeared at the name meanwhile, and nothing
    // is replaced. The folder already has its owner when it first becomes visible at the name.
    if (error == 0
        && ::renameat2(staging.get(), name.constData(), parent, name.constData(), RENAME_NOREPLACE)
               != 0) {
        error = errno;
    }
    // After any failure the folder is taken out of staging, so StagingFolder's destructor finds it
    // empty. EEXIST gives the same invalid result as a name found taken before.
    if (error != 0) {
        ::unlinkat(staging.get(), name.constData(), AT_REMOVEDIR);
        if (error == EEXIST) {
            return {};
        }
        throw FileError(shown, systemReason(error));
    }
    // `made` still refers to the folder now at the name: a rename keeps the inode.
    return made;
}

} // namespace

// A path through /proc/self/fd that the kernel resolves to the file open as `fd`, whatever its
// names are now.
QString descriptorPath(int fd)
{
    return QStringLiteral("/proc/self/fd/%1").arg(fd);
}

// The same with this process's numeric id instead of "self". When another process resolves it,
// "self" would mean that process, not this one.
QString programDescriptorPath(int fd)
{
    return QStringLiteral("/proc/%1/fd/%2").arg(::getpid()).arg(fd);
}

// Copies of a FolderDescriptor share one descriptor through the shared_ptr. Owner, group, device
// and inode are read once here, from the descriptor and not from the path. A descriptor that
// cannot be examined, or is not a folder, throws.
FolderDescriptor::FolderDescriptor(FileDescriptor folder, QString path)
    : m_folder(std::make_shared<FileDescriptor>(std::move(folder)))
    , m_path(std::move(path))
{
    struct stat info
    {};
    if (::fstat(m_folder->get(), &info) != 0) {
        throw FileError(m_path, systemReason(errno));
    }
    if (!S_ISDIR(info.st_mode)) {
        throw FileError(m_path, systemReason(ENOTDIR));
    }
    m_owner = info.st_uid;
    m_group = info.st_gid;
    m_device = info.st_dev;
    m_inode = info.st_ino;
}

// With Links::Refuse, O_NOFOLLOW refuses a link only as the last name; links earlier on the path
// are still followed. An expected owner is checked after opening, on the descriptor.
FolderDescriptor
FolderDescriptor::open(const QString &path, std::optional<uid_t> owner, Links links)
{
    const int flags
        = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0);
    FileDescriptor fd(::open(QFile::encodeName(path).constData(), flags));
    if (!fd.valid()) {
        const int error = errno;
        // With O_DIRECTORY the kernel calls a link not followed "not a directory".
        struct stat entry
        {};
        // The lstat only picks the message: ELOOP, or ENOTDIR under Links::Refuse when a link is
        // at the path, reads as "a symbolic link". Any other failure gets the system's reason.
        const bool link = error == ELOOP
                          || (error == ENOTDIR && links == Links::Refuse
                              && ::lstat(QFile::encodeName(path).constData(), &entry) == 0
                              && S_ISLNK(entry.st_mode));
        throw FileError(
            path, link ? QStringLiteral("Is a symbolic link, not a folder.") : systemReason(error));
    }
    FolderDescriptor folder(std::move(fd), path);
    if (owner && folder.m_owner != *owner) {
        throw FileError(path,
                        QStringLiteral("The folder belongs to user %1, not to user %2.")
                            .arg(folder.m_owner)
                            .arg(*owner));
    }
    return folder;
}

// The copy shares the descriptor and differs only in rights. A null `user` clears them, as
// makeFolders and makeNewFolderGiven use to make things with the process's own rights.
FolderDescriptor FolderDescriptor::withRightsOf(std::shared_ptr<const UserIdentity> user) const
{
    FolderDescriptor folder = *this;
    folder.m_rights = std::move(user);
    return folder;
}

// The folder opened below inherits this one's rights, so every FolderDescriptor reached through
// one carrying a user's rights carries them too.
FolderDescriptor FolderDescriptor::beneath(FileDescriptor folder, QString path) const
{
    FolderDescriptor result(std::move(folder), std::move(path));
    result.m_rights = m_rights;
    return result;
}

// The path is made absolute and cleaned before its parent is taken. With the working folder "/x",
// "a/../b/c" becomes "/x/b/c", and the parent is "/x/b". Missing folders on the way are made
// first, then the parent is opened following links.
FolderDescriptor FolderDescriptor::openParentOf(const QString &path)
{
    const QString parent
        = QFileInfo(QDir::cleanPath(QFileInfo(path).absoluteFilePath())).absolutePath();
    makeOwnedFolders(parent);
    return open(parent, std::nullopt, Links::Follow);
}

FolderDescriptor FolderDescriptor::openAsUser(const QString &path,
                                              std::shared_ptr<const UserIdentity> identity,
                                              bool writable)
{
    const QByteArray encoded = QFile::encodeName(path);
    const uid_t user = identity->user;
    // Results of the worker thread: errno of the open, errno of the access check, and the
    // descriptor. They are read only after join().
    int openError = 0;
    int accessError = 0;
    int fd = -1;
    // On a thread of its own, which takes the user's rights for the lookup and the check only.
    auto lookUp = [&] {
        std::optional<ActingAsUser> acting;
        try {
            // When the user's rights cannot be taken, the lookup reports EPERM and nothing is
            // opened.
            acting.emplace(identity);
        } catch (const UserRightsError &) {
            openError = EPERM;
            return;
        }
        fd = ::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            openError = errno;
            return;
        }
        // AT_EACCESS makes faccessat check with the effective identity, which is the user's while
        // `acting` lives. It checks "." of the opened folder: read and search, plus write when
        // `writable`.
        const int wanted = R_OK | X_OK | (writable ? W_OK : 0);
        if (::faccessat(fd, ".", wanted, AT_EACCESS) != 0) {
            accessError = errno;
        }
    };
    std::thread worker(lookUp);
    worker.join();
    // The descriptor is owned by `opened` before any of the throws below.
    FileDescriptor opened(fd);
    if (openError == ENOENT) {
        throw FileError(path, QStringLiteral("The folder does not exist."));
    }
    if (openError == ENOTDIR) {
        throw FileError(path, QStringLiteral("Is not a folder."));
    }
    if (openError == EACCES) {
        throw FileError(path, QStringLiteral("User %1 cannot open the folder.").arg(user));
    }
    if (openError != 0) {
        throw FileError(path, systemReason(openError));
    }
    if (accessError != 0) {
        throw FileError(path,
                        writable ? QStringLiteral("User %1 cannot write to the folder.").arg(user)
                                 : QStringLiteral("User %1 cannot read the folder.").arg(user));
    }
    // The folder carries `identity` as its rights, so later changes through it are made as that
    // user.
    return FolderDescriptor(std::move(opened), path).withRightsOf(identity);
}

// Builds the shown path only, for messages and for folders opened below. It puts one slash between
// the parts: "/a" and "b" give "/a/b", "/" and "b" give "/b". An empty relative path gives the
// folder's own path.
QString FolderDescriptor::pathOf(QStringView relative) const
{
    if (relative.isEmpty()) {
        return m_path;
    }
    return m_path.endsWith(u'/') ? m_path + relative.toString()
                                 : m_path + u'/' + relative.toString();
}

// Also true when the descriptor can no longer be examined. A folder removed while it is open
// reports zero names.
bool FolderDescriptor::removed() const
{
    struct stat info
    {};
    return ::fstat(get(), &info) != 0 || info.st_nlink == 0;
}

// A path that reaches `name` directly inside this folder through the folder's /proc link, wherever
// the folder has been moved. Only single names are taken, so the path cannot climb out of the
// folder. An empty name gives the folder itself. A link at `name` is still followed unless whoever
// opens the path refuses it.
QString FolderDescriptor::anchoredPath(QStringView name) const
{
    if (name.contains(u'/') || name == u"." || name == u"..") {
        throw FileError(pathOf(name), QStringLiteral("Is not a single name."));
    }
    const QString folder = descriptorPath(get());
    return name.isEmpty() ? folder : folder + u'/' + name.toString();
}

// Swaps the "/proc/self/fd/N" prefix for the numeric-id form. With fd 7, process 1234 and name
// "x": the anchored path is "/proc/self/fd/7/x", its prefix is 15 characters long, the rest is
// "/x", and the result is "/proc/1234/fd/7/x".
QString FolderDescriptor::programPath(QStringView name) const
{
    const QString anchored = anchoredPath(name);
    return programDescriptorPath(get()) + anchored.mid(descriptorPath(get()).size());
}

// `relative` may hold several names, each resolved beneath this folder with no link followed. The
// result inherits this folder's rights.
FolderDescriptor FolderDescriptor::folder(QStringView relative) const
{
    FileDescriptor fd(openBeneath(
        get(), QFile::encodeName(relative.toString()), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (!fd.valid()) {
        throw FileError(pathOf(relative), reasonOf(errno, m_path));
    }
    return beneath(std::move(fd), pathOf(relative));
}

std::optional<FolderDescriptor> FolderDescriptor::folderIfPresent(QStringView relative) const
{
    FileDescriptor fd(openBeneath(
        get(), QFile::encodeName(relative.toString()), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (!fd.valid()) {
        // Only a missing name means absence. A file in place of a folder on the way (ENOTDIR)
        // throws here, unlike in status().
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw FileError(pathOf(relative), reasonOf(errno, m_path));
    }
    return beneath(std::move(fd), pathOf(relative));
}

// Goes name by name and keeps `acting` for the whole walk. A folder made new is given to this
// folder's owner and group when `giveToOwner` is set; an existing one is opened and kept as it is.
// For "a/b" with "a" present, "a" is opened and "b" is made inside it. An empty `relative` returns
// `maker` itself.
FolderDescriptor
FolderDescriptor::makeFolders(QStringView relative, mode_t mode, bool giveToOwner) const
{
    // Root's own folders are root's to make.
    const FolderDescriptor maker = giveToOwner ? *this : withRightsOf(nullptr);
    const ActingAsUser acting = maker.actingAsUser();
    FolderDescriptor current = maker;
    QString reached = m_path;
    const QStringList names = relative.toString().split(u'/', Qt::SkipEmptyParts);
    for (const QString &name : names) {
        reached = current.pathOf(name);
        // "." and ".." are refused, so the walk never leaves this folder.
        if (name == u"." || name == u"..") {
            throw FileError(reached, QStringLiteral("Is not a folder name."));
        }
        const QByteArray encoded = QFile::encodeName(name);
        FolderGift give;
        if (giveToOwner) {
            // `reached` is captured by reference. That holds because makeFolderIn calls the gift
            // before the loop changes `reached`.
            give = [this, &reached](int made) { giveMade(made, reached); };
        }
        FileDescriptor next = makeFolderIn(current.get(), encoded, mode, give, reached);
        // Something already stood at the name. It is opened as a folder without following a link,
        // so a file or a link there throws.
        if (!next.valid()) {
            next = FileDescriptor(::openat(current.get(),
                                           encoded.constData(),
                                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next.valid()) {
                throw FileError(reached, reasonOf(errno, m_path));
            }
        }
        // Each level is opened as a child of `maker`, so it carries `maker`'s rights.
        current = maker.beneath(std::move(next), reached);
    }
    return current;
}

// Three cases. With `giveToOwner` and a user's rights, the user makes the folder. With
// `giveToOwner` and no rights, it is made for this folder's owner and group. Otherwise the process
// makes it as its own, with no gift. Returns nothing when the name is already taken.
std::optional<FolderDescriptor>
FolderDescriptor::makeNewFolder(QStringView relative, mode_t mode, bool giveToOwner) const
{
    // With the user's rights, the user makes it, as theirs.
    if (giveToOwner && m_rights) {
        return makeNewFolderGiven(relative, mode, {}, true);
    }
    if (giveToOwner) {
        return makeNewFolderFor(relative, mode, m_owner, m_group);
    }
    return makeNewFolderGiven(relative, mode, {}, false);
}

// When the rights' user is `owner`, the folder is made under those rights, so no gift is called.
// Otherwise it is made with the process's rights, and giveAway hands it to `owner` and `group`
// when the process is root.
std::optional<FolderDescriptor> FolderDescriptor::makeNewFolderFor(QStringView relative,
                                                                   mode_t mode,
                                                                   uid_t owner,
                                                                   gid_t group) const
{
    const auto give = [owner, group, this, relative](int made) {
        giveAway(made, owner, group, pathOf(relative));
    };
    // The user makes what is to be theirs; what goes to anyone else root gives.
    return makeNewFolderGiven(relative, mode, give, m_rights && m_rights->user == owner);
}

// The folders on the way must exist already; folder() throws otherwise. Only the last name is
// made. The result carries `maker`'s rights, so a folder made as the process does not act for the
// user afterwards.
std::optional<FolderDescriptor> FolderDescriptor::makeNewFolderGiven(
    QStringView relative, mode_t mode, const std::function<void(int)> &give, bool asUser) const
{
    const FolderDescriptor maker = asUser ? *this : withRightsOf(nullptr);
    const ActingAsUser acting = maker.actingAsUser();
    const QString shown = pathOf(relative);
    const std::optional<Split> parts = split(relative);
    if (!parts) {
        throw FileError(shown, QStringLiteral("Is not a folder name."));
    }
    const FolderDescriptor parent
        = parts->parent.isEmpty() ? *this : folder(QFile::decodeName(parts->parent));
    FileDescriptor made = makeFolderIn(parent.get(), parts->name, mode, give, shown);
    if (!made.valid()) {
        return std::nullopt;
    }
    return maker.beneath(std::move(made), shown);
}

// Without O_CREAT, an existing entry is opened beneath this folder with no link followed. The
// user's rights are taken only when the flags change the file. Writing without truncation first
// tries root's own image, so root can write it where the user cannot. With O_CREAT, O_EXCL is
// always added: a file already at the name fails with EEXIST instead of being opened.
FileDescriptor FolderDescriptor::openFile(QStringView relative, int flags, mode_t mode) const
{
    const int base = flags | O_NOFOLLOW | O_NOCTTY;
    // O_RDONLY is zero, so a plain read counts as no change, and ActingAsUser is then given a null
    // identity.
    const bool changes = (flags & (O_CREAT | O_WRONLY | O_RDWR | O_TRUNC)) != 0;
    if ((flags & O_CREAT) == 0) {
        const QByteArray name = QFile::encodeName(relative.toString());
        if (changes && m_rights && (flags & O_TRUNC) == 0) {
            // An image root keeps for itself is root's to write; anything else only as the
            // user could.
            if (std::optional<FileDescriptor> image = reopenOwnImage(name, flags)) {
                return std::move(*image);
            }
        }
        const ActingAsUser acting(changes ? m_rights.get() : nullptr);
        FileDescriptor fd(openBeneath(get(), name, base));
        if (!fd.valid()) {
            throw FileError(pathOf(relative), reasonOf(errno, m_path));
        }
        return fd;
    }
    const ActingAsUser acting = actingAsUser();
    const std::optional<Split> parts = split(relative);
    if (!parts) {
        throw FileError(pathOf(relative), QStringLiteral("Is not a file name."));
    }
    // The folders on the way are opened beneath this one. The last name is then opened in that
    // parent with O_NOFOLLOW, so a link there is refused.
    const FolderDescriptor parent
        = parts->parent.isEmpty() ? *this : folder(QFile::decodeName(parts->parent));
    // Only ever a file this call makes: one found at the name may be anything of anyone's.
    FileDescriptor fd(
        ::openat(parent.get(), parts->name.constData(), base | O_EXCL | O_CLOEXEC, mode));
    if (!fd.valid()) {
        throw FileError(pathOf(relative), reasonOf(errno, m_path));
    }
    // The new file goes to this folder's owner and group unless a user's rights made it.
    giveMade(fd.get(), pathOf(relative));
    return fd;
}

// Puts a fresh file at the name: an existing entry is unlinked and the file is created with
// O_EXCL, up to 8 times. unlinkat without AT_REMOVEDIR fails with EISDIR on a folder, which
// throws. ENOENT means the entry went away meanwhile, and the next try follows.
FileDescriptor FolderDescriptor::makeFileAnew(QStringView relative, int flags, mode_t mode) const
{
    const ActingAsUser acting = actingAsUser();
    const QString shown = pathOf(relative);
    const std::optional<Split> parts = split(relative);
    if (!parts) {
        throw FileError(shown, QStringLiteral("Is not a file name."));
    }
    const FolderDescriptor parent
        = parts->parent.isEmpty() ? *this : folder(QFile::decodeName(parts->parent));
    const int base = flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    // The owner of the folder can put something back at the name between the removal and the
    // creation; a few tries, then the name is given up.
    constexpr int attempts = 8;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        FileDescriptor fd(::openat(parent.get(), parts->name.constData(), base, mode));
        if (fd.valid()) {
            giveMade(fd.get(), shown);
            return fd;
        }
        if (errno != EEXIST) {
            throw FileError(shown, reasonOf(errno, m_path));
        }
        if (::unlinkat(parent.get(), parts->name.constData(), 0) != 0 && errno != ENOENT) {
            throw FileError(shown,
                            errno == EISDIR ? QStringLiteral("A folder stands in the file's place.")
                                            : systemReason(errno));
        }
    }
    throw FileError(shown, QStringLiteral("Something else kept being put in the file's place."));
}

// Like lstat: a link reports on the link itself. An empty `relative` examines this folder. A
// missing name, or a missing folder or a file on the way, gives nothing. A link on the way throws
// through reasonOf.
std::optional<struct stat> FolderDescriptor::status(QStringView relative) const
{
    struct stat info
    {};
    if (relative.isEmpty()) {
        if (::fstat(get(), &info) != 0) {
            throw FileError(m_path, systemReason(errno));
        }
        return info;
    }
    const std::optional<Split> parts = split(relative);
    if (!parts) {
        throw FileError(pathOf(relative), QStringLiteral("Is not a file name."));
    }
    FileDescriptor parent;
    if (!parts->parent.isEmpty()) {
        parent = FileDescriptor(
            openBeneath(get(), parts->parent, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
        // Nothing on the way, or a file in place of a folder: nothing is there.
        if (!parent.valid() && (errno == ENOENT || errno == ENOTDIR)) {
            return std::nullopt;
        }
        if (!parent.valid()) {
            throw FileError(pathOf(relative), reasonOf(errno, m_path));
        }
    }
    const int parentFd = parent.valid() ? parent.get() : get();
    // Only one name, never "." or "..", is looked up in the parent here, so the lookup stays in
    // that folder.
    if (::fstatat(parentFd, parts->name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw FileError(pathOf(relative), systemReason(errno));
    }
    return info;
}

// False for a link to a regular file, since status() does not follow links.
bool FolderDescriptor::isFile(QStringView relative) const
{
    const std::optional<struct stat> info = status(relative);
    return info && S_ISREG(info->st_mode);
}

// O_PATH with O_NOFOLLOW gets a handle on the entry without opening its contents, so a link or a
// device is only examined, never opened. A link is never taken for the image. The file must pass
// both isOwnImage and the local file system test. The handle and its status are kept for
// reopenOwnImage.
std::optional<std::pair<FileDescriptor, struct stat>>
FolderDescriptor::ownImageAt(const QByteArray &relative) const
{
    FileDescriptor found(openBeneath(get(), relative, O_PATH | O_NOFOLLOW));
    struct stat info
    {};
    if (!found.valid() || ::fstat(found.get(), &info) != 0 || !core::isOwnImage(info)
        || foreignFileSystem(found.get())) {
        return std::nullopt;
    }
    return std::pair{std::move(found), info};
}

// Reopens the checked entry through its /proc link with the caller's flags. O_NOFOLLOW is dropped
// because that link itself must be followed. The file opened must have the device and inode
// checked before. Any failure gives nothing, and openFile then opens the name with the user's
// rights.
std::optional<FileDescriptor> FolderDescriptor::reopenOwnImage(const QByteArray &relative,
                                                               int flags) const
{
    const auto found = ownImageAt(relative);
    if (!found) {
        return std::nullopt;
    }
    const struct stat &info = found->second;
    // Opened again through the descriptor's own link: the very file just looked at.
    FileDescriptor opened(::open(QFile::encodeName(descriptorPath(found->first.get())).constData(),
                                 (flags & ~O_NOFOLLOW) | O_NOCTTY | O_CLOEXEC));
    struct stat reopened
    {};
    if (!opened.valid() || ::fstat(opened.get(), &reopened) != 0 || reopened.st_dev != info.st_dev
        || reopened.st_ino != info.st_ino) {
        return std::nullopt;
    }
    return opened;
}

// The same checks as reopenOwnImage makes, without opening the file.
bool FolderDescriptor::isOwnImage(QStringView relative) const
{
    return ownImageAt(QFile::encodeName(relative.toString())).has_value();
}

// Like readFileIfPresent, except that a missing file throws with the system's reason for ENOENT.
QByteArray FolderDescriptor::readFile(QStringView relative, qint64 limit, FileOwner owner) const
{
    std::optional<QByteArray> bytes = readFileIfPresent(relative, limit, owner);
    if (!bytes) {
        throw FileError(pathOf(relative), systemReason(ENOENT));
    }
    return *bytes;
}

// A regular file of the user that readsFor() returns, with no name but this one.
bool FolderDescriptor::isOwnersOwn(const struct stat &status) const noexcept
{
    return S_ISREG(status.st_mode) && status.st_uid == readsFor() && status.st_nlink == 1;
}

// The name is examined before opening, so a device, FIFO or folder is refused without being
// opened. A link passes to the O_NOFOLLOW open, which refuses it. The opened descriptor is
// examined and checked again, since the name can be swapped in between. A missing name at either
// step gives nothing. FileOwner::Anyone checks the type only.
std::optional<FolderDescriptor::OpenedFile> FolderDescriptor::openToRead(QStringView relative,
                                                                         FileOwner owner) const
{
    const QString shown = pathOf(relative);
    const auto check = [&](const struct stat &info) {
        if (!S_ISREG(info.st_mode)) {
            throw FileError(shown, QStringLiteral("Is not a regular file."));
        }
        if (owner == FileOwner::Anyone) {
            return;
        }
        if (info.st_uid != readsFor()) {
            throw FileError(shown,
                            QStringLiteral("Belongs to user %1, not to user %2; it is not read.")
                                .arg(info.st_uid)
                                .arg(readsFor()));
        }
        // Another name elsewhere: a hard link to a file that may not be the owner's to read.
        if (info.st_nlink != 1) {
            throw FileError(shown,
                            QStringLiteral("Has %1 names (hard links); only a file with one name "
                                           "is read here.")
                                .arg(info.st_nlink));
        }
    };
    // What goes back to the user is read only as the user could read it.
    const ActingAsUser acting(owner == FileOwner::FolderOwner ? m_rights.get() : nullptr);
    // Looked at before it is opened: opening a device can do more than read. A link is left to
    // the opening, which refuses it.
    const std::optional<struct stat> before = status(relative);
    if (!before) {
        return std::nullopt;
    }
    if (!S_ISLNK(before->st_mode)) {
        check(*before);
    }
    // Without blocking: a FIFO put in the file's place meanwhile would wait for a writer for ever.
    OpenedFile opened{FileDescriptor(openBeneath(get(),
                                                 QFile::encodeName(relative.toString()),
                                                 O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY)),
                      {}};
    if (!opened.fd.valid()) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw FileError(shown, reasonOf(errno, m_path));
    }
    if (::fstat(opened.fd.get(), &opened.status) != 0) {
        throw FileError(shown, systemReason(errno));
    }
    check(opened.status);
    return opened;
}

// The size from the opened file is checked against `limit` first. Then the file is read until end
// of file, and the buffer grows by doubling, capped at limit + 1. With limit 100 and a file of
// size 10 that keeps growing, the buffer goes 11, 22, 44, 88, 101. Filling 101 bytes throws.
// Ending at 30 bytes returns those 30. An empty file returns empty bytes.
std::optional<QByteArray>
FolderDescriptor::readFileIfPresent(QStringView relative, qint64 limit, FileOwner owner) const
{
    const QString shown = pathOf(relative);
    const std::optional<OpenedFile> opened = openToRead(relative, owner);
    if (!opened) {
        return std::nullopt;
    }
    const FileDescriptor &fd = opened->fd;
    const struct stat &info = opened->status;
    const auto tooLarge
        = [&] { return FileError(shown, QStringLiteral("Is larger than %1 bytes.").arg(limit)); };
    if (info.st_size > limit) {
        throw tooLarge();
    }
    // One byte more than allowed tells a file that grew meanwhile.
    QByteArray bytes(static_cast<qsizetype>(info.st_size) + 1, Qt::Uninitialized);
    qsizetype used = 0;
    for (;;) {
        if (used == bytes.size()) {
            if (used > limit) {
                throw tooLarge();
            }
            bytes.resize(std::min<qsizetype>(bytes.size() * 2, limit + 1));
        }
        const ssize_t got
            = ::read(fd.get(), bytes.data() + used, static_cast<size_t>(bytes.size() - used));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw FileError(shown, systemReason(errno));
        }
        if (got == 0) {
            break;
        }
        used += got;
    }
    if (used > limit) {
        throw tooLarge();
    }
    bytes.truncate(used);
    return bytes;
}

std::optional<QByteArray>
FolderDescriptor::readTail(QStringView relative, qint64 limit, FileOwner owner) const
{
    const QString shown = pathOf(relative);
    const std::optional<OpenedFile> opened = openToRead(relative, owner);
    if (!opened) {
        return std::nullopt;
    }
    const FileDescriptor &fd = opened->fd;
    const struct stat &info = opened->status;
    // Reads at most the last `limit` bytes as the size stood when examined. With size 1000 and
    // limit 300, reading starts at 700. A file that shrank meanwhile gives fewer bytes, because a
    // read of zero stops the loop.
    const qint64 start = std::max<qint64>(0, info.st_size - limit);
    QByteArray bytes(static_cast<qsizetype>(info.st_size - start), Qt::Uninitialized);
    qsizetype used = 0;
    while (used < bytes.size()) {
        const ssize_t got = ::pread(fd.get(),
                                    bytes.data() + used,
                                    static_cast<size_t>(bytes.size() - used),
                                    static_cast<off_t>(start + used));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw FileError(shown, systemReason(errno));
        }
        if (got == 0) {
            break;
        }
        used += got;
    }
    bytes.truncate(used);
    // Cut inside the file: the partial first line is dropped, up to and including its first '\n'.
    // Without any '\n', indexOf gives -1 and nothing is removed.
    if (start > 0) {
        bytes.remove(0, bytes.indexOf('\n') + 1);
    }
    return bytes;
}

// Writes beside the final name and renames over it, so the name holds the old file or the whole
// new one. The temporary file is made in the parent through its /proc link. The file is given away
// before any byte is written, then written, set to `mode`, flushed, closed and renamed. After any
// failure the temporary file is unlinked. The parent is flushed after the rename.
void FolderDescriptor::writeFile(QStringView relative, QByteArrayView bytes, mode_t mode) const
{
    const ActingAsUser acting = actingAsUser();
    const QString shown = pathOf(relative);
    const std::optional<Split> parts = split(relative);
    if (!parts) {
        throw FileError(shown, QStringLiteral("Is not a file name."));
    }
    const FolderDescriptor parent
        = parts->parent.isEmpty() ? *this : folder(QFile::decodeName(parts->parent));
    QByteArray temporary
        = QFile::encodeName(parent.anchoredPath(QFile::decodeName('.' + parts->name + ".XXXXXX")));
    // mkostemp fills the trailing XXXXXX with a unique suffix in place and creates the file
    // exclusively with mode 0600.
    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.valid()) {
        throw FileError(shown, systemReason(errno));
    }
    // The final name after mkostemp, used with the parent's descriptor for the unlink and the
    // rename.
    const QByteArray temporaryName = temporary.mid(temporary.lastIndexOf('/') + 1);
    try {
        giveMade(fd.get(), shown);
    } catch (const FileError &) {
        fd.close();
        ::unlinkat(parent.get(), temporaryName.constData(), 0);
        throw;
    }
    int failure = 0;
    const char *data = bytes.data();
    qsizetype left = bytes.size();
    // A write interrupted by a signal is tried again; any other error stops the loop and is
    // reported below.
    while (failure == 0 && left > 0) {
        const ssize_t written = ::write(fd.get(), data, static_cast<size_t>(left));
        if (written < 0) {
            if (errno != EINTR) {
                failure = errno;
            }
            continue;
        }
        data += written;
        left -= written;
    }
    // The mode is set on the descriptor after mkostemp's 0600, so `mode` holds exactly, whatever
    // the umask is.
    if (failure == 0 && (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0)) {
        failure = errno;
    }
    // The error number from closing counts only when nothing failed before it.
    if (const int closed = fd.close(); failure == 0) {
        failure = closed;
    }
    if (failure == 0
        && ::renameat(
               parent.get(), temporaryName.constData(), parent.get(), parts->name.constData())
               != 0) {
        failure = errno;
    }
    if (failure != 0) {
        ::unlinkat(parent.get(), temporaryName.constData(), 0);
        throw FileError(shown, systemReason(failure));
    }
    ::fsync(parent.get());
}

// O_TMPFILE makes a file in this folder's file system with no name. Unless linkUnnamed gives it
// one, it goes when its last descriptor closes. EOPNOTSUPP and EISDIR mean the file system or
// kernel cannot make such a file.
FileDescriptor FolderDescriptor::makeUnnamedFile(mode_t mode) const
{
    FileDescriptor file(::openat(get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
    if (!file.valid()) {
        throw FileError(m_path,
                        errno == EOPNOTSUPP || errno == EISDIR
                            ? QStringLiteral("The file system cannot hold a file without a name.")
                            : systemReason(errno));
    }
    // The mode as asked, whatever the umask took away.
    if (::fchmod(file.get(), mode) != 0) {
        throw FileError(m_path, systemReason(errno));
    }
    return file;
}

// The name must be a single entry name. The file is flushed before it is linked, so its data is on
// disk before it has a name.
void FolderDescriptor::linkUnnamed(int file, QStringView name) const
{
    const QString shown = pathOf(name);
    const QByteArray target = QFile::encodeName(name.toString());
    if (target.isEmpty() || target.contains('/') || target == "." || target == "..") {
        throw FileError(shown, QStringLiteral("Is not a file name."));
    }
    if (::fsync(file) != 0) {
        throw FileError(shown, systemReason(errno));
    }
    // Linked through its /proc link: a link by descriptor alone (AT_EMPTY_PATH) needs a
    // privilege that the link through /proc does not.
    const QByteArray source = QFile::encodeName(descriptorPath(file));
    // Whatever stands at the name goes first, removed as the folder's user could remove it: root
    // never replaces what it finds in a folder that may be someone else's. The link then takes
    // only a free name; the owner of the folder can put something back at it meanwhile, so a few
    // tries.
    constexpr int attempts = 8;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // AT_SYMLINK_FOLLOW makes linkat follow the /proc link to the open file, instead of
        // linking the /proc entry itself.
        if (::linkat(AT_FDCWD, source.constData(), get(), target.constData(), AT_SYMLINK_FOLLOW)
            == 0) {
            ::fsync(get());
            return;
        }
        if (errno != EEXIST) {
            throw FileError(shown, systemReason(errno));
        }
        // The user's rights are taken only for the unlink and the checks below, and end with each
        // try. Each link attempt is made with the process's own rights.
        const ActingAsUser acting = actingAsUser();
        if (::unlinkat(get(), target.constData(), 0) == 0 || errno == ENOENT) {
            continue;
        }
        if (errno == EISDIR) {
            throw FileError(shown, QStringLiteral("A folder stands in the file's place."));
        }
        // A user's rights without permission to remove the entry: the message names that user.
        if (m_rights && (errno == EACCES || errno == EPERM)) {
            throw FileError(shown,
                            QStringLiteral("User %1 may not remove what stands in the file's "
                                           "place; it is left as it is.")
                                .arg(m_rights->user));
        }
        throw FileError(shown, systemReason(errno));
    }
    throw FileError(shown, QStringLiteral("Something else kept being put in the file's place."));
}

// Under a user's rights, what was made is already the user's. Otherwise it goes to the owner and
// group recorded when this folder was opened, through giveAway, which does nothing unless the
// process is root.
void FolderDescriptor::giveMade(int made, const QString &shown) const
{
    if (m_rights) {
        return;
    }
    giveAway(made, m_owner, m_group, shown);
}

// Each side is split and its parent opened beneath this folder. renameat then replaces whatever
// file stands at the target name. Errors name the target path.
void FolderDescriptor::rename(QStringView from, QStringView to) const
{
    const ActingAsUser acting = actingAsUser();
    const std::optional<Split> source = split(from);
    const std::optional<Split> target = split(to);
    if (!source || !target) {
        throw FileError(pathOf(from), QStringLiteral("Is not a file name."));
    }
    const FolderDescriptor sourceFolder
        = source->parent.isEmpty() ? *this : folder(QFile::decodeName(source->parent));
    const FolderDescriptor targetFolder
        = target->parent.isEmpty() ? *this : folder(QFile::decodeName(target->parent));
    if (::renameat(sourceFolder.get(),
                   source->name.constData(),
                   targetFolder.get(),
                   target->name.constData())
        != 0) {
        throw FileError(pathOf(to), systemReason(errno));
    }
}

// Nothing at the name is no error. Anything that could not be removed is listed in the message.
void FolderDescriptor::remove(QStringView relative) const
{
    const QStringList left = removeAllowed(relative);
    if (!left.isEmpty()) {
        throw FileError(pathOf(relative),
                        QStringLiteral("Not all of it could be removed; left: %1.")
                            .arg(left.join(QStringLiteral(", "))));
    }
}

// A missing parent folder or a missing entry gives an empty list. Paths that removeTreeAllowed
// leaves in `left` are relative to the parent and turned into shown paths here. A reason returned
// from it throws.
QStringList FolderDescriptor::removeAllowed(QStringView relative) const
{
    const ActingAsUser acting = actingAsUser();
    const QString shown = pathOf(relative);
    const std::optional<Split> parts = split(relative);
    if (!parts) {
        throw FileError(shown, QStringLiteral("Is not a name that can be removed."));
    }
    std::optional<FolderDescriptor> parent = *this;
    if (!parts->parent.isEmpty()) {
        parent = folderIfPresent(QFile::decodeName(parts->parent));
    }
    if (!parent) {
        return {};
    }
    struct stat info
    {};
    if (::fstatat(parent->get(), parts->name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return {};
        }
        throw FileError(shown, systemReason(errno));
    }
    QStringList left;
    if (const std::optional<QString> reason = removeTreeAllowed(parent->get(), parts->name, left)) {
        throw FileError(shown, *reason);
    }
    for (QString &path : left) {
        path = parent->pathOf(path);
    }
    return left;
}

QList<QByteArray> FolderDescriptor::entryNames() const
{
    const Listing listing = listingOf(get());
    if (!listing) {
        throw FileError(m_path, systemReason(errno));
    }
    QList<QByteArray> names;
    // readdir returns null both at the end and on failure. Clearing errno before each call tells
    // the two apart.
    errno = 0;
    while (const dirent *item = ::readdir(listing.get())) {
        const QByteArray name(item->d_name);
        if (name != "." && name != "..") {
            names.append(name);
        }
        errno = 0;
    }
    if (errno != 0) {
        throw FileError(m_path, systemReason(errno));
    }
    return names;
}

// Any reason that visitTree returns is thrown with this folder's path.
void FolderDescriptor::walk(
    const std::function<bool(int folder, const char *name, const struct stat &status)> &visit) const
{
    if (const std::optional<QString> reason = visitTree(get(), visit)) {
        throw FileError(m_path, *reason);
    }
}

// Sums st_blocks times 512 for files that are the owner's own or root's own images. A file with 8
// blocks adds 4096 bytes. Blocks actually allocated are counted, not the file's length. Names
// starting with '.' count nothing and get false from the visit.
quint64 FolderDescriptor::allocatedSize() const
{
    quint64 total = 0;
    walk([this, &total](int, const char *name, const struct stat &info) {
        if (name[0] == '.') {
            return false;
        }
        // A link the owner made to another's file would tell them its size.
        if (isOwnersOwn(info) || core::isOwnImage(info)) {
            total += static_cast<quint64>(info.st_blocks) * 512U;
        }
        return true;
    });
    return total;
}

} // namespace tavolen::core
