#pragma once

#include "protocol/TavolenRuntimeServiceRequest.h"
#include "protocol/TavolenRuntimeServiceResponse.h"

#include <qcoro/qcorotask.h>

namespace tavolen::servicelink {

// Sends one request to the runtime service and brings back its one response. Any response,
// `failure` included, is a normal result: judging the case is the caller's work.
class TavolenRuntimeServiceTransport
{
public:
    virtual ~TavolenRuntimeServiceTransport();

    virtual QCoro::Task<protocol::TavolenRuntimeServiceResponse>
    send(protocol::TavolenRuntimeServiceRequest request) = 0;

protected:
    TavolenRuntimeServiceTransport() = default;
    TavolenRuntimeServiceTransport(const TavolenRuntimeServiceTransport &) = default;
    TavolenRuntimeServiceTransport &operator=(const TavolenRuntimeServiceTransport &) = default;
};

} // namespace tavolen::servicelink
