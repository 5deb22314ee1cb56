#include "servicelink/TavolenRuntimeServiceBootstrapper.h"

#include "protocol/TavolenRuntimeServiceCoding.h"
#include "runtime/Cancellation.h"
#include "servicelink/TavolenRuntimeServiceSocketClient.h"

#include "support/CaseName.h"
#include "support/FakeRuntimeServiceTransport.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace tavolen::servicelink {

namespace {

using namespace std::chrono_literals;
using Request = protocol::TavolenRuntimeServiceRequest;
using Response = protocol::TavolenRuntimeServiceResponse;
using BootstrapError = TavolenRuntimeServiceBootstrapper::Error;
using ClientError = TavolenRuntimeServiceSocketClient::Error;

class FakeRegistration final : public TavolenRuntimeServiceRegistering
{
public:
    QCoro::Task<void> registerIfNeeded() override
    {
        ++calls;
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return;
    }

    int calls = 0;
    std::exception_ptr failure;
};

// What the service does on one attempt: answer, or be unreachable (std::nullopt).
using Attempt = std::optional<Response>;

const Attempt ready3 = Response{Response::Ready{3}};
const Attempt ready2 = Response{Response::Ready{2}};
const Attempt mismatch
    = Response{Response::Failure{QStringLiteral("Runtime service protocol version mismatch.")}};
const Attempt absent = std::nullopt;

struct BootstrapCase
{
    std::string name;
    std::vector<Attempt> attempts; // the last one repeats
    bool registrationFails;
    int pings;
    QString failure; // empty when the service is available
};

class Bootstraps : public ::testing::TestWithParam<BootstrapCase>
{};

TEST_P(Bootstraps, RegisterThenPingUntilReady)
{
    const BootstrapCase &bootstrap = GetParam();
    auto registration = std::make_shared<FakeRegistration>();
    if (bootstrap.registrationFails) {
        registration->failure = std::make_exception_ptr(
            core::Error(QStringLiteral("Tavolen Runtime Service requires approval.")));
    }
    auto transport = std::make_shared<testing::FakeRuntimeServiceTransport>();
    // The reply reads the transport's own record: capturing the pointer would keep it alive.
    const QList<Request> *sent = &transport->requests;
    transport->reply = [&bootstrap, sent](const Request &) -> Response {
        const auto index = std::min(std::size_t(sent->size()) - 1, bootstrap.attempts.size() - 1);
        if (const Attempt &attempt = bootstrap.attempts.at(index)) {
            return *attempt;
        }
        throw ClientError(ClientError::Case::InvalidProxy);
    };
    TavolenRuntimeServiceBootstrapper bootstrapper(registration, transport, 20, 1ms);

    QString failure;
    try {
        testing::runSync(bootstrapper.ensureAvailable({}), 10s);
    } catch (const core::Error &error) {
        failure = error.description();
    }
    EXPECT_EQ(failure, bootstrap.failure);
    EXPECT_EQ(registration->calls, 1);
    EXPECT_EQ(transport->requests.size(), bootstrap.pings);
    for (const Request &request : transport->requests) {
        EXPECT_EQ(request, Request{Request::Ping{protocol::runtimeServiceProtocolVersion}});
    }
}

const QString incompatible
    = QStringLiteral("Tavolen Runtime Service returned an incompatible response.");
const QString couldNotConnect = QStringLiteral("Could not connect to Tavolen Runtime Service.");

INSTANTIATE_TEST_SUITE_P(
    Bootstrapper,
    Bootstraps,
    ::testing::Values(
        BootstrapCase{"RunningService", {ready3}, false, 1, {}},
        BootstrapCase{"StartedOnTheFirstConnection", {absent, absent, ready3}, false, 3, {}},
        BootstrapCase{"OlderService", {ready2}, false, 20, incompatible},
        BootstrapCase{"ServiceRefusingTheVersion", {mismatch}, false, 20, incompatible},
        BootstrapCase{"NoService", {absent}, false, 20, couldNotConnect},
        BootstrapCase{"LastAttemptDecides",
                      {ready2, ready2, ready2, ready2, ready2, ready2, ready2,
                       ready2, ready2, ready2, ready2, ready2, ready2, ready2,
                       ready2, ready2, ready2, ready2, ready2, absent},
                      false,
                      20,
                      couldNotConnect},
        BootstrapCase{"RegistrationFails",
                      {ready3},
                      true,
                      0,
                      QStringLiteral("Tavolen Runtime Service requires approval.")}),
    testing::CaseName());

TEST(Bootstrapper, PausesFollowEveryFailedAttemptAndEndOnCancellation)
{
    auto transport = std::make_shared<testing::FakeRuntimeServiceTransport>();
    transport->answer(*ready2);
    TavolenRuntimeServiceBootstrapper bootstrapper(
        std::make_shared<FakeRegistration>(), transport, 3, 40ms);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(testing::runSync(bootstrapper.ensureAvailable({}), 10s), BootstrapError);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 120ms) << "three pauses";

    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(testing::runSync(bootstrapper.ensureAvailable(stop.get_token()), 10s),
                 runtime::CancellationError);
    EXPECT_EQ(transport->requests.size(), 4) << "cancelled in the first pause";
}

} // namespace

} // namespace tavolen::servicelink
