#pragma once

#include "protocol/TavolenRuntimeServiceRequest.h"
#include "protocol/TavolenRuntimeServiceResponse.h"

#include <QByteArray>

namespace tavolen::protocol {

// The protocol version both programs speak: the application pings with it and the service
// answers a matching ping with it.
constexpr qint64 runtimeServiceProtocolVersion = 3;

// One compact JSON document per message: an object with exactly one member naming the case,
// whose value is an object of the payload fields ("_0" for an unlabelled payload; an absent
// optional payload is left out). Dates are seconds since 2001-01-01 UTC.
[[nodiscard]] QByteArray encode(const TavolenRuntimeServiceRequest &request);
[[nodiscard]] QByteArray encode(const TavolenRuntimeServiceResponse &response);

// The name of the message's case on the wire: "ping", "start", ... and "ready", "completed", ...
[[nodiscard]] QString caseName(const TavolenRuntimeServiceRequest &request);
[[nodiscard]] QString caseName(const TavolenRuntimeServiceResponse &response);

// Throw core::JsonSyntaxError for a document that is not JSON and core::JsonDecodeError for one
// that is not a message of the type; nothing is repaired.
[[nodiscard]] TavolenRuntimeServiceRequest decodeRequest(const QByteArray &document);
[[nodiscard]] TavolenRuntimeServiceResponse decodeResponse(const QByteArray &document);

} // namespace tavolen::protocol
