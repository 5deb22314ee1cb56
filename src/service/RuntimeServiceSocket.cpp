#include "service/RuntimeServiceSocket.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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
            .arg(path, what, QString::fromLocal8Bit(std::strerror(error))));
}

bool makeNonBlocking(int descriptor)
{
    const int flags = ::fcntl(descriptor, F_GETFL);
    return flags >= 0 && ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == 0
           && ::fcntl(descriptor, F_SETFD, FD_CLOEXEC) == 0;
}

sockaddr_un addressOf(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (encoded.isEmpty() || encoded.size() >= qsizetype(sizeof address.sun_path)) {
        throw socketError(path, QStringLiteral("the path is empty or too long"), ENAMETOOLONG);
    }
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    return address;
}

bool someoneListens(const sockaddr_un &address)
{
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API's own cast
    const bool connected
        = ::connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(probe);
    return connected;
}

void prepareFolder(const QString &path, uid_t owner, gid_t group)
{
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    if (::mkdir(folder.constData(), 0700) == 0) {
        if (::chown(folder.constData(), owner, group) != 0) {
            throw socketError(
                path, QStringLiteral("its folder cannot be given to its user"), errno);
        }
        return;
    }
    if (errno != EEXIST) {
        throw socketError(path, QStringLiteral("its folder cannot be made"), errno);
    }
    // A folder that another user made (in /tmp, say) would let that user swap the socket.
    struct stat status
    {};
    if (::lstat(folder.constData(), &status) != 0 || !S_ISDIR(status.st_mode)
        || (status.st_uid != owner && status.st_uid != 0)) {
        throw socketError(path, QStringLiteral("its folder belongs to another user"), EPERM);
    }
}

} // namespace

std::optional<int> takeSystemdListeningSocket()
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
    return firstPassedDescriptor;
}

int listenOnRuntimeServiceSocket(const QString &path, uid_t owner, gid_t group)
{
    const sockaddr_un address = addressOf(path);
    prepareFolder(path, owner, group);

    struct stat existing
    {};
    if (::lstat(address.sun_path, &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            throw socketError(path, QStringLiteral("another file is in its place"), EEXIST);
        }
        if (someoneListens(address)) {
            throw socketError(path, QStringLiteral("another service listens there"), EADDRINUSE);
        }
        ::unlink(address.sun_path);
    }

    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0) {
        throw socketError(path, QStringLiteral("no socket"), errno);
    }
    // The socket file appears with mode 0600 already; nobody else can connect before chown.
    const mode_t previousMask = ::umask(0177);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API's own cast
    const int bound
        = ::bind(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    const int bindError = errno;
    ::umask(previousMask);
    if (bound != 0) {
        ::close(descriptor);
        throw socketError(path, QStringLiteral("bind failed"), bindError);
    }
    if (::lchown(address.sun_path, owner, group) != 0 || ::chmod(address.sun_path, 0600) != 0
        || ::listen(descriptor, SOMAXCONN) != 0) {
        const int error = errno;
        ::close(descriptor);
        ::unlink(address.sun_path);
        throw socketError(path, QStringLiteral("the socket cannot be prepared"), error);
    }
    return descriptor;
}

} // namespace tavolen::service
