/*
 * Tests the length-prefixed framing used on runtime service connections: a frame is a four-byte
 * big-endian length followed by that many bytes, as the runtimeServiceFrame check for "ab" shows.
 * SocketPair puts a QLocalSocket on one end of a Unix socket pair and a raw descriptor on the
 * other, so a test can feed exact bytes, close mid-frame and see what reached the peer. Reads and
 * writes are coroutine tasks: runSync drives them to completion, while the stop tests leave a read
 * pending and let recordRead note how it ended and on which thread. The cases cover whole and
 * partial frames, size limits and cancellation through a stop_token.
 */
#include "protocol/RuntimeServiceFraming.h"

#include "support/CaseName.h"
#include "support/Polling.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"

#include <QLocalSocket>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tavolen::protocol {

namespace {

using ErrorCase = RuntimeServiceConnectionError::Case;

// Two connected stream sockets: `reader` as a QLocalSocket, `peer` as a raw descriptor that the
// test writes to and closes.
class SocketPair
{
public:
    SocketPair()
    {
        int fds[2] = {-1, -1};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // The QLocalSocket takes over fds[0], so only the peer descriptor is closed by this class.
        EXPECT_TRUE(reader.setSocketDescriptor(fds[0]));
        m_peer = fds[1];
    }
    ~SocketPair() { closePeer(); }
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;

    [[nodiscard]] int peer() const { return m_peer; }

    void writePeer(const QByteArray &bytes) const
    {
        // A short write would leave the reader waiting for bytes that never come, so the whole
        // buffer must go out in this one call.
        ASSERT_EQ(::write(m_peer, bytes.constData(), size_t(bytes.size())), bytes.size());
    }
    void closePeer()
    {
        // closePeer can run twice, once explicitly and again in the destructor; after the first
        // call the descriptor is -1, so the second call does nothing.
        if (m_peer >= 0) {
            ::close(m_peer);
            m_peer = -1;
        }
    }

