/*
 * Drives TavolenRuntimeServiceRequestHandler against a FakeDevelopmentRuntime that records each
 * call as an operation and project name and can hold, release or fail an operation. Requests are
 * built by requestOf and sent through handle, and runSync waits for the pending result. Holding an
 * operation keeps one request in flight so a second can be sent against it. The cases cover ping
 * versions, dispatch of each request kind, joining and refusing overlapping work on one project,
 * parallel work on two projects, giveWay stopping what the runtime reports as running, and the LAN
 * port range a start must fall in.
 */
#include "service/TavolenRuntimeServiceRequestHandler.h"

#include "core/Error.h"
#include "protocol/TavolenRuntimeServiceCoding.h"

#include "support/CaseName.h"
#include "support/FakeDevelopmentRuntime.h"
#include "support/Polling.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

namespace tavolen::service {

namespace {

using protocol::TavolenRuntimeServiceRequest;
using protocol::TavolenRuntimeServiceResponse;
using testing::FakeDevelopmentRuntime;
using Request = TavolenRuntimeServiceRequest;
using Response = TavolenRuntimeServiceResponse;

// The exact text every refused overlapping request is expected to carry.
const QString refusal = QStringLiteral("Another operation is already running for this project.");

// All projects share one default id unless given another, so two calls with different names still
// count as the same project.
core::Project project(const QString &name,
                      const QUuid &id
                      = QUuid(QStringLiteral("{0F8FAD5B-D9CB-469F-A165-70867728950E}")))
{
    core::Project made;
    made.id = id;
    made.name = name;
    made.environmentID = QStringLiteral("apache-php-8.4");
    return made;
}

// Any kind not matched here falls through to a resource usage request, which is how
// "resourceUsage" is built. Logs always ask for the Node service with a tail of 200 lines.
Request requestOf(const QString &kind, const core::Project &of)
{
    if (kind == u"start") {
        return Request{Request::Start{of}};
    }
    if (kind == u"stop") {
        return Request{Request::Stop{of}};
    }
    if (kind == u"remove") {
        return Request{Request::Remove{of}};
    }
    if (kind == u"state") {
        return Request{Request::State{of}};
    }
    if (kind == u"host") {
        return Request{Request::Host{of}};
    }
    if (kind == u"logs") {
        return Request{Request::Logs{of, core::ProjectLogService::Node, 200}};
    }
    return Request{Request::ResourceUsage{of}};
}

Response failure(const QString &message)
{
    return Response{Response::Failure{message}};
}

Response completed()
{
    return Response{Response::Completed{}};
}

// Prints a response in its wire encoding so failed expectations show what came back.
std::string describe(const Response &response)
{
    return protocol::encode(response).toStdString();
}

class RequestHandlerTest : public ::testing::Test
{
protected:
    // Each call waits for the handler's result before returning, so the request has fully run.
    Response run(const Request &request) { return testing::runSync(m_handler.handle(request)); }

