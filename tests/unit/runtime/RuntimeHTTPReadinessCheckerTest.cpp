/*
 * Tests RuntimeHTTPReadinessChecker, which polls a host over HTTP until it answers in a way that
 * counts as ready; runSync runs each wait to completion. A loopback server scripts the answers and
 * records each request, so the tests check both the outcome and how many requests were sent. They
 * cover which statuses and bodies end the wait, that failed answers are retried, and that the
 * deadline and bad addresses give typed errors with set descriptions. They also check that a stop
 * token ends both the pause between tries and a request still waiting for its answer.
 */
#include "runtime/RuntimeHTTPReadinessChecker.h"

#include "runtime/Cancellation.h"

#include "support/LoopbackHttpServer.h"
#include "support/Polling.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <stop_token>
#include <thread>

namespace tavolen::runtime {

namespace {

using namespace std::chrono_literals;
using Response = testing::LoopbackHttpServer::Response;
using ErrorCase = RuntimeHTTPReadinessChecker::Error::Case;

QString hostOf(quint16 port)
{
    return QStringLiteral("127.0.0.1:%1").arg(port);
}

// Runs the wait and returns the case it failed with, or nothing when the server was ready.
std::optional<ErrorCase> wait(const RuntimeHTTPReadinessChecker &checker,
                              const QString &host,
                              std::optional<QString> responseContains = std::nullopt,
                              std::stop_token cancellation = {})
{
    // The Error case is the only failure turned into a value; a CancellationError or anything else
    // still reaches the test.
    try {
        testing::runSync(
            checker.waitUntilReady(host, std::move(responseContains), std::move(cancellation)));
        return std::nullopt;
    } catch (const RuntimeHTTPReadinessChecker::Error &error) {
        return error.errorCase();
    }
}

struct AnswerCase
{
    const char *name;
    // The last Response field, when true, drops the connection with no answer, as
    // closedWithoutAnswer and the polling test use it.
    Response response;
    // When set, a ready answer must also carry this text in its body.
    std::optional<QString> responseContains;
    bool ready;
};

void PrintTo(const AnswerCase &testCase, std::ostream *out)
{
    *out << testCase.name;
}

class ReadinessAnswers : public ::testing::TestWithParam<AnswerCase>
{};

} // namespace

// Every status from 200 to 499 means a server is there; nothing else does: after any other
// answer the wait asks again, and the second request ends it here.
TEST_P(ReadinessAnswers, ReadyOnlyOnAnAcceptableAnswer)
{
    const AnswerCase &answer = GetParam();
    testing::LoopbackHttpServer server;
    std::stop_source askedAgain;
    // The second request proves the first answer was not taken as ready; stopping then turns the
    // wait into a CancellationError instead of running to the generous deadline.
    server.route(QStringLiteral("/"), [&server, &askedAgain, &answer](const auto &) {
        if (server.requests().size() >= 2) {
            askedAgain.request_stop();
        }
        return answer.response;
    });
    const RuntimeHTTPReadinessChecker checker(testing::generousDeadline, 10ms);

    if (answer.ready) {
        EXPECT_EQ(
            wait(checker, hostOf(server.port()), answer.responseContains, askedAgain.get_token()),
            std::nullopt);
        // One request and no visit to /elsewhere: a 302 counts as ready and its Location is not
        // followed.
        EXPECT_EQ(server.requests().size(), 1);
        EXPECT_EQ(server.requestCount(QStringLiteral("/elsewhere")), 0);
    } else {
        EXPECT_THROW(testing::runSync(checker.waitUntilReady(
                         hostOf(server.port()), answer.responseContains, askedAgain.get_token())),
                     CancellationError)
            << "ready on that answer";
        // Two requests: the rejected first answer and the retry that cancelled the wait.
        EXPECT_EQ(server.requests().size(), 2);
    }
    EXPECT_EQ(server.requests().value(0).method, QByteArray("GET"));
}

// bodyNotUtf8 holds the wanted text as bytes, but a body that is not valid UTF-8 is still not
// ready.
INSTANTIATE_TEST_SUITE_P(
    Statuses,
    ReadinessAnswers,
    ::testing::Values(
        AnswerCase{"ok", {200, "hello", {}, false}, std::nullopt, true},
        AnswerCase{"redirectIsNotFollowed",
                   {302, {}, {{"Location", "/elsewhere"}}, false},
                   std::nullopt,
                   true},
        AnswerCase{"notFound", {404, {}, {}, false}, std::nullopt, true},
        AnswerCase{"unauthorized", {401, {}, {}, false}, std::nullopt, true},
        AnswerCase{"serverError", {500, {}, {}, false}, std::nullopt, false},
        AnswerCase{"unavailable", {503, {}, {}, false}, std::nullopt, false},
        AnswerCase{"closedWithoutAnswer", {200, {}, {}, true}, std::nullopt, false},
        AnswerCase{
            "bodyHasText", {200, "<p>It works</p>", {}, false}, QStringLiteral("works"), true},
        AnswerCase{
            "bodyLacksText", {200, "<p>Starting</p>", {}, false}, QStringLiteral("works"), false},
        AnswerCase{
            "bodyNotUtf8", {200, "works \xff\xfe", {}, false}, QStringLiteral("works"), false}),
    [](const ::testing::TestParamInfo<AnswerCase> &testCase) {
        return std::string(testCase.param.name);
    });

// A dropped connection and a 503 are both "not yet"; the first answer below 500 ends the wait.
TEST(RuntimeHTTPReadinessChecker, KeepsPollingUntilTheFirstAnswerBelow500)
{
    testing::LoopbackHttpServer server;
    int answered = 0;
    server.route(QStringLiteral("/"), [&answered](const auto &) {
        ++answered;
        switch (answered) {
        case 1:
            return Response{200, {}, {}, true};
        case 2:
            return Response{503, "starting", {}, false};
        default:
            return Response{200, {}, {}, false};
        }
    });
    const RuntimeHTTPReadinessChecker checker(testing::generousDeadline, 10ms);

    EXPECT_EQ(wait(checker, hostOf(server.port())), std::nullopt);
    // Three answers traced: the dropped connection and the 503 each lead to a retry, and the plain
    // 200 on the third ends the wait.
    EXPECT_EQ(answered, 3);
}

TEST(RuntimeHTTPReadinessChecker, GivesUpOnARefusedConnectionAtTheLimit)
{
    QTcpServer closed;
    // Port 0 picks a free port; closing it right away leaves a port where connections are refused.
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const QString host = hostOf(closed.serverPort());
    closed.close();
    // With 200 ms in all and 10 ms between tries, only the deadline can end the wait.
    const RuntimeHTTPReadinessChecker checker(200ms, 10ms);

    try {
        testing::runSync(checker.waitUntilReady(host, std::nullopt, {}));
        FAIL() << "the wait succeeded";
    } catch (const RuntimeHTTPReadinessChecker::Error &error) {
        EXPECT_EQ(error.errorCase(), ErrorCase::TimedOut);
        EXPECT_EQ(error.description(),
                  QStringLiteral("The web server at %1 did not become ready in time.").arg(host));
    }
}

TEST(RuntimeHTTPReadinessChecker, ZeroTimeoutSendsNothing)
{
    testing::LoopbackHttpServer server;
    const RuntimeHTTPReadinessChecker checker(0ms, 10ms);

    EXPECT_EQ(wait(checker, hostOf(server.port())), ErrorCase::TimedOut);
    // With no time at all, the check times out before any request is sent.
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST(RuntimeHTTPReadinessChecker, RejectsAHostThatFormsNoAddress)
{
    const RuntimeHTTPReadinessChecker checker(1s, 10ms);
    try {
        testing::runSync(checker.waitUntilReady(QStringLiteral("not a host"), std::nullopt, {}));
        FAIL() << "the wait succeeded";
    } catch (const RuntimeHTTPReadinessChecker::Error &error) {
        EXPECT_EQ(error.errorCase(), ErrorCase::InvalidAddress);
        EXPECT_EQ(error.description(),
                  QStringLiteral("The runtime returned an invalid address: not a host."));
    }
}

// Cancelled from another thread after the first answer, during the pause: the wait ends long
// before its retry delay.
TEST(RuntimeHTTPReadinessChecker, CancellationEndsThePauseEarly)
{
    testing::LoopbackHttpServer server;
    // Atomic because the canceller thread polls it while the server sets it.
    std::atomic<bool> answered = false;
    server.route(QStringLiteral("/"), [&answered](const auto &) {
        answered = true;
        return Response{503, {}, {}, false};
    });
    // Ten minutes of deadline and delay, so only the stop can end the test in time.
    const RuntimeHTTPReadinessChecker checker(10min, 10min);
    std::stop_source stop;
    std::thread canceller([&stop, &answered] {
        (void)testing::pollUntil(
            [&answered] { return answered.load(); }, testing::generousDeadline, 1ms);
        // The short sleep lets the wait get past the 503 and into its pause before the stop
        // arrives.
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
    });

    EXPECT_THROW(testing::runSync(
                     checker.waitUntilReady(hostOf(server.port()), std::nullopt, stop.get_token())),
                 CancellationError);
    canceller.join();
    // A single request shows the wait ended inside the pause, before any retry.
    EXPECT_EQ(server.requests().size(), 1);
}

// A server that accepts but never answers: cancellation aborts the request in flight.
TEST(RuntimeHTTPReadinessChecker, CancellationAbortsARequestInFlight)
{
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    const RuntimeHTTPReadinessChecker checker(10min, 10min, 10min);
    std::stop_source stop;
    // A new connection means the request is in flight with no answer coming, so stopping here can
    // only end the wait by aborting it.
    QObject::connect(
        &silent, &QTcpServer::newConnection, &silent, [&stop] { stop.request_stop(); });

    EXPECT_THROW(testing::runSync(checker.waitUntilReady(
                     hostOf(silent.serverPort()), std::nullopt, stop.get_token())),
                 CancellationError);
}

} // namespace tavolen::runtime
