#include "service/RuntimeServiceSocket.h"

#include "core/Error.h"
#include "core/FileDescriptor.h"
#include "core/Files.h"
#include "core/FolderDescriptor.h"
#include "protocol/RuntimeServiceAddress.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QScopeGuard>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavolen::service {

namespace {

constexpr int firstPassedDescriptor = 3;

RuntimeServiceSocketError socketError(const QString &path, const QString &what, int error)
{
    return RuntimeServiceSocketError(
        QStringLiteral("Tavolen Runtime Service cannot listen on %1: %2 (%3).")
            .arg(path, what, core::systemReason(error)));
}

bool makeNonBlocking(int descriptor)
{
    const int flags = ::fcntl(descriptor, F_GETFL);
    return flags >= 0 && ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == 0
           && ::fcntl(descriptor, F_SETFD, FD_CLOEXEC) == 0;
}

// The address of `name` inside the folder open as `folder`: through /proc, so that binding and
// connecting reach the folder that was checked, whatever its path names by then.
sockaddr_un addressIn(const QString &path, int folder, const QByteArray &name)
{
    const QByteArray encoded = "/proc/self/fd/" + QByteArray::number(folder) + '/' + name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.isEmpty() || encoded.size() >= qsizetype(sizeof address.sun_path)) {
        throw socketError(path, QStringLiteral("the path is empty or too long"), ENAMETOOLONG);
    }
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    return address;
}

bool someoneListens(const sockaddr_un &address)
{
    const core::FileDescriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API's own cast
    return probe.get() >= 0
           && ::connect(probe.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address)
                  == 0;
}

// Opens the socket's folder, never through a link in its last part. A missing folder is made for
// `owner` with mode 0700 (as root gives every folder: made and given in a folder of its own, then
// moved to the name), except the system's socket folder, which only the socket units make.
// An existing one must belong to `owner` or to root, and one that others may write must be
// sticky.
core::FileDescriptor openFolder(const QString &path, uid_t owner, gid_t group)
{
    const QString folderPath = QFileInfo(path).absolutePath();
    const QByteArray folder = QFile::encodeName(folderPath);
    const bool systemFolder
        = folderPath == QLatin1String(protocol::systemRuntimeServiceSocketFolder);
    int error = 0;
    const auto openExisting = [&folder, &error] {
        core::FileDescriptor found(
            ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        error = found.valid() ? 0 : errno;
        return found;
    };
    core::FileDescriptor opened = openExisting();
    if (error == ENOENT && !systemFolder) {
        std::optional<core::FolderDescriptor> made;
        try {
            const QFileInfo place(folderPath);
            made = core::FolderDescriptor::open(
                       place.absolutePath(), std::nullopt, core::FolderDescriptor::Links::Follow)
                       .makeNewFolderFor(place.fileName(), 0700, owner, group);
        } catch (const core::FileError &failure) {
            throw RuntimeServiceSocketError(
                QStringLiteral("Tavolen Runtime Service cannot listen on %1: its folder cannot "
                               "be made: %2")
                    .arg(path, failure.description()));
        }
        if (made) {
            core::FileDescriptor given(::fcntl(made->get(), F_DUPFD_CLOEXEC, 0));
            if (given.get() < 0) {
                throw socketError(path, QStringLiteral("its folder cannot be opened"), errno);
            }
            return given;
        }
        // Made by someone else meanwhile: checked as any existing folder.
        opened = openExisting();
    }
    if (!opened.valid()) {
        if (error == ENOENT && systemFolder) {
            throw socketError(path,
                              QStringLiteral("its folder is made only by the system's socket "
                                             "units; without them, pass --socket PATH"),
                              error);
        }
        throw socketError(path, QStringLiteral("its folder cannot be opened"), error);
    }
    struct stat status
    {};
    if (::fstat(opened.get(), &status) != 0) {
        throw socketError(path, QStringLiteral("its folder cannot be read"), errno);
    }
    // A folder that another user made, or may write without the sticky bit, would let them
    // swap the socket.
    const bool othersMayWrite = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!S_ISDIR(status.st_mode) || (status.st_uid != owner && status.st_uid != 0)
        || (othersMayWrite && (status.st_mode & S_ISVTX) == 0)) {
        throw socketError(path, QStringLiteral("its folder belongs to another user"), EPERM);
    }
    return opened;
}

} // namespace