    // The same fake fills both runtime roles of the handler.
    std::shared_ptr<FakeDevelopmentRuntime> m_runtime = std::make_shared<FakeDevelopmentRuntime>();
    TavolenRuntimeServiceRequestHandler m_handler{m_runtime, m_runtime};
};

struct PingCase
{
    std::string name;
    qint64 clientVersion;
    Response expected;
};

class PingTest
    : public RequestHandlerTest
    , public ::testing::WithParamInterface<PingCase>
{};

// Only client version 3 gets Ready; versions on either side get the mismatch failure, and no
// runtime call is made.
TEST_P(PingTest, AnswersOnlyTheSameVersionAndCallsNothing)
{
    const Response response = run(Request{Request::Ping{GetParam().clientVersion}});
    EXPECT_EQ(response, GetParam().expected) << describe(response);
    EXPECT_TRUE(m_runtime->calls.isEmpty()) << m_runtime->calls.join(u", ").toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    RequestHandler,
    PingTest,
    ::testing::Values(
        PingCase{"Three", 3, Response{Response::Ready{3}}},
        PingCase{"Two", 2, failure(QStringLiteral("Runtime service protocol version mismatch."))},
        PingCase{"Four", 4, failure(QStringLiteral("Runtime service protocol version mismatch."))}),
    testing::CaseName());

struct DispatchCase
{
    std::string name;
    QString request;
    // Set on the runtime before the request.
    std::function<void(FakeDevelopmentRuntime &)> arrange;
    Response expected;
    QStringList calls;
};

class DispatchTest
    : public RequestHandlerTest
    , public ::testing::WithParamInterface<DispatchCase>
{};

// The fake's call list is compared exactly, so the order of pull and start counts and no extra
// call may appear.
TEST_P(DispatchTest, CallsTheRuntimeAndAnswersWithItsResultOrItsErrorText)
{
    if (GetParam().arrange) {
        GetParam().arrange(*m_runtime);
    }
    const Response response = run(requestOf(GetParam().request, project(QStringLiteral("site"))));
    EXPECT_EQ(response, GetParam().expected) << describe(response);
    EXPECT_EQ(m_runtime->calls, GetParam().calls);
}

// Makes the named operation throw a core::Error whose text, such as "pull broke.", becomes the
// failure message.
void failing(FakeDevelopmentRuntime &runtime, const QString &operation)
{
    runtime.failOn(operation,
                   std::make_exception_ptr(core::Error(operation + QStringLiteral(" broke."))));
}

// A failed pull ends the start before any start call, while a host with no address is still a
// normal answer.
INSTANTIATE_TEST_SUITE_P(
    RequestHandler,
    DispatchTest,
    ::testing::Values(
        DispatchCase{"StartPullsThenStarts", "start", {}, completed(), {"pull site", "start site"}},
        DispatchCase{"FailedPullIsTheAnswerAndNothingStarts",
                     "start",
                     [](FakeDevelopmentRuntime &r) { failing(r, QStringLiteral("pull")); },
                     failure(QStringLiteral("pull broke.")),
                     {"pull site"}},
        DispatchCase{"FailedStart",
                     "start",
                     [](FakeDevelopmentRuntime &r) { failing(r, QStringLiteral("start")); },
                     failure(QStringLiteral("start broke.")),
                     {"pull site", "start site"}},
        DispatchCase{"Stop", "stop", {}, completed(), {"stop site"}},
        DispatchCase{"FailedStop",
                     "stop",
                     [](FakeDevelopmentRuntime &r) { failing(r, QStringLiteral("stop")); },
                     failure(QStringLiteral("stop broke.")),
                     {"stop site"}},
        DispatchCase{"Remove", "remove", {}, completed(), {"remove site"}},
        DispatchCase{"FailedRemove",
                     "remove",
                     [](FakeDevelopmentRuntime &r) { failing(r, QStringLiteral("remove")); },
                     failure(QStringLiteral("remove broke.")),
                     {"remove site"}},
        DispatchCase{
            "State",
            "state",
            [](FakeDevelopmentRuntime &r) { r.stateResult = core::ProjectState::running(); },
            Response{Response::State{core::ProjectState::running()}},
            {"state site"}},
        DispatchCase{"FailedState",
                     "state",
                     [](FakeDevelopmentRuntime &r) { failing(r, QStringLiteral("state")); },
                     failure(QStringLiteral("state broke.")),
                     {"state site"}},
        DispatchCase{"HostWithAddress",
                     "host",
                     [](FakeDevelopmentRuntime &r) { r.hostResult = QStringLiteral("10.0.0.2"); },
                     Response{Response::Host{QStringLiteral("10.0.0.2")}},
                     {"host site"}},
        DispatchCase{"HostWithoutAddressIsNoFailure",
                     "host",
                     {},
                     Response{Response::Host{std::nullopt}},
                     {"host site"}},
        DispatchCase{"LogsPassServiceAndTail",
                     "logs",
                     [](FakeDevelopmentRuntime &r) { r.logsResult = QStringLiteral("a\nb"); },
                     Response{Response::Logs{QStringLiteral("a\nb")}},
                     {"logs site node 200"}},
        DispatchCase{"FailedLogs",
                     "logs",
                     [](FakeDevelopmentRuntime &r) { failing(r, QStringLiteral("logs")); },
                     failure(QStringLiteral("logs broke.")),
                     {"logs site node 200"}},
        DispatchCase{"ResourceUsage",
                     "resourceUsage",
                     [](FakeDevelopmentRuntime &r) {
                         // Three values passed through unchanged into the resource usage answer.
                         r.resourceUsageResult = {3, 1024, 2048};
                     },
                     Response{Response::ResourceUsage{{3, 1024, 2048}}},
                     {"resourceUsage site"}},
        DispatchCase{"FailedResourceUsage",
                     "resourceUsage",
                     [](FakeDevelopmentRuntime &r) { failing(r, QStringLiteral("resourceUsage")); },
                     failure(QStringLiteral("resourceUsage broke.")),
                     {"resourceUsage site"}}),
    testing::CaseName());

// Runs once with a succeeding and once with a failing start; the second request shares the first's
// id but is named "second".
TEST_F(RequestHandlerTest, ASecondStartJoinsTheRunningOneAndGetsItsResponse)
{
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failing start" : "successful start");
        m_runtime->calls.clear();
        if (fails) {
            failing(*m_runtime, QStringLiteral("start"));
        }
        // Holding the pull keeps the first start in flight while the second arrives.
        m_runtime->hold(QStringLiteral("pull"));
        auto first = m_handler.handle(
            requestOf(QStringLiteral("start"), project(QStringLiteral("first"))));
        // Same identifier, other settings: joins, and its own settings are not used.
        auto second = m_handler.handle(
            requestOf(QStringLiteral("start"), project(QStringLiteral("second"))));
        m_runtime->release(QStringLiteral("pull"));

        const Response firstResponse = testing::runSync(std::move(first));
        const Response secondResponse = testing::runSync(std::move(second));
        EXPECT_EQ(firstResponse, fails ? failure(QStringLiteral("start broke.")) : completed())
            << describe(firstResponse);
        // The joined request gets the same answer as the first, failure included, and its own
        // project name never reaches the runtime.
        EXPECT_EQ(secondResponse, firstResponse) << describe(secondResponse);
        EXPECT_EQ(m_runtime->calls, QStringList({"pull first", "start first"}));
    }

