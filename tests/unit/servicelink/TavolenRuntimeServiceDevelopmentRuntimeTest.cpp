/*
 * Tests the development runtime that forwards project operations to the runtime service. Each
 * operation sends one request over the transport and maps the reply to a result or an error.
 * status() first consults a fixed local availability and only then asks the bootstrapper for a
 * handshake. Forwarding wires fakes for availability and the bootstrapper together with a
 * recording transport, so each test can inspect what was sent and how often the bootstrapper ran.
 * Operation results are turned into text so that success, reply mapping and error descriptions fit
 * one parameterised table.
 */
#include "servicelink/TavolenRuntimeServiceDevelopmentRuntime.h"

#include "core/TavolenRuntimeRelease.h"
#include "protocol/TavolenRuntimeServiceCoding.h"
#include "servicelink/TavolenRuntimeServiceSocketClient.h"

#include "support/CaseName.h"
#include "support/FakeRuntimeServiceTransport.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

namespace tavolen::servicelink {

namespace {

using namespace std::chrono_literals;
using core::DevelopmentRuntimeStatus;
using Request = protocol::TavolenRuntimeServiceRequest;
using Response = protocol::TavolenRuntimeServiceResponse;
using RuntimeError = TavolenRuntimeServiceDevelopmentRuntime::Error;

// Availability check that always reports the status it was built with, so each case chooses what
// the local computer looks like.
class FixedAvailability final : public runtime::TavolenRuntimeAvailabilityChecking
{
public:
    explicit FixedAvailability(DevelopmentRuntimeStatus status)
        : m_status(std::move(status))
    {}
    [[nodiscard]] DevelopmentRuntimeStatus status() const override { return m_status; }

private:
    DevelopmentRuntimeStatus m_status;
};

// Counts its calls and fails with `failure` when one is set.
class FakeBootstrapper final : public TavolenRuntimeServiceBootstrapping
{
public:
    // Records the inquiry before throwing, so a failed handshake is still counted and its inquiry
    // kept; the stop token is ignored.
    QCoro::Task<void> ensureAvailable(runtime::StatusInquiry inquiry, std::stop_token) override
    {
        ++calls;
        inquiries.append(inquiry);
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return;
    }

