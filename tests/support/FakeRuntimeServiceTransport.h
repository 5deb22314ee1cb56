#pragma once

#include "servicelink/TavolenRuntimeServiceTransport.h"

#include <QList>

#include <functional>

namespace tavolen::testing {

// A transport in memory: records every request and answers it with `reply`, which may throw to
// stand for a failed send. Without a `reply` every send fails.
class FakeRuntimeServiceTransport final : public servicelink::TavolenRuntimeServiceTransport
{
public:
    using Reply = std::function<protocol::TavolenRuntimeServiceResponse(
        const protocol::TavolenRuntimeServiceRequest &)>;

    QCoro::Task<protocol::TavolenRuntimeServiceResponse>
    send(protocol::TavolenRuntimeServiceRequest request) override;

    // Answers every request with `response`.
    void answer(const protocol::TavolenRuntimeServiceResponse &response);

    Reply reply;
    QList<protocol::TavolenRuntimeServiceRequest> requests;
};

} // namespace tavolen::testing