    QLocalSocket reader;

private:
    int m_peer = -1;
};

// The explicit size keeps embedded zero bytes; built from the pointer alone, the array would stop
// at the first zero.
QByteArray bytes(const char *text, qsizetype size)
{
    return QByteArray(text, size);
}

struct ReadCase
{
    std::string name;
    QByteArray sent; // raw bytes from the peer
    bool closeAfter; // the peer closes after sending them
    std::optional<QByteArray> message;
    std::optional<ErrorCase> error;
};

class FrameReads : public ::testing::TestWithParam<ReadCase>
{};

TEST_P(FrameReads, ReadOneFrameOrFail)
{
    const ReadCase &read = GetParam();
    SocketPair pair;
    pair.writePeer(read.sent);
    if (read.closeAfter) {
        pair.closePeer();
    }
    // A case expects either a message or an error; when it expects an error, any successful read
    // is reported as a failure.
    if (read.message) {
        EXPECT_EQ(testing::runSync(readRuntimeServiceMessage(&pair.reader)), *read.message);
        return;
    }
    try {
        (void)testing::runSync(readRuntimeServiceMessage(&pair.reader));
        ADD_FAILURE() << "a frame was read";
    } catch (const RuntimeServiceConnectionError &error) {
        EXPECT_EQ(error.kind(), *read.error) << error.description().toStdString();
    }
}

// The first frame declares 5 bytes, so only hello is returned and the two trailing bytes stay
// unread. A zero length gives an empty message, and closing after a complete frame still delivers
// it. Both oversized lengths are refused before any body is read. \12 is octal for 10, so
// ClosedInTheBody sends only 3 of 10 promised bytes and ends with ConnectionClosed, as does
// closing before or inside the length.
INSTANTIATE_TEST_SUITE_P(
    Framing,
    FrameReads,
    ::testing::Values(
        ReadCase{"WholeFrame", bytes("\0\0\0\5hello\0\0", 11), false, QByteArray("hello"), {}},
        ReadCase{"ZeroLength", bytes("\0\0\0\0", 4), false, QByteArray(), {}},
        ReadCase{"WholeFrameThenClosed", bytes("\0\0\0\2ok", 6), true, QByteArray("ok"), {}},
        ReadCase{"OversizedLength", bytes("\1\0\0\1", 4), false, {}, ErrorCase::MessageTooLarge},
        ReadCase{
            "LargestLength", bytes("\xff\xff\xff\xff", 4), false, {}, ErrorCase::MessageTooLarge},
        ReadCase{"ClosedBeforeAnything", QByteArray(), true, {}, ErrorCase::ConnectionClosed},
        ReadCase{"ClosedInTheLength", bytes("\0\0", 2), true, {}, ErrorCase::ConnectionClosed},
        ReadCase{
            "ClosedInTheBody", bytes("\0\0\0\12abc", 7), true, {}, ErrorCase::ConnectionClosed}),
    testing::CaseName());

TEST(RuntimeServiceFraming, FramesRoundTripOneAfterTheOther)
{
    int fds[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    QLocalSocket writer;
    QLocalSocket reader;
    ASSERT_TRUE(writer.setSocketDescriptor(fds[0]));
    // Both ends are QLocalSockets here, so the write path is exercised as well as the read path.
    ASSERT_TRUE(reader.setSocketDescriptor(fds[1]));

    // Far larger than a socket buffer, so both sides go round their loops.
    QByteArray large(qsizetype(8) * 1024 * 1024, 'x');
    // A zero byte in the middle checks that the body is handled as raw bytes and not as a C
    // string.
    large[12345] = '\0';
    // The write task is created first and awaited only after the read completes, so the writing
    // and the reading must make progress together while the read runs.
    auto writing = writeRuntimeServiceMessage(&writer, large);
    EXPECT_EQ(testing::runSync(readRuntimeServiceMessage(&reader)), large);
    testing::runSync(std::move(writing));

    // Two frames written back to back are read back as separate messages in order, the empty one
    // first.
    testing::runSync(writeRuntimeServiceMessage(&writer, QByteArray()));
    testing::runSync(writeRuntimeServiceMessage(&writer, QByteArray("{}")));
    EXPECT_EQ(testing::runSync(readRuntimeServiceMessage(&reader)), QByteArray());
    EXPECT_EQ(testing::runSync(readRuntimeServiceMessage(&reader)), QByteArray("{}"));
}

TEST(RuntimeServiceFraming, WritingRefusesAnOversizedMessageAndAClosedConnection)
{
    SocketPair pair;
    // The frame for "ab" is its length, 2, in four bytes, followed by the two bytes themselves.
    EXPECT_EQ(runtimeServiceFrame(QByteArray("ab")), bytes("\0\0\0\2ab", 6));
    try {
        // One byte over maximumMessageSize is refused with MessageTooLarge.
        testing::runSync(
            writeRuntimeServiceMessage(&pair.reader, QByteArray(maximumMessageSize + 1, 'x')));
        ADD_FAILURE() << "an oversized message was written";
    } catch (const RuntimeServiceConnectionError &error) {
        EXPECT_EQ(error.kind(), ErrorCase::MessageTooLarge);
    }
    // After abort, a write to the closed socket throws instead of queuing bytes.
    pair.reader.abort();
    EXPECT_THROW(testing::runSync(writeRuntimeServiceMessage(&pair.reader, QByteArray("x"))),
                 RuntimeServiceConnectionError);

    char byte = 0;
    // A read result of 0 means end of file: no bytes from either refused write reached the peer
    // before the socket closed.
    EXPECT_EQ(::read(pair.peer(), &byte, 1), 0) << "nothing reached the peer";
}

// How a read that nobody else awaits ended, if it did, and on which thread.
struct ReadEnding
{
    bool ended = false;
    std::optional<ErrorCase> error;
    QThread *thread = nullptr;
};

QCoro::Task<void> recordRead(QCoro::Task<QByteArray> reading, std::shared_ptr<ReadEnding> ending)
{
    try {
        (void)co_await std::move(reading);
    } catch (const RuntimeServiceConnectionError &error) {
        ending->error = error.kind();
    }
    // Records the thread the read finished on, so the test can check whether it ended on the
    // socket's thread.
    ending->thread = QThread::currentThread();
    ending->ended = true;
}

struct StopCase
{
    std::string name;
    std::function<void(std::stop_source &)> stop;
    bool endsAtOnce; // without the event loop
};

class StoppedReads : public ::testing::TestWithParam<StopCase>
{};

// A read waiting in the middle of a frame: a stop on the socket's thread ends it even when no
// event loop runs any more (as when the application ends); one from elsewhere ends it on the
// socket's thread, never on the stopping one.
TEST_P(StoppedReads, AStopEndsTheWaitWithConnectionClosed)
{
    SocketPair pair;
    // Two bytes of a length leave the read waiting mid-frame, where only a stop or a close can end
    // it.
    pair.writePeer(bytes("\0\0", 2));
    std::stop_source stop;
    const auto ending = std::make_shared<ReadEnding>();
    // The returned task is dropped: the coroutine has already started and suspended in the read,
    // and from then on ending is its only trace.
    recordRead(readRuntimeServiceMessage(&pair.reader, maximumMessageSize, stop.get_token()),
               ending);
    ASSERT_FALSE(ending->ended);

    GetParam().stop(stop);
    // A stop requested on this thread ends the read inside request_stop itself; a stop from
    // another thread only takes effect once the event loop runs.
    EXPECT_EQ(ending->ended, GetParam().endsAtOnce);
    // runEventsUntil returns false if the ending never arrives, which fails the test instead of
    // hanging it.
    ASSERT_TRUE(testing::runEventsUntil([&ending] { return ending->ended; }));
    EXPECT_EQ(ending->error, ErrorCase::ConnectionClosed);
    EXPECT_EQ(ending->thread, QThread::currentThread());
}

INSTANTIATE_TEST_SUITE_P(
    Framing,
    StoppedReads,
    ::testing::Values(
        StopCase{"OnTheSocketsThread", [](std::stop_source &stop) { stop.request_stop(); }, true},
        StopCase{"FromAnotherThread",
                 [](std::stop_source &stop) {
                     std::thread other([&stop] { stop.request_stop(); });
                     other.join();
                 },
                 false}),
    testing::CaseName());

TEST(RuntimeServiceFraming, AStoppedCallFailsBeforeTouchingTheSocket)
{
    SocketPair pair;
    pair.writePeer(bytes("\0\0\0\2ok", 6));
    std::stop_source stop;
    // With the stop already requested, both calls must throw before they touch the socket.
    stop.request_stop();
    EXPECT_THROW((void)testing::runSync(
                     readRuntimeServiceMessage(&pair.reader, maximumMessageSize, stop.get_token())),
                 RuntimeServiceConnectionError);
    EXPECT_THROW(testing::runSync(
                     writeRuntimeServiceMessage(&pair.reader, QByteArray("x"), stop.get_token())),
                 RuntimeServiceConnectionError);
    // The peer's frame is still readable afterwards, which shows the stopped read consumed none of
    // its bytes.
    EXPECT_EQ(testing::runSync(readRuntimeServiceMessage(&pair.reader)), QByteArray("ok"))
        << "the frame is still there";
    pair.closePeer();
}

} // namespace

} // namespace tavolen::protocol
