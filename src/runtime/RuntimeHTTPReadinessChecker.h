#pragma once

#include "core/Error.h"
#include "runtime/RuntimeHTTPReadinessChecking.h"

#include <chrono>

namespace tavolen::runtime {

// Polls http://<host>/ until any status from 200 to 499 comes back (redirects are not followed,
// nothing is cached, no proxy is used), pausing `retryDelay` after each failed attempt, for at
// most `timeout` from the start of the wait. An immutable value that may be shared.
class RuntimeHTTPReadinessChecker final : public RuntimeHTTPReadinessChecking
{
public:
    // Why a wait failed; the host is the text the caller passed.
    class Error : public core::Error
    {
    public:
        enum class Case { InvalidAddress, TimedOut };

        Error(Case errorCase, QString host);

        [[nodiscard]] Case errorCase() const noexcept { return m_case; }
        [[nodiscard]] const QString &host() const noexcept { return m_host; }
        [[nodiscard]] bool operator==(const Error &other) const noexcept
        {
            return m_case == other.m_case && m_host == other.m_host;
        }

    private:
        Case m_case;
        QString m_host;
    };

    // Each attempt gives up when the server stays silent this long.
    static constexpr std::chrono::milliseconds defaultRequestTimeout{1000};

    RuntimeHTTPReadinessChecker(std::chrono::milliseconds timeout,
                                std::chrono::milliseconds retryDelay,
                                std::chrono::milliseconds requestTimeout = defaultRequestTimeout);

    [[nodiscard]] std::chrono::milliseconds timeout() const noexcept { return m_timeout; }
    [[nodiscard]] std::chrono::milliseconds retryDelay() const noexcept { return m_retryDelay; }
    [[nodiscard]] std::chrono::milliseconds requestTimeout() const noexcept
    {
        return m_requestTimeout;
    }

    QCoro::Task<void> waitUntilReady(QString host,
                                     std::optional<QString> responseContains,
                                     std::stop_token cancellation) const override;

private:
    std::chrono::milliseconds m_timeout;
    std::chrono::milliseconds m_retryDelay;
    std::chrono::milliseconds m_requestTimeout;
};

} // namespace tavolen::runtime