    // Once over, the next start runs anew.
    m_runtime->calls.clear();
    // After both are answered, a new start on the same id calls the runtime again instead of
    // reusing the old result.
    run(requestOf(QStringLiteral("start"), project(QStringLiteral("third"))));
    EXPECT_EQ(m_runtime->calls, QStringList({"pull third", "start third"}));
}

struct RefusalCase
{
    std::string name;
    QString running;
    QString runningOperation; // the runtime call it is held in
    QString refused;
};

class RefusalTest
    : public RequestHandlerTest
    , public ::testing::WithParamInterface<RefusalCase>
{};

// While one kind of operation is held, a different kind on the same project fails at once with the
// refusal text.
TEST_P(RefusalTest, AnotherKindIsRefusedAtOnceAndTheRunningOneFinishes)
{
    const core::Project site = project(QStringLiteral("site"));
    m_runtime->hold(GetParam().runningOperation);
    auto running = m_handler.handle(requestOf(GetParam().running, site));

    // Waits at most five seconds for the refused request, which must come back while the other
    // operation is still held.
    const Response refused = testing::runSync(m_handler.handle(requestOf(GetParam().refused, site)),
                                              std::chrono::seconds(5));
    EXPECT_EQ(refused, failure(refusal)) << describe(refused);

    m_runtime->release(GetParam().runningOperation);
    const Response finished = testing::runSync(std::move(running));
    EXPECT_EQ(finished, completed()) << describe(finished);
    // The refused kind must never have reached the runtime, even after the running one finishes.
    EXPECT_FALSE(m_runtime->calls.join(u' ').contains(GetParam().refused + QStringLiteral(" site")))
        << m_runtime->calls.join(u", ").toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    RequestHandler,
    RefusalTest,
    ::testing::Values(RefusalCase{"StopDuringStart", "start", "pull", "stop"},
                      RefusalCase{"RemoveDuringStop", "stop", "stop", "remove"},
                      RefusalCase{"StartDuringRemove", "remove", "remove", "start"}),
    testing::CaseName());

// State, host, logs and resource usage are read-only and are answered while the start is still
// held, without failing.
TEST_F(RequestHandlerTest, QueriesOfAProjectAreAnsweredWhileItsStartRuns)
{
    const core::Project site = project(QStringLiteral("site"));
    m_runtime->hold(QStringLiteral("pull"));
    auto start = m_handler.handle(requestOf(QStringLiteral("start"), site));

    for (const QString &query : {QStringLiteral("state"),
                                 QStringLiteral("host"),
                                 QStringLiteral("logs"),
                                 QStringLiteral("resourceUsage")}) {
        const Response answer = testing::runSync(m_handler.handle(requestOf(query, site)));
        EXPECT_FALSE(std::holds_alternative<Response::Failure>(answer.value)) << describe(answer);
    }
    m_runtime->release(QStringLiteral("pull"));
    EXPECT_EQ(testing::runSync(std::move(start)), completed());
}

// Dropping the returned request must not cancel the start: the runtime still records both its pull
// and its start.
TEST_F(RequestHandlerTest, AStartAbandonedByItsRequesterStillRunsToItsEnd)
{
    const core::Project site = project(QStringLiteral("site"));
    m_runtime->hold(QStringLiteral("pull"));
    {
        // The requester goes away while the start waits in its pull.
        auto abandoned = m_handler.handle(requestOf(QStringLiteral("start"), site));
    }
    m_runtime->release(QStringLiteral("pull"));
    // Once the start is over, a stop is accepted instead of being refused.
    Response stop = failure(refusal);
    (void)testing::runEventsUntil([&] {
        stop = testing::runSync(m_handler.handle(requestOf(QStringLiteral("stop"), site)));
        return stop != failure(refusal);
    });
    // The abandoned request's own end, which the start's end posted, before the handler goes.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(stop, completed()) << describe(stop);
    EXPECT_EQ(m_runtime->calls, QStringList({"pull site", "start site", "stop site"}));
}

// The second project has its own id, so neither start blocks the other.
TEST_F(RequestHandlerTest, StartsOfTwoProjectsRunAtTheSameTime)
{
    m_runtime->hold(QStringLiteral("pull"));
    auto first = m_handler.handle(requestOf(QStringLiteral("start"), project(QStringLiteral("a"))));
    auto second = m_handler.handle(
        requestOf(QStringLiteral("start"),
                  project(QStringLiteral("b"),
                          QUuid(QStringLiteral("{11111111-2222-3333-4444-555555555555}")))));
    // Both are inside their pull before either is let go.
    EXPECT_EQ(m_runtime->calls, QStringList({"pull a", "pull b"}));
    m_runtime->release(QStringLiteral("pull"));
    EXPECT_EQ(testing::runSync(std::move(first)), completed());
    EXPECT_EQ(testing::runSync(std::move(second)), completed());
}

const QString takenBack = QStringLiteral("The route 172.29.0.0/16 now covers the containers.");

// The handler as the service makes it, with its log kept.
class GivingWayTest : public ::testing::Test
{
protected:
    // Same runtime and calls as RequestHandlerTest, but built with a default LANPortRange and a
    // log callback that fills m_log.
    std::shared_ptr<FakeDevelopmentRuntime> m_runtime = std::make_shared<FakeDevelopmentRuntime>();
    QStringList m_log;
    TavolenRuntimeServiceRequestHandler m_handler{
        m_runtime, m_runtime, runtime::LANPortRange(), [this](const QString &line) {
            m_log.append(line);
        }};
    const core::Project m_first = project(QStringLiteral("first"));
    const core::Project m_second = project(
        QStringLiteral("second"), QUuid(QStringLiteral("{11111111-2222-3333-4444-555555555555}")));
    const core::Project m_third = project(
        QStringLiteral("third"), QUuid(QStringLiteral("{22222222-3333-4444-5555-666666666666}")));

