// The service's requests and the application's responses, as they arrive from the other side.

#include "protocol/TavolenRuntimeServiceCoding.h"

#include "FuzzSupport.h"

#include <optional>

using namespace tavolen;

// Nothing to set up; it exists because the replay runner calls it once before feeding any input.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The same bytes feed both checks, so one corpus reaches the request decoder and the response
    // decoder alike.
    const QByteArray document = fuzz::bytes(data, size);
    // Each check gets a decoder and an encoder for one message type; the text describes a
    // read-back mismatch for that type.
    fuzz::checkRoundTrip(
        document,
        [](const QByteArray &bytes) { return protocol::decodeRequest(bytes); },
        [](const protocol::TavolenRuntimeServiceRequest &request) {
            return protocol::encode(request);
        },
        "a request read back differs from the one written");
    fuzz::checkRoundTrip(
        document,
        [](const QByteArray &bytes) { return protocol::decodeResponse(bytes); },
        [](const protocol::TavolenRuntimeServiceResponse &response) {
            return protocol::encode(response);
        },
        "a response read back differs from the one written");
    return 0;
}
