// The bytes a peer sends on the service's socket: frames, read one after another as the service
// reads them, each decoded as a request.

#include "protocol/RuntimeServiceFraming.h"
#include "protocol/TavolenRuntimeServiceCoding.h"

#include "FuzzSupport.h"

#include <QCoreApplication>
#include <QLocalSocket>

#include <qcoro/qcorotask.h>

#include <cerrno>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

using namespace tavolen;

namespace {

// Larger inputs would not fit into the socket's buffer at once.
constexpr std::size_t maximumInput = 64 * 1024;

// The next message, or nothing once the connection closed or a length was refused.
QCoro::Task<std::optional<QByteArray>> nextMessage(QLocalSocket *socket)
{
    try {
        co_return co_await protocol::readRuntimeServiceMessage(socket);
    } catch (const protocol::RuntimeServiceConnectionError &) {
        co_return std::nullopt;
    } catch (...) {
        fuzz::failure("reading a message threw something other than a connection error");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    new QCoreApplication(*argc, *argv); // lives as long as the process
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size > maximumInput) {
        return 0;
    }
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        fuzz::failure("no socket pair");
    }
    std::size_t written = 0;
    while (written < size) {
        const ssize_t count = ::write(ends[1], data + written, size - written);
        if (count < 0 && errno != EINTR) {
            fuzz::failure("the socket took less than the input");
        }
        written += count > 0 ? std::size_t(count) : 0;
    }
    ::close(ends[1]);

    QLocalSocket socket;
    if (!socket.setSocketDescriptor(ends[0])) {
        fuzz::failure("the socket pair cannot be used");
    }
    for (;;) {
        const std::optional<QByteArray> message = QCoro::waitFor(nextMessage(&socket));
        if (!message) {
            break;
        }
        try {
            (void)protocol::decodeRequest(*message);
        } catch (const core::Error &) {
        }
    }
    return 0;
}
