/*
 * Tests how the bootstrapper brings the runtime service up. Each call registers first, unless it
 * is remembering a declined prompt. It then pings the service with the protocol version until it
 * answers ready or the attempt limit runs out, pausing after each failed attempt. A fake
 * registration counts its calls, can be held at a gate and can fail. A fake transport records each
 * ping and answers from a per-case script of attempts. The table of cases checks ping counts and
 * final errors; the standalone tests check pause timing, cancellation, and how a declined
 * authentication prompt is remembered between automatic refreshes and user actions.
 */
#include "servicelink/TavolenRuntimeServiceBootstrapper.h"

#include "protocol/TavolenRuntimeServiceCoding.h"
#include "runtime/Cancellation.h"
#include "servicelink/ServiceAgentManaging.h"
#include "servicelink/TavolenRuntimeServiceSocketClient.h"

#include "support/CallGate.h"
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

// Counts each call before waiting at the "register" gate, so a test can see a call that is still
// held; only after the gate lets it through does it throw the stored failure, if one is set.
class FakeRegistration final : public TavolenRuntimeServiceRegistering
{
public:
    QCoro::Task<void> registerIfNeeded() override
    {
        ++calls;
        co_await gate.pass(QStringLiteral("register"));
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return;
    }

    int calls = 0;
    std::exception_ptr failure;
    testing::CallGate gate;
};

// What the service does on one attempt: answer, or be unreachable (std::nullopt).
using Attempt = std::optional<Response>;

// In these cases Ready with 3 is accepted, while Ready with 2 and the version-mismatch failure
// both end as an incompatible response.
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
    // Expected number of pings; 20 whenever the service never becomes usable, matching the attempt
    // limit given to the bootstrapper below.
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
    // With n requests recorded, the reply uses attempt n-1, capped at the last entry. For {absent,
    // absent, ready3} the first two pings throw and the third answers ready, giving 3 pings. An
    // empty slot throws the socket client's error, so the bootstrapper sees an unreachable
    // service.
    transport->reply = [&bootstrap, sent](const Request &) -> Response {
        const auto index = std::min(std::size_t(sent->size()) - 1, bootstrap.attempts.size() - 1);
        if (const Attempt &attempt = bootstrap.attempts.at(index)) {
            return *attempt;
        }
        throw ClientError(ClientError::Case::InvalidProxy);
    };
    // An attempt limit of 20 with a 1 ms pause keeps the failing cases fast.
    TavolenRuntimeServiceBootstrapper bootstrapper(registration, transport, 20, 1ms);

    QString failure;
    try {
        testing::runSync(bootstrapper.ensureAvailable(runtime::StatusInquiry::Automatic, {}));
    } catch (const core::Error &error) {
        failure = error.description();
    }
    EXPECT_EQ(failure, bootstrap.failure);
    // Registration runs exactly once per call whatever the outcome, including when it throws and
    // no ping is sent.
    EXPECT_EQ(registration->calls, 1);
    EXPECT_EQ(transport->requests.size(), bootstrap.pings);
    // Every ping carries the protocol version, retries included.
    for (const Request &request : transport->requests) {
        EXPECT_EQ(request, Request{Request::Ping{protocol::runtimeServiceProtocolVersion}});
    }
}

const QString incompatible
    = QStringLiteral("Tavolen Runtime Service returned an incompatible response.");
const QString couldNotConnect = QStringLiteral("Could not connect to Tavolen Runtime Service.");

// OlderService and ServiceRefusingTheVersion show that a wrong answer is retried up to the limit
// rather than ending the call. LastAttemptDecides shows that after 19 incompatible answers, a
// final unreachable attempt sets the error to could-not-connect.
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

// With 3 attempts and 40 ms pauses, the failing call lasts at least 120 ms, so a pause follows the
// last attempt too. The second call, already cancelled, still sends its first ping and stops in
// the pause after it, giving 3 + 1 = 4 requests.
TEST(Bootstrapper, PausesFollowEveryFailedAttemptAndEndOnCancellation)
{
    auto transport = std::make_shared<testing::FakeRuntimeServiceTransport>();
    transport->answer(*ready2);
    TavolenRuntimeServiceBootstrapper bootstrapper(
        std::make_shared<FakeRegistration>(), transport, 3, 40ms);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(
        testing::runSync(bootstrapper.ensureAvailable(runtime::StatusInquiry::Automatic, {})),
        BootstrapError);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 120ms) << "three pauses";

    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(testing::runSync(bootstrapper.ensureAvailable(runtime::StatusInquiry::Automatic,
                                                               stop.get_token())),
                 runtime::CancellationError);
    EXPECT_EQ(transport->requests.size(), 4) << "cancelled in the first pause";
}