    int calls = 0;
    QList<runtime::StatusInquiry> inquiries;
    std::exception_ptr failure;
};

// Fixed project used by every case. Requests are compared by value against variants built from a
// fresh shop(), so each call must yield equal fields.
core::Project shop()
{
    core::Project project;
    project.id = QUuid::fromString(QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
    project.name = QStringLiteral("Shop");
    project.directoryURL = QUrl(QStringLiteral("file:///home/dev/Sites/shop/"));
    project.localDomain = QStringLiteral("shop.test");
    project.environmentID = QStringLiteral("apache-php-8.4");
    project.createdAt = QDateTime::fromSecsSinceEpoch(1772357400, Qt::UTC);
    return project;
}

struct Forwarding
{
    // The fakes are shared with each runtime built below, so tests can read calls and requests
    // after the runtime has used them.
    std::shared_ptr<FakeBootstrapper> bootstrapper = std::make_shared<FakeBootstrapper>();
    std::shared_ptr<testing::FakeRuntimeServiceTransport> transport
        = std::make_shared<testing::FakeRuntimeServiceTransport>();

    // Builds a new runtime around the same fakes; availability defaults to ready.
    TavolenRuntimeServiceDevelopmentRuntime
    runtime(DevelopmentRuntimeStatus availability
            = DevelopmentRuntimeStatus::ready(QStringLiteral("0.1.0"))) const
    {
        return TavolenRuntimeServiceDevelopmentRuntime(
            core::DevelopmentRuntimeID::tavolenRuntime(),
            std::make_shared<FixedAvailability>(std::move(availability)),
            bootstrapper,
            transport);
    }
};

// One operation, its result written as text so that every operation fits one table.
using Operation = std::function<QCoro::Task<QString>(TavolenRuntimeServiceDevelopmentRuntime &)>;

// Operations that return nothing report "done" once awaited; an error escapes the task instead.
QCoro::Task<QString> startShop(TavolenRuntimeServiceDevelopmentRuntime &runtime)
{
    co_await runtime.start(shop(), {});
    co_return QStringLiteral("done");
}
QCoro::Task<QString> stopShop(TavolenRuntimeServiceDevelopmentRuntime &runtime)
{
    co_await runtime.stop(shop());
    co_return QStringLiteral("done");
}
QCoro::Task<QString> removeShop(TavolenRuntimeServiceDevelopmentRuntime &runtime)
{
    co_await runtime.removeResources(shop());
    co_return QStringLiteral("done");
}
QCoro::Task<QString> stateOfShop(TavolenRuntimeServiceDevelopmentRuntime &runtime)
{
    // Joins the state's kind text with its failure message, if any: failed(" x") reads "failed" +
    // " x" = "failed x".
    const core::ProjectState state = co_await runtime.state(shop());
    co_return core::toText(state.kind()) + state.failureMessage().value_or(QString());
}
QCoro::Task<QString> hostOfShop(TavolenRuntimeServiceDevelopmentRuntime &runtime)
{
    // A missing host reads as "none"; the cases show that a service failure, an unreachable
    // service and an unrelated reply all land here too, without throwing.
    const std::optional<QString> host = co_await runtime.host(shop());
    co_return host.value_or(QStringLiteral("none"));
}
QCoro::Task<QString> nodeLogsOfShop(TavolenRuntimeServiceDevelopmentRuntime &runtime)
{
    // The -3 is passed through unchanged; the Logs case checks that it appears in the request.
    co_return co_await runtime.logs(shop(), core::ProjectLogService::Node, -3);
}
QCoro::Task<QString> usageOfShop(TavolenRuntimeServiceDevelopmentRuntime &runtime)
{
    // Formats count/reserved/disk, so {2, 512, 4096} gives "2/512/4096".
    const core::ProjectRuntimeResourceUsage usage = co_await runtime.resourceUsage(shop());
    co_return QStringLiteral("%1/%2/%3")
        .arg(usage.activeServiceCount)
        .arg(usage.reservedMemoryInBytes)
        .arg(usage.diskUsageInBytes);
}

// Used both as the service's failure message and as the expected description, showing that
// ServiceFailure keeps the service's text.
const QString busy = QStringLiteral("Another operation is already running for this project.");
const QString unexpected
    = QStringLiteral("Tavolen Runtime Service returned an unexpected response.");

// Socket client error the fake transport throws so a send fails as if the service were
// unreachable; its description is the could-not-connect text.
std::exception_ptr unreachable()
{
    return std::make_exception_ptr(TavolenRuntimeServiceSocketClient::Error(
        TavolenRuntimeServiceSocketClient::Error::Case::InvalidProxy));
}

struct OperationCase
{
    std::string name;
    Operation operation;
    Request sent;
    std::optional<Response> reply; // none: the send fails as an unreachable service
    QString result;                // the result's text, or the error's description
    // Set only when the runtime's own error is expected; empty for success and for a transport
    // error that passes through.
    std::optional<RuntimeError::Case> error;
};

class Operations : public ::testing::TestWithParam<OperationCase>
{};

// Either the operation's text matches and no error is expected, or the runtime's error matches
// both case and description. Otherwise the socket client's error escapes unchanged, which is
// allowed only when no reply was scripted. In every case exactly the expected request is sent
// once, and the bootstrapper is not consulted.
TEST_P(Operations, SendOneRequestAndMapItsReply)
{
    const OperationCase &operation = GetParam();
    Forwarding forwarding;
    if (operation.reply) {
        forwarding.transport->answer(*operation.reply);
    } else {
        forwarding.transport->reply
            = [](const Request &) -> Response { std::rethrow_exception(unreachable()); };
    }
    TavolenRuntimeServiceDevelopmentRuntime runtime = forwarding.runtime();
    try {
        EXPECT_EQ(testing::runSync(operation.operation(runtime)), operation.result);
        EXPECT_FALSE(operation.error) << "no error was raised";
    } catch (const RuntimeError &error) {
        EXPECT_EQ(error.kind(), operation.error);
        EXPECT_EQ(error.description(), operation.result);
    } catch (const TavolenRuntimeServiceSocketClient::Error &error) {
        EXPECT_FALSE(operation.reply) << "the transport's error passes unchanged";
        EXPECT_EQ(error.description(), operation.result);
    }
    EXPECT_EQ(forwarding.transport->requests, QList<Request>{operation.sent});
    EXPECT_EQ(forwarding.bootstrapper->calls, 0) << "only status() checks the service";
}

const QString couldNotConnectToService
    = QStringLiteral("Could not connect to Tavolen Runtime Service.");
const Response completed{Response::Completed{}};
const Response failedBusy{Response::Failure{busy}};

// StopAnsweredReady and StateAnsweredCompleted show that a reply of the wrong kind becomes
// UnexpectedResponse. ResourceUsageFailure shows that a service failure keeps its message even
// when empty.
INSTANTIATE_TEST_SUITE_P(
    ForwardingRuntime,
    Operations,
    ::testing::Values(
        OperationCase{"Start", startShop, {Request::Start{shop()}}, completed, "done", {}},
        OperationCase{"StartRefused",
                      startShop,
                      {Request::Start{shop()}},
                      failedBusy,
                      busy,
                      RuntimeError::Case::ServiceFailure},
        OperationCase{"StartUnreachable",
                      startShop,
                      {Request::Start{shop()}},
                      std::nullopt,
                      couldNotConnectToService,
                      {}},
        OperationCase{"Stop", stopShop, {Request::Stop{shop()}}, completed, "done", {}},
        OperationCase{"StopAnsweredReady",
                      stopShop,
                      {Request::Stop{shop()}},
                      Response{Response::Ready{3}},
                      unexpected,
                      RuntimeError::Case::UnexpectedResponse},
        OperationCase{"Remove", removeShop, {Request::Remove{shop()}}, completed, "done", {}},
        OperationCase{"State",
                      stateOfShop,
                      {Request::State{shop()}},
                      Response{Response::State{core::ProjectState::failed(QStringLiteral(" x"))}},
                      "failed x",
                      {}},
        OperationCase{"StateAnsweredCompleted",
                      stateOfShop,
                      {Request::State{shop()}},
                      completed,
                      unexpected,
                      RuntimeError::Case::UnexpectedResponse},
        OperationCase{"Host",
                      hostOfShop,
                      {Request::Host{shop()}},
                      Response{Response::Host{QStringLiteral("10.88.0.4")}},
                      "10.88.0.4",
                      {}},
        OperationCase{"HostWithoutAddress",
                      hostOfShop,
                      {Request::Host{shop()}},
                      Response{Response::Host{}},
                      "none",
                      {}},
        OperationCase{"HostFailure", hostOfShop, {Request::Host{shop()}}, failedBusy, "none", {}},
        OperationCase{"HostOtherReply", hostOfShop, {Request::Host{shop()}}, completed, "none", {}},
        OperationCase{
            "HostUnreachable", hostOfShop, {Request::Host{shop()}}, std::nullopt, "none", {}},
        OperationCase{"Logs",
                      nodeLogsOfShop,
                      {Request::Logs{shop(), core::ProjectLogService::Node, -3}},
                      Response{Response::Logs{QStringLiteral("line 1\nline 2\n")}},
                      "line 1\nline 2\n",
                      {}},
        OperationCase{"ResourceUsage",
                      usageOfShop,
                      {Request::ResourceUsage{shop()}},
                      Response{Response::ResourceUsage{{2, 512, 4096}}},
                      "2/512/4096",
                      {}},
        OperationCase{"ResourceUsageFailure",
                      usageOfShop,
                      {Request::ResourceUsage{shop()}},
                      Response{Response::Failure{QStringLiteral("")}},
                      "",
                      RuntimeError::Case::ServiceFailure}),
    testing::CaseName());

struct DevelopmentStatusCase
{
    std::string name;
    DevelopmentRuntimeStatus availability;
    std::exception_ptr handshakeFailure;
    DevelopmentRuntimeStatus expected;
    // Handshakes made by the automatic query: 0 when the local status already rules the runtime
    // out, 1 otherwise.
    int handshakes;
};

class Statuses : public ::testing::TestWithParam<DevelopmentStatusCase>
{};

// Both queries must give the same status. The bootstrapper sees the inquiry kinds in call order,
// and status never sends a request over the transport itself.
TEST_P(Statuses, CheckTheComputerThenTheService)
{
    const DevelopmentStatusCase &status = GetParam();
    Forwarding forwarding;
    forwarding.bootstrapper->failure = status.handshakeFailure;
    TavolenRuntimeServiceDevelopmentRuntime runtime = forwarding.runtime(status.availability);
    EXPECT_EQ(testing::runSync(runtime.status(runtime::StatusInquiry::Automatic), 60s),
              status.expected);
    EXPECT_EQ(forwarding.bootstrapper->calls, status.handshakes);
    // The user's own query is the same, with the handshake told who asks.
    EXPECT_EQ(testing::runSync(runtime.status(runtime::StatusInquiry::UserAction), 60s),
              status.expected);
    const QList<runtime::StatusInquiry> asked{runtime::StatusInquiry::Automatic,
                                              runtime::StatusInquiry::UserAction};
    EXPECT_EQ(forwarding.bootstrapper->inquiries,
              status.handshakes == 0 ? QList<runtime::StatusInquiry>() : asked);
    EXPECT_TRUE(forwarding.transport->requests.isEmpty());
}

const QString unsupported = QStringLiteral("Tavolen Runtime is unsupported on this computer.");
const QString approval = QStringLiteral("Tavolen Runtime Service requires approval in Settings.");

// A handshake failure becomes notRunning with the error's description. On success the reported
// version comes from the release catalog, not from the text the availability check returned, as
// the Ready case with "manifest text" shows.
INSTANTIATE_TEST_SUITE_P(
    ForwardingRuntime,
    Statuses,
    ::testing::Values(
        DevelopmentStatusCase{"Unsupported",
                              DevelopmentRuntimeStatus::notRunning(unsupported),
                              nullptr,
                              DevelopmentRuntimeStatus::notRunning(unsupported),
                              0},
        DevelopmentStatusCase{"NotInstalled",
                              DevelopmentRuntimeStatus::notInstalled(),
                              nullptr,
                              DevelopmentRuntimeStatus::notInstalled(),
                              0},
        DevelopmentStatusCase{"HandshakeFails",
                              DevelopmentRuntimeStatus::ready(QStringLiteral("0.1.0")),
                              std::make_exception_ptr(core::Error(approval)),
                              DevelopmentRuntimeStatus::notRunning(approval),
                              1},
        DevelopmentStatusCase{
            "Ready",
            DevelopmentRuntimeStatus::ready(QStringLiteral("manifest text")),
            nullptr,
            DevelopmentRuntimeStatus::ready(core::TavolenRuntimeReleaseCatalog::current().version),
            1}),
    testing::CaseName());

// Pull completes without any request reaching the service.
TEST(ForwardingRuntime, PullSendsNothingAndIdIsTheGivenOne)
{
    Forwarding forwarding;
    TavolenRuntimeServiceDevelopmentRuntime runtime = forwarding.runtime();
    testing::runSync(runtime.pull(shop()));
    EXPECT_TRUE(forwarding.transport->requests.isEmpty());
    EXPECT_EQ(runtime.id(), core::DevelopmentRuntimeID::tavolenRuntime());
}

// serviceFailure(unexpected) has the same description as unexpectedResponse() yet differs, so
// equality weighs the case as well as the message.
TEST(ForwardingRuntime, ErrorsCompareByCaseAndMessage)
{
    EXPECT_EQ(RuntimeError::unexpectedResponse(), RuntimeError::unexpectedResponse());
    EXPECT_EQ(RuntimeError::serviceFailure(busy), RuntimeError::serviceFailure(busy));
    EXPECT_NE(RuntimeError::serviceFailure(busy), RuntimeError::serviceFailure(QString()));
    EXPECT_NE(RuntimeError::serviceFailure(unexpected), RuntimeError::unexpectedResponse());
}

} // namespace

} // namespace tavolen::servicelink
