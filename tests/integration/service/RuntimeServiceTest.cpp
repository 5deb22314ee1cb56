#include "core/Error.h"

#include "RuntimeServiceFixture.h"
#include "support/CaseName.h"
#include "support/PrintTo.h"

#include <QDateTime>
#include <QFile>
#include <QUuid>

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavolen::testing {

namespace {

using protocol::TavolenRuntimeServiceRequest;
using protocol::TavolenRuntimeServiceResponse;
using Request = TavolenRuntimeServiceRequest;
using Response = TavolenRuntimeServiceResponse;

core::Project unknownProject()
{
    core::Project project;
    project.id = QUuid::createUuid();
    project.name = QStringLiteral("Nowhere");
    project.directoryURL = QUrl::fromLocalFile(QStringLiteral("/tmp/nowhere"));
    project.localDomain = QStringLiteral("nowhere.test");
    project.environmentID = QStringLiteral("apache-php-8.4");
    project.createdAt = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    return project;
}

// What the service must answer to bytes that are no request: the decoder's own text.
Response decodingFailure(const QByteArray &bytes)
{
    try {
        (void)protocol::decodeRequest(bytes);
    } catch (const core::Error &error) {
        return Response{Response::Failure{error.description()}};
    }
    ADD_FAILURE() << "decodes: " << bytes.toStdString();
    return Response{Response::Completed{}};
}

struct ExchangeCase
{
    std::string name;
    QByteArray message;
    Response expected;
};

class RuntimeServiceExchangeTest : public ::testing::TestWithParam<ExchangeCase>
{};

TEST_P(RuntimeServiceExchangeTest, AnswersOneRequestPerConnection)
{
    RuntimeServiceProcess service({QStringLiteral("--application-folder"), testProgramFolder()});
    const QByteArray reply = runSync(exchange(service.socketPath(), GetParam().message));
    EXPECT_EQ(protocol::decodeResponse(reply), GetParam().expected) << reply.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    RuntimeService,
    RuntimeServiceExchangeTest,
    ::testing::Values(
        ExchangeCase{"Ping", R"({"ping":{"clientVersion":3}})", Response{Response::Ready{3}}},
        ExchangeCase{"WrongVersion",
                     R"({"ping":{"clientVersion":2}})",
                     Response{Response::Failure{
                         QStringLiteral("Runtime service protocol version mismatch.")}}},
        ExchangeCase{"Garbage", "\xff{ not json", decodingFailure("\xff{ not json")},
        ExchangeCase{"NoCase",
                     R"({"Ping":{"clientVersion":3}})",
                     decodingFailure(R"({"Ping":{"clientVersion":3}})")},
        ExchangeCase{"StateOfAnUnknownProject",
                     protocol::encode(Request{Request::State{unknownProject()}}),
                     Response{Response::State{core::ProjectState::stopped()}}}),
    CaseName());

TEST(RuntimeService, KeepsServingAfterAConnectionLeavesWithoutAWholeMessage)
{
    RuntimeServiceProcess service({QStringLiteral("--application-folder"), testProgramFolder()});
    {
        QLocalSocket leaving;
        leaving.connectToServer(service.socketPath());
        ASSERT_TRUE(leaving.waitForConnected(5000));
        leaving.write(QByteArray("\x00\x00\x01", 3));
        leaving.waitForBytesWritten(5000);
    }
    EXPECT_EQ(send(service.socketPath(), Request{Request::Ping{3}}), Response{Response::Ready{3}});
}

TEST(RuntimeService, RefusesAProgramOfAnotherInstallationBeforeReadingIt)
{
    // This test program lies neither beside the service nor in the application folder.
    RuntimeServiceProcess service(
        {QStringLiteral("--application-folder"), QStringLiteral("/nonexistent")});
    EXPECT_THROW(
        (void)runSync(exchange(service.socketPath(), protocol::encode(Request{Request::Ping{3}}))),
        protocol::RuntimeServiceConnectionError);
}

TEST(RuntimeService, ServesTheSocketSystemdPasses)
{
    const TemporaryFolder folder;
    const QString path = folder.filePath(QStringLiteral("passed.sock"));
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API's own cast
    ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening, 8), 0);

    // As systemd does: the socket as descriptor 3 and LISTEN_PID naming the program's process.
    QProcess process;
    process.setProgram(QStringLiteral("/bin/sh"));
    process.setArguments(
        {QStringLiteral("-c"),
         QStringLiteral("export LISTEN_PID=$$ LISTEN_FDS=1; exec \"$0\" --socket \"$1\" "
                        "--runtime-directory \"$2\" --application-folder \"$3\""),
         QStringLiteral(TAVOLEN_SERVICE_PROGRAM),
         folder.filePath(QStringLiteral("unused.sock")),
         folder.filePath(QStringLiteral("runtime")),
         testProgramFolder()});
    process.setChildProcessModifier([listening] {
        if (listening == 3) {
            ::fcntl(3, F_SETFD, 0);
        } else {
            ::dup2(listening, 3);
        }
    });
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start();
    ASSERT_TRUE(process.waitForStarted());

    EXPECT_EQ(send(path, Request{Request::Ping{3}}), Response{Response::Ready{3}});
    EXPECT_FALSE(QFileInfo::exists(folder.filePath(QStringLiteral("unused.sock"))))
        << "with a passed socket the service binds none of its own";

    process.terminate();
    process.waitForFinished(5000);
    ::close(listening);
}

} // namespace

} // namespace tavolen::testing
