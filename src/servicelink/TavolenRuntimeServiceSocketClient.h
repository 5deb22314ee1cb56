#pragma once

#include "core/Error.h"
#include "servicelink/TavolenRuntimeServiceTransport.h"

#include <QString>

#include <optional>

namespace tavolen::servicelink {

// The transport to the runtime service over its Unix domain socket: a new connection per
// request, one framed request out, exactly one framed reply back, then the connection closes.
// It keeps no state between calls, so concurrent calls are independent.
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

    // Fails with the request's encoding error (nothing is sent), Error, a
    // protocol::RuntimeServiceConnectionError when the connection ends before a whole reply,
    // or the reply's decoding error, each unchanged. A `failure` response is a normal result.
    // There is no time-out: the service's operations may take minutes.
    QCoro::Task<protocol::TavolenRuntimeServiceResponse>
    send(protocol::TavolenRuntimeServiceRequest request) override;

private:
    std::optional<QString> m_socketPath;
};

} // namespace tavolen::servicelink
