/*
 * Each request is recorded before the reply is checked, so a test sees it even when the send
 * throws. answer() installs a reply that ignores the request and returns a copy of the given
 * response.
 */
#include "FakeRuntimeServiceTransport.h"

#include <stdexcept>

namespace tavolen::testing {

QCoro::Task<protocol::TavolenRuntimeServiceResponse>
FakeRuntimeServiceTransport::send(protocol::TavolenRuntimeServiceRequest request)
{
    requests.append(request);
    if (!reply) {
        throw std::logic_error("FakeRuntimeServiceTransport: no reply configured");
    }
    co_return reply(request);
}

void FakeRuntimeServiceTransport::answer(const protocol::TavolenRuntimeServiceResponse &response)
{
    reply = [response](const protocol::TavolenRuntimeServiceRequest &) { return response; };
}

} // namespace tavolen::testing
