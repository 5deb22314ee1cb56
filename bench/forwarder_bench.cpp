// Relay throughput over loopback: the LAN forwarder against socat (its default settings) and a
// direct connection, in both directions, in one run. Prints MB/s and the forwarder/socat ratio.
// Usage: tavolen_forwarder_bench [MiB per transfer, default 512] [runs, default 3]

#include "runtime/TavolenLANTCPForwarder.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QProcess>
#include <QUuid>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using tavolen::runtime::TavolenLANTCPForwarder;

// 256 KiB. It sizes every client and sink buffer, and so the largest chunk one send or recv call
// is given.
constexpr size_t ioSize = size_t{256} * 1024;

// Port 0 lets the kernel pick any free port on bind.
sockaddr_in loopback(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// 30-second receive and send timeouts make a stalled relay fail the call instead of hanging the
// benchmark.
void limitWaits(int fd)
{
    const timeval limit{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Loops because send may write fewer bytes than asked. MSG_NOSIGNAL makes writing to a closed peer
// return an error instead of raising SIGPIPE. Returns false on any error or on a zero return.
bool sendAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

// Returns false if the peer closes (recv returns 0) or the call errors or times out before size
// bytes arrive.
bool receiveAll(int fd, char *data, size_t size)
{
    while (size > 0) {
        const ssize_t received = ::recv(fd, data, size, 0);
        if (received <= 0) {
            return false;
        }
        data += received;
        size -= static_cast<size_t>(received);
    }
    return true;
}

// Reads to the end of the stream; returns the byte count.
quint64 drain(int fd, std::vector<char> &buffer)
{
    // Stops on an orderly close and on an error or timeout alike, returning the count so far.
    // Callers therefore compare the result with the expected total.
    quint64 total = 0;
    for (;;) {
        const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (received <= 0) {
            return total;
        }
        total += static_cast<quint64>(received);
    }
}

// Sends the same buffer repeatedly and shortens the last chunk. For example, 600 KiB goes out as
// 256, 256 and 88 KiB. Returns the bytes sent, which is less than total if a send failed.
quint64 pour(int fd, const std::vector<char> &buffer, quint64 total)
{
    quint64 sent = 0;
    while (sent < total) {
        const size_t chunk = static_cast<size_t>(std::min<quint64>(buffer.size(), total - sent));
        if (!sendAll(fd, buffer.data(), chunk)) {
            break;
        }
        sent += chunk;
    }
    return sent;
}

// The far end. A connection starts with 'U' (the sink drains to the end and answers with the
// byte count) or 'D' and a count (the sink sends that many bytes and closes).
class Sink
{
public:
    // Listens on a kernel-chosen loopback port and serves from its own thread; a bind or listen
    // failure exits the program.
    Sink()
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        const sockaddr_in address = loopback(0);
        if (::bind(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0
            || ::listen(m_fd, 16) != 0) {
            std::perror("sink");
            std::exit(1);
        }
        m_thread = std::thread([this] { serve(); });
    }
    // Shutting down the listening socket makes the blocked accept4 fail, so serve returns and join
    // can complete.
    ~Sink()
    {
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }
    // The serving thread captures this, so the object is neither copied nor moved.
    Sink(const Sink &) = delete;
    Sink &operator=(const Sink &) = delete;
    Sink(Sink &&) = delete;
    Sink &operator=(Sink &&) = delete;

    // Reads the kernel-chosen port back from the bound socket.
    [[nodiscard]] quint16 port() const
    {
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        getsockname(m_fd, reinterpret_cast<sockaddr *>(&bound), &length);
        return ntohs(bound.sin_port);
    }

private:
    // Serves one connection at a time, so transfers through the sink have to be sequential. The
    // first byte picks the mode. A failed read, or a mode other than 'U' or 'D', just closes the
    // connection.
    void serve() const
    {
        std::vector<char> buffer(ioSize, 'x');
        for (;;) {
            const int peer = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) {
                return;
            }
            limitWaits(peer);
            char mode = 0;
            // If the first read fails, mode stays 0 and matches neither branch.
            if (receiveAll(peer, &mode, 1) && mode == 'U') {
                const quint64 total = drain(peer, buffer);
                // The count travels as eight raw bytes in host byte order. Both ends run in this
                // process, so they agree on the layout.
                sendAll(peer, reinterpret_cast<const char *>(&total), sizeof total);
            } else if (mode == 'D') {
                quint64 total = 0;
                if (receiveAll(peer, reinterpret_cast<char *>(&total), sizeof total)) {
                    pour(peer, buffer, total);
                }
            }
            ::close(peer);
        }
    }

    int m_fd;
    std::thread m_thread;
};

// Returns a connected socket with the 30-second limits, or -1 if the connection fails.
int connectTo(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    limitWaits(fd);
    const sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One transfer of `total` bytes through `port`; MB/s (10^6 bytes), or nothing on a failure.
std::optional<double> transfer(quint16 port, bool upload, quint64 total)
{
    std::vector<char> buffer(ioSize, 'y');
    // The clock starts before connecting, so connection setup (and, through socat, socat's accept
    // and its own connect) counts toward the rate.
    const Clock::time_point begin = Clock::now();
    const int fd = connectTo(port);
    if (fd < 0) {
        return std::nullopt;
    }
    bool complete = false;
    if (upload) {
        const char mode = 'U';
        quint64 counted = 0;
        // Upload sends the mode byte and then the data. It then half-closes so the sink's drain
        // sees the end of the stream, and the count the sink sends back must equal total, which
        // shows every byte crossed the relay.
        complete = sendAll(fd, &mode, 1) && pour(fd, buffer, total) == total
                   && ::shutdown(fd, SHUT_WR) == 0
                   && receiveAll(fd, reinterpret_cast<char *>(&counted), sizeof counted)
                   && counted == total;
    } else {
        // Download sends the mode and the count; the sink sends that many bytes and closes, and
        // drain must count exactly total.
        const char mode = 'D';
        complete = sendAll(fd, &mode, 1)
                   && sendAll(fd, reinterpret_cast<const char *>(&total), sizeof total)
                   && drain(fd, buffer) == total;
    }
    ::close(fd);
    // Taken after close, so closing the socket is part of the time.
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    if (!complete) {
        return std::nullopt;
    }
    // Decimal megabytes. For example, 536 870 912 bytes (512 MiB) in 0.5 s gives about 1073.7
    // MB/s.
    return static_cast<double>(total) / 1e6 / seconds;
}

// Binds to port 0 to learn a free port, then closes the socket so socat can take it. Returns 0 if
// bind fails.
quint16 freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(0);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return 0;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length);
    ::close(fd);
    return ntohs(bound.sin_port);
}

// socat for exactly one connection; waits until it listens.
std::optional<quint16> startSocat(QProcess &socat, quint16 sinkPort)
{
    const quint16 port = freePort();
    if (port == 0) {
        return std::nullopt;
    }
    // socat's -d -d diagnostics go to standard error, which is read below to learn when it
    // listens.
    socat.setProcessChannelMode(QProcess::SeparateChannels);
    socat.setReadChannel(QProcess::StandardError);
    // Without fork, a socat TCP-LISTEN serves a single connection, which is why every run starts
    // its own socat.
    socat.start(QStringLiteral("socat"),
                {QStringLiteral("-d"),
                 QStringLiteral("-d"),
                 QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr").arg(port),
                 QStringLiteral("TCP:127.0.0.1:%1").arg(sinkPort)});
    if (!socat.waitForStarted(5000)) {
        return std::nullopt;
    }
    QByteArray log;
    // Polls standard error in 100 ms steps for up to 5 seconds. If the "listening on" notice never
    // shows, the result is nullopt.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
    while (!log.contains("listening on") && Clock::now() < deadline) {
        if (socat.waitForReadyRead(100)) {
            log += socat.readAllStandardError();
        }
    }
    return log.contains("listening on") ? std::optional<quint16>(port) : std::nullopt;
}

// Takes its argument by value. An even count gives the upper middle value, e.g. {1, 2, 3, 4} gives
// 3. An empty vector gives 0, so a direction in which every run failed prints zeros.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    const QCoreApplication application(argc, argv);
    // Clamped to 1 through 4096 MiB. A non-numeric argument parses as 0 and becomes 1.
    const quint64 mebibytes
        = argc > 1 ? std::clamp(std::strtoull(argv[1], nullptr, 10), 1ULL, 4096ULL) : 512;
    // A non-numeric argument gives 0 from toInt, which clamps to 1 run.
    const int runs = argc > 2 ? std::clamp(QByteArray(argv[2]).toInt(), 1, 10) : 3;
    // At most 4096 MiB, i.e. 2^32 bytes, which fits easily in quint64.
    const quint64 total = mebibytes * 1024 * 1024;

    const Sink sink;
    TavolenLANTCPForwarder forwarder(QHostAddress::LocalHost, sink.port());
    const QUuid project = QUuid::createUuid();
    forwarder.start(project, 0, QStringLiteral("127.0.0.1"));
    // Falls back to 0 when no listening port is reported, and the forwarder's transfers then
    // report as failed.
    const quint16 forwarderPort = forwarder.listeningPort(project).value_or(0);

    std::printf("Relay throughput over loopback, %llu MiB per transfer, median of %d runs\n",
                static_cast<unsigned long long>(mebibytes),
                runs);
    std::printf("%-10s %12s %12s %12s %10s\n",
                "direction",
                "direct MB/s",
                "ours MB/s",
                "socat MB/s",
                "ours/socat");
    bool failed = false;
    // Upload first, then download; each direction prints its own row of medians.
    for (const bool upload : {true, false}) {
        std::vector<double> direct;
        std::vector<double> ours;
        std::vector<double> viaSocat;
        for (int run = 0; run < runs; ++run) {
            // Interleaved, so a slow moment of the machine hurts all three alike.
            const std::optional<double> directRate = transfer(sink.port(), upload, total);
            const std::optional<double> ourRate = transfer(forwarderPort, upload, total);
            QProcess socat;
            const std::optional<quint16> socatPort = startSocat(socat, sink.port());
            const std::optional<double> socatRate
                = socatPort ? transfer(*socatPort, upload, total) : std::nullopt;
            // Killed even after a successful transfer, with the wait capped at 5 seconds.
            socat.kill();
            socat.waitForFinished(5000);
            // A run with any failure is dropped whole. The three vectors stay the same length, so
            // the medians compare the same runs.
            if (!directRate || !ourRate || !socatRate) {
                std::fprintf(stderr,
                             "run %d (%s) failed: direct %s, ours %s, socat %s\n",
                             run,
                             upload ? "upload" : "download",
                             directRate ? "ok" : "failed",
                             ourRate ? "ok" : "failed",
                             socatRate ? "ok" : "failed");
                failed = true;
                continue;
            }
            direct.push_back(*directRate);
            ours.push_back(*ourRate);
            viaSocat.push_back(*socatRate);
        }
        const double socatMedian = median(viaSocat);
        std::printf("%-10s %12.0f %12.0f %12.0f %10.2f\n",
                    upload ? "upload" : "download",
                    median(direct),
                    median(ours),
                    socatMedian,
                    socatMedian > 0 ? median(ours) / socatMedian : 0.0);
    }
    forwarder.stop(project);
    // Returns 1 if any run failed, even though the rows of medians were printed.
    return failed ? 1 : 0;
}