    // A stop of giving way's, which names the project by its id alone.
    static QString stopOf(const core::Project &project)
    {
        // Giving way calls stop with the project id as the name, so its call reads "stop "
        // followed by the id without braces.
        return QStringLiteral("stop ") + project.id.toString(QUuid::WithoutBraces);
    }
};

// What runs comes from the runtime's record, never from a request: a project a request named
// that does not run is not stopped.
TEST_F(GivingWayTest, StopsEveryProjectThatTheRuntimeRuns)
{
    // The state request for m_third shows that a project named in a request is not stopped unless
    // the runtime lists it as running.
    for (const bool running : {true, false}) {
        SCOPED_TRACE(running ? "running" : "stopped");
        m_runtime->calls.clear();
        m_log.clear();
        m_runtime->running = running ? QList<QUuid>{m_first.id, m_second.id} : QList<QUuid>{};
        m_runtime->stateResult = core::ProjectState::running();
        (void)testing::runSync(m_handler.handle(requestOf(QStringLiteral("state"), m_third)));
        m_runtime->calls.clear();

        testing::runSync(m_handler.giveWay(takenBack));

        // Sorted because the order in which the two stops run is not fixed.
        QStringList stops = m_runtime->calls;
        stops.sort();
        EXPECT_EQ(stops,
                  running ? QStringList({stopOf(m_first), stopOf(m_second)}) : QStringList());
        EXPECT_TRUE(m_runtime->running.isEmpty());
        ASSERT_FALSE(m_log.isEmpty());
        // The first log line must carry the reason passed to giveWay.
        EXPECT_TRUE(m_log.first().contains(takenBack)) << m_log.first().toStdString();
        const QStringList completedStops = m_log.filter(QStringLiteral(": completed in "));
        // Each stopped project logs exactly one completion line with its id.
        EXPECT_EQ(completedStops.size(), running ? 2 : 0) << m_log.join(u'\n').toStdString();
        for (const QUuid &id : {m_first.id, m_second.id}) {
            EXPECT_EQ(completedStops.filter(id.toString(QUuid::WithoutBraces)).size(),
                      running ? 1 : 0);
        }
    }
}

// A stop that fails while the project still runs is tried again, a few times.
TEST_F(GivingWayTest, AFailedStopIsTriedAgainWhileTheProjectRuns)
{
    // With stop always failing and the project still listed as running, giveWay tries exactly
    // three times and logs each failure.
    m_runtime->running = {m_first.id};
    m_runtime->failOn(QStringLiteral("stop"),
                      std::make_exception_ptr(core::Error(QStringLiteral("runc failed"))));

    testing::runSync(m_handler.giveWay(takenBack));

    EXPECT_EQ(m_runtime->calls, QStringList(3, stopOf(m_first)));
    EXPECT_EQ(m_log.filter(QStringLiteral(": failure in ")).size(), 3)
        << m_log.join(u'\n').toStdString();
}

// The stop is the user's own: it waits for the start under way, and the user's requests wait for
// it in turn.
TEST_F(GivingWayTest, TakesTurnsWithTheUsersOwnRequestsForTheProject)
{
    // Both pull and stop are held, so the start sits in its pull while giveWay is already issued.
    m_runtime->hold(QStringLiteral("pull"));
    m_runtime->hold(QStringLiteral("stop"));
    auto start = m_handler.handle(requestOf(QStringLiteral("start"), m_first));
    auto givingWay = m_handler.giveWay(takenBack);
    // Giving way has not stopped anything yet: it waits for the start to finish.
    EXPECT_EQ(m_runtime->calls, QStringList({"pull first"}));

    m_runtime->release(QStringLiteral("pull"));
    EXPECT_EQ(testing::runSync(std::move(start)), completed());
    ASSERT_TRUE(testing::runEventsUntil([this] {
        return m_runtime->calls.contains(stopOf(m_first));
    })) << m_runtime->calls.join(u", ").toStdString();
    // While the giving-way stop is held, a new start on the project is refused like any
    // overlapping request.
    const Response refused
        = testing::runSync(m_handler.handle(requestOf(QStringLiteral("start"), m_first)));
    EXPECT_EQ(refused, failure(refusal)) << describe(refused);
    // The user's stop joins it.
    auto usersStop = m_handler.handle(requestOf(QStringLiteral("stop"), m_first));

    m_runtime->release(QStringLiteral("stop"));
    testing::runSync(std::move(givingWay));
    // The user's stop joins the giving-way stop, which is why only one stop call appears.
    EXPECT_EQ(testing::runSync(std::move(usersStop)), completed());
    EXPECT_EQ(m_runtime->calls, QStringList({"pull first", "start first", stopOf(m_first)}));
}

// A request with an id the service has never seen leaves nothing behind once answered: giving
// way afterwards asks the runtime about none of them.
TEST_F(GivingWayTest, RequestsWithNewIdsLeaveNothingForGivingWay)
{
    m_runtime->stateResult = core::ProjectState::running();
    // 5000 distinct ids are each used for one state request.
    for (int request = 0; request < 5000; ++request) {
        (void)testing::runSync(m_handler.handle(requestOf(
            QStringLiteral("state"), project(QStringLiteral("new"), QUuid::createUuid()))));
    }
    m_runtime->calls.clear();

    testing::runSync(m_handler.giveWay(takenBack));

    // If answered requests left entries behind, giveWay would ask the runtime about them and fill
    // the call list.
    EXPECT_TRUE(m_runtime->calls.isEmpty()) << m_runtime->calls.size() << " calls, the first "
                                            << m_runtime->calls.first().toStdString();
}

// What the host lets users listen on, and the port a start's project names for LAN access.
struct LANPortCase
{
    std::string name;
    // The host's first unprivileged port; none when the host has no such setting.
    std::optional<QByteArray> setting;
    qint64 port;
    bool lanAccess;
    // The range the refusal names; none when the start is taken.
    std::optional<QString> refusedRange;
};

class LANPortTest : public ::testing::TestWithParam<LANPortCase>
{};

// LAN access listens as root on every address: only a port the user could listen on alone is
// taken, and any other start is refused, naming the port and the range, before anything is
// pulled or started.
TEST_P(LANPortTest, IsTakenOnlyWhereTheUserCouldListen)
{
    const testing::TemporaryFolder folder;
    // Without a setting the path names a file that is never written, so the range uses its fixed
    // first port.
    QString settingPath = folder.filePath(QStringLiteral("ip_unprivileged_port_start"));
    if (GetParam().setting) {
        settingPath
            = folder.write(QStringLiteral("ip_unprivileged_port_start"), *GetParam().setting);
    }
    const auto runtime = std::make_shared<FakeDevelopmentRuntime>();
    // The range is read from the given file in place of the host's own setting.
    TavolenRuntimeServiceRequestHandler handler(
        runtime, runtime, runtime::LANPortRange(settingPath));
    core::Project site = project(QStringLiteral("site"));
    site.httpsPort = GetParam().port;
    site.lanAccessEnabled = GetParam().lanAccess;

    const Response response = testing::runSync(handler.handle(Request{Request::Start{site}}));

    // An accepted start must run pull then start, exactly as without LAN access.
    if (!GetParam().refusedRange) {
        EXPECT_EQ(response, completed()) << describe(response);
        EXPECT_EQ(runtime->calls, QStringList({"pull site", "start site"}));
        return;
    }
    const auto *refused = std::get_if<Response::Failure>(&response.value);
    ASSERT_NE(refused, nullptr) << describe(response);
    // The refusal names the port, followed by a colon, and the allowed range.
    EXPECT_TRUE(refused->message.contains(QStringLiteral("port %1:").arg(GetParam().port)))
        << describe(response);
    EXPECT_TRUE(refused->message.contains(*GetParam().refusedRange)) << describe(response);
    // A refused start makes no runtime call at all, not even the pull.
    EXPECT_TRUE(runtime->calls.isEmpty()) << runtime->calls.join(u", ").toStdString();
}

// The range expected when users may first listen from 1024.
const QString usersRange = QStringLiteral("from 1024 to 65535");

// With a setting of 1024, ports 1024 to 65535 are taken and 0, 80, 1023 and 65536 are refused. A
// setting of 0 allows from 1, so port 0 is still refused. Without LAN access, port 81 is taken
// whatever the setting.
INSTANTIATE_TEST_SUITE_P(
    RequestHandler,
    LANPortTest,
    ::testing::Values(
        LANPortCase{"Zero", "1024\n", 0, true, usersRange},
        LANPortCase{"Eighty", "1024\n", 80, true, usersRange},
        LANPortCase{"BelowTheFirst", "1024\n", 1023, true, usersRange},
        LANPortCase{"TheFirst", "1024\n", 1024, true, std::nullopt},
        LANPortCase{"TheLast", "1024\n", 65535, true, std::nullopt},
        LANPortCase{"PastTheLast", "1024\n", 65536, true, usersRange},
        LANPortCase{"AnyPortWhereUsersMayListenOnAll", "0\n", 80, true, std::nullopt},
        LANPortCase{
            "ZeroEvenWhereUsersMayListenOnAll", "0\n", 0, true, QStringLiteral("from 1 to 65535")},
        LANPortCase{
            "BelowARaisedFirst", "2000\n", 1999, true, QStringLiteral("from 2000 to 65535")},
        LANPortCase{"ARaisedFirst", "2000\n", 2000, true, std::nullopt},
        LANPortCase{
            "BelowTheKernelsFixedFirstWithoutTheSetting", std::nullopt, 1023, true, usersRange},
        LANPortCase{"AnyPortWithoutLANAccess", "1024\n", 81, false, std::nullopt}),
    testing::CaseName());

} // namespace

} // namespace tavolen::service
