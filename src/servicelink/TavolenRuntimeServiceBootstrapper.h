#pragma once

#include "core/Error.h"
#include "servicelink/TavolenRuntimeServiceBootstrapping.h"
#include "servicelink/TavolenRuntimeServiceRegistering.h"
#include "servicelink/TavolenRuntimeServiceTransport.h"

#include <chrono>
#include <memory>

namespace tavolen::servicelink {

// Registers the runtime service if needed, then pings it until it answers with this
// application's protocol version: up to 20 attempts, 0.1 seconds apart on the monotonic clock,
// which gives the system time to start the service on the first connection. Registrations take
// turns, so one administrator prompt is on screen at a time; an authentication the user declined
// is remembered, and until an inquiry for a user action only one ping is tried, never the
// registration.
class TavolenRuntimeServiceBootstrapper final : public TavolenRuntimeServiceBootstrapping
{
public:
    // The service answered the ping with anything but ready at this protocol version.
    class Error : public core::Error
    {
    public:
        enum class Case { IncompatibleResponse };

        explicit Error(Case kind);

        [[nodiscard]] Case kind() const noexcept { return m_case; }

        friend bool operator==(const Error &a, const Error &b) { return a.m_case == b.m_case; }

    private:
        Case m_case;
    };

    static constexpr int defaultAttempts = 20;
    static constexpr std::chrono::milliseconds defaultPause{100};

    TavolenRuntimeServiceBootstrapper(
        std::shared_ptr<TavolenRuntimeServiceRegistering> registration,
        std::shared_ptr<TavolenRuntimeServiceTransport> transport,
        int attempts = defaultAttempts,
        std::chrono::milliseconds pause = defaultPause);

    // Fails with the registration's error before any ping, with the last attempt's error (the
    // transport's, or IncompatibleResponse), or with runtime::CancellationError during a pause.
    // Every call starts again from the registration, except an Automatic one after a declined
    // authentication: it fails with that ServiceAgentAuthenticationError unless one ping is
    // answered.
    QCoro::Task<void> ensureAvailable(runtime::StatusInquiry inquiry,
                                      std::stop_token cancellation) override;

private:
    struct Shared;

    std::shared_ptr<TavolenRuntimeServiceRegistering> m_registration;
    std::shared_ptr<TavolenRuntimeServiceTransport> m_transport;
    int m_attempts;
    std::chrono::milliseconds m_pause;
    std::shared_ptr<Shared> m_shared;
};

} // namespace tavolen::servicelink