std::optional<core::FileDescriptor> takeSystemdListeningSocket()
{
    const QByteArray pid = qgetenv("LISTEN_PID");
    const QByteArray count = qgetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    bool pidValid = false;
    bool countValid = false;
    if (pid.toLongLong(&pidValid) != ::getpid() || !pidValid || count.toInt(&countValid) < 1
        || !countValid) {
        return std::nullopt;
    }
    struct stat status
    {};
    if (::fstat(firstPassedDescriptor, &status) != 0 || !S_ISSOCK(status.st_mode)
        || !makeNonBlocking(firstPassedDescriptor)) {
        return std::nullopt;
    }
    return core::FileDescriptor(firstPassedDescriptor);
}

core::FileDescriptor listenOnRuntimeServiceSocket(const QString &path, uid_t owner, gid_t group)
{
    const QByteArray name = QFile::encodeName(QFileInfo(path).fileName());
    const core::FileDescriptor folder = openFolder(path, owner, group);
    const sockaddr_un address = addressIn(path, folder.get(), name);

    struct stat existing
    {};
    if (::fstatat(folder.get(), name.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            throw socketError(path, QStringLiteral("another file is in its place"), EEXIST);
        }
        if (someoneListens(address)) {
            throw socketError(path, QStringLiteral("another service listens there"), EADDRINUSE);
        }
        ::unlinkat(folder.get(), name.constData(), 0);
    }

    // The socket is made, and given its owner by name, in a folder of root's own inside the
    // checked one, where nobody else can put anything at its name; only then is it moved into
    // place. A change of owner by name where the user can swap the entry would give them
    // whatever they swapped in.
    const core::FolderDescriptor checked = core::FolderDescriptor::open(
        core::descriptorPath(folder.get()), std::nullopt, core::FolderDescriptor::Links::Follow);
    const QByteArray stagingName
        = '.' + name + '.'
          + QByteArray::number(QRandomGenerator::global()->generate(), 16).rightJustified(8, '0');
    std::optional<core::FolderDescriptor> staging;
    try {
        staging = checked.makeNewFolder(QFile::decodeName(stagingName), 0700, false);
    } catch (const core::FileError &error) {
        throw socketError(path, error.description(), EEXIST);
    }
    if (!staging) {
        throw socketError(path, QStringLiteral("a folder beside it is in the way"), EEXIST);
    }
    bool placed = false;
    const auto cleanUp = qScopeGuard([&] {
        if (!placed) {
            ::unlinkat(staging->get(), name.constData(), 0);
        }
        // Only an empty folder goes; the owner may have moved it, which does no harm.
        ::unlinkat(folder.get(), stagingName.constData(), AT_REMOVEDIR);
    });
    const sockaddr_un stagingAddress = addressIn(path, staging->get(), name);

    core::FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0) {
        throw socketError(path, QStringLiteral("no socket"), errno);
    }
    // The mode of the socket's own inode is the file's mode when bind makes it: 0600 from the
    // moment it appears, set on the descriptor and never through the path.
    if (::fchmod(socket.get(), 0600) != 0) {
        throw socketError(path, QStringLiteral("the socket cannot be prepared"), errno);
    }
    if (::bind(socket.get(),
               // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API's own
               reinterpret_cast<const sockaddr *>(&stagingAddress),
               sizeof stagingAddress)
        != 0) {
        throw socketError(path, QStringLiteral("bind failed"), errno);
    }
    if (::fchownat(staging->get(), name.constData(), owner, group, AT_SYMLINK_NOFOLLOW) != 0) {
        throw socketError(path, QStringLiteral("the socket cannot be given to its user"), errno);
    }
    if (::listen(socket.get(), SOMAXCONN) != 0) {
        throw socketError(path, QStringLiteral("the socket cannot be prepared"), errno);
    }
    // Never over something put at the name meanwhile.
    if (::renameat2(
            staging->get(), name.constData(), folder.get(), name.constData(), RENAME_NOREPLACE)
        != 0) {
        const int error = errno;
        throw socketError(path,
                          error == EEXIST ? QStringLiteral("another file is in its place")
                                          : QStringLiteral("the socket cannot be put in place"),
                          error);
    }
    placed = true;
    return socket;
}

} // namespace tavolen::service