// The description the call fails with; empty when the service is available.
QString failureOf(TavolenRuntimeServiceBootstrapper &bootstrapper, runtime::StatusInquiry inquiry)
{
    try {
        testing::runSync(bootstrapper.ensureAvailable(inquiry, {}), 60s);
    } catch (const core::Error &error) {
        return error.description();
    }
    return {};
}

// After registration throws the authentication error, automatic calls do not register again: each
// of the two later refreshes sends one ping and still fails with the stored description. A user
// action registers again, and an automatic call after it again does not.
TEST(Bootstrapper, ADeclinedAuthenticationIsAskedForAgainOnlyByAUserAction)
{
    auto registration = std::make_shared<FakeRegistration>();
    const ServiceAgentAuthenticationError dismissed(QStringLiteral("Request dismissed"));
    registration->failure = std::make_exception_ptr(dismissed);
    auto transport = std::make_shared<testing::FakeRuntimeServiceTransport>();
    TavolenRuntimeServiceBootstrapper bootstrapper(registration, transport, 20, 1ms);

    for (int refresh = 0; refresh < 3; ++refresh) {
        EXPECT_EQ(failureOf(bootstrapper, runtime::StatusInquiry::Automatic),
                  dismissed.description());
    }
    EXPECT_EQ(registration->calls, 1);
    EXPECT_EQ(transport->requests.size(), 2) << "one ping for each later refresh";

    EXPECT_EQ(failureOf(bootstrapper, runtime::StatusInquiry::UserAction), dismissed.description());
    EXPECT_EQ(registration->calls, 2);
    EXPECT_EQ(failureOf(bootstrapper, runtime::StatusInquiry::Automatic), dismissed.description());
    EXPECT_EQ(registration->calls, 2);

    // Enabled meanwhile by someone else: the service answers, and the next refresh registers.
    transport->answer(*ready3);
    // The call succeeds without registering: calls stays at 2 even though the stored failure is
    // still set.
    EXPECT_EQ(failureOf(bootstrapper, runtime::StatusInquiry::Automatic), QString());
    EXPECT_EQ(registration->calls, 2);
    registration->failure = nullptr;
    // Clearing the failure only lets this registration succeed; the registration itself happens
    // because the earlier success ended the remembered refusal.
    EXPECT_EQ(failureOf(bootstrapper, runtime::StatusInquiry::Automatic), QString());
    EXPECT_EQ(registration->calls, 3);
}

// The user-action call is held inside registration. The automatic call made meanwhile does not
// start a second registration, and both tasks end with the same authentication error once the gate
// opens.
TEST(Bootstrapper, ARefreshDuringAPromptWaitsForItsAnswerInsteadOfAskingAgain)
{
    auto registration = std::make_shared<FakeRegistration>();
    registration->failure
        = std::make_exception_ptr(ServiceAgentAuthenticationError(QStringLiteral("dismissed")));
    registration->gate.hold(QStringLiteral("register"));
    auto transport = std::make_shared<testing::FakeRuntimeServiceTransport>();
    TavolenRuntimeServiceBootstrapper bootstrapper(registration, transport, 20, 1ms);

    QCoro::Task<void> prompting
        = bootstrapper.ensureAvailable(runtime::StatusInquiry::UserAction, {});
    QCoro::Task<void> refreshing
        = bootstrapper.ensureAvailable(runtime::StatusInquiry::Automatic, {});
    // Checked before release: only the held prompt has entered registration.
    EXPECT_EQ(registration->calls, 1);
    registration->gate.release(QStringLiteral("register"));
    EXPECT_THROW(testing::runSync(std::move(prompting), 60s), ServiceAgentAuthenticationError);
    EXPECT_THROW(testing::runSync(std::move(refreshing), 60s), ServiceAgentAuthenticationError);
    EXPECT_EQ(registration->calls, 1);
}

} // namespace

} // namespace tavolen::servicelink
