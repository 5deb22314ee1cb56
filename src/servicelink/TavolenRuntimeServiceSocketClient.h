#pragma once

#include "core/Error.h"
#include "servicelink/TavolenRuntimeServiceTransport.h"

#include <QString>

#include <chrono>
#include <optional>
#include <stop_token>

namespace tavolen::servicelink {

// How long each kind of request may take, from connecting to the whole reply. Generous: a
// service that accepted a request and never answers must not hold its caller for good.
struct RuntimeServiceRequestDeadlines
{
    std::chrono::milliseconds ping{std::chrono::seconds(5)};
    // The engine's readiness limit (240 s) and ten minutes for pulling images and keeping
    // the first start's templates.
    std::chrono::milliseconds start{std::chrono::minutes(14)};
    std::chrono::milliseconds stop{std::chrono::minutes(3)};
    std::chrono::milliseconds remove{std::chrono::minutes(3)};
    // State, host, logs and resource usage.
    std::chrono::milliseconds query{std::chrono::seconds(30)};

    [[nodiscard]] std::chrono::milliseconds
    forRequest(const protocol::TavolenRuntimeServiceRequest &request) const;
};

// The transport to the runtime service over its Unix domain socket: a new connection per
// request, one framed request out, exactly one framed reply back, then the connection closes.
// It keeps no state between calls, so concurrent calls are independent. Closed, or gone, it
// ends the requests under way with an error at once, so that none stays suspended when the
// application ends.
class TavolenRuntimeServiceSocketClient final : public TavolenRuntimeServiceTransport
{
public:
    // Failures of the link itself. Equal when the cases are equal.
    class Error : public core::Error
    {
    public:
        enum class Case {
            // The service's socket cannot be connected to.
            InvalidProxy,
            // The reply holds zero bytes (the service could not encode its response).
            EmptyResponse,
            // No whole reply came within the request's deadline; the connection is given up.
            TimedOut,
        };

        explicit Error(Case kind);

        [[nodiscard]] Case kind() const noexcept { return m_case; }

        friend bool operator==(const Error &a, const Error &b) { return a.m_case == b.m_case; }

    private:
        Case m_case;
    };

    // Connects to protocol::runtimeServiceSocketPath(), looked up at every call.
    TavolenRuntimeServiceSocketClient() = default;
    // Connects to the socket at `socketPath`.
    explicit TavolenRuntimeServiceSocketClient(QString socketPath);
    // Connects to `socketPath`, or to the usual address looked up at every call when absent.
    TavolenRuntimeServiceSocketClient(std::optional<QString> socketPath,
                                      RuntimeServiceRequestDeadlines deadlines);
    TavolenRuntimeServiceSocketClient(const TavolenRuntimeServiceSocketClient &) = delete;
    TavolenRuntimeServiceSocketClient &operator=(const TavolenRuntimeServiceSocketClient &)
        = delete;
    TavolenRuntimeServiceSocketClient(TavolenRuntimeServiceSocketClient &&) = delete;
    TavolenRuntimeServiceSocketClient &operator=(TavolenRuntimeServiceSocketClient &&) = delete;
    // Closes.
    ~TavolenRuntimeServiceSocketClient() override;

    // Ends every request under way with runtime::CancellationError before returning (their
    // callers run on meanwhile), and every later one before it connects. On the requests' thread.
    void close();

    // Fails with runtime::CancellationError once closed, with the request's encoding error
    // (nothing is sent), Error, a
    // protocol::RuntimeServiceConnectionError when the connection ends before a whole reply,
    // or the reply's decoding error, each unchanged; with Error (TimedOut) when the request's
    // deadline passes first. A `failure` response is a normal result.
    QCoro::Task<protocol::TavolenRuntimeServiceResponse>
    send(protocol::TavolenRuntimeServiceRequest request) override;

private:
    std::optional<QString> m_socketPath;
    RuntimeServiceRequestDeadlines m_deadlines;
    std::stop_source m_closing;
};

} // namespace tavolen::servicelink
