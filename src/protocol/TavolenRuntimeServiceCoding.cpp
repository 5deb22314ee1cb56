/*
 * Converts runtime service requests and responses to and from JSON messages, each an object whose
 * single member, named from a table of case names, holds the payload object. Encoding visits the
 * variant with a set of lambdas to build the payload. Decoding first finds the one case member,
 * then reads that case's fields. The name tables must follow the variants' alternative order,
 * since an alternative's index picks its name and a decoded name's index picks the alternative.
 */
#include "protocol/TavolenRuntimeServiceCoding.h"

#include <array>
#include <optional>

namespace tavolen::protocol {

namespace {

using core::JsonDecodeError;
using core::JsonDecoder;
using core::JsonObjectBuilder;
using core::JsonObjectReader;
using core::JsonStyle;
using core::JsonValue;

using Request = TavolenRuntimeServiceRequest;
using Response = TavolenRuntimeServiceResponse;

// Merges several lambdas into one visitor for std::visit; overload resolution prefers a lambda for
// the exact type over the generic one.
template<typename... Ts>
struct Overloaded : Ts...
{
    using Ts::operator()...;
};
template<typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Case names in the variants' order.
constexpr std::array<const char16_t *, 8> requestCases{
    u"ping", u"start", u"stop", u"state", u"host", u"logs", u"resourceUsage", u"remove"};
// Index i names the response alternative at index i, so Completed is "completed" at 1 and Failure
// is "failure" at 6.
constexpr std::array<const char16_t *, 7> responseCases{
    u"ready", u"completed", u"state", u"host", u"logs", u"resourceUsage", u"failure"};

// These catch a case added to a variant without a name, but not two names swapped; the order is
// kept by hand.
static_assert(requestCases.size() == std::variant_size_v<decltype(Request::value)>);
static_assert(responseCases.size() == std::variant_size_v<decltype(Response::value)>);

template<typename Variant, std::size_t N>
QString nameOf(const std::array<const char16_t *, N> &names, const Variant &value)
{
    // A variant left valueless by an exception has index variant_npos, which at() rejects with
    // std::out_of_range.
    return QString::fromUtf16(names.at(value.index()));
}

QByteArray message(const QString &caseName, JsonValue payload)
{
    // For a Ping with version 3 this yields one object whose only member "ping" holds
    // {"clientVersion": 3}.
    return core::writeJson(JsonObjectBuilder().add(caseName, std::move(payload)).build(),
                           JsonStyle::ServiceMessage);
}

JsonValue projectPayload(const core::Project &project)
{
    return JsonObjectBuilder().add(QStringLiteral("project"), project.toJson()).build();
}

// Puts a payload that has no field name under "_0", the key the decoders read for State, Logs and
// ResourceUsage responses.
JsonValue unlabelled(JsonValue value)
{
    return JsonObjectBuilder().add(QStringLiteral("_0"), std::move(value)).build();
}

// The index of the one member that names a case; other members are ignored and a repeated
// key counts once.
template<std::size_t N>
std::size_t caseIndex(const JsonObjectReader &object,
                      const std::array<const char16_t *, N> &names,
                      const QString &typeName)
{
    // Traced: {"ping":{},"x":1} gives 0; a repeated "ping" still gives 0 because several is set
    // only for a different index; {"ping":{},"stop":{}} and {} both throw.
    std::optional<std::size_t> found;
    bool several = false;
    for (const core::JsonMember &member : object.object().members()) {
        for (std::size_t i = 0; i < N; ++i) {
            if (member.key == QStringView(names.at(i))) {
                several = several || (found && *found != i);
                found = i;
            }
        }
    }
    // The error carries the decoder's coding path and the type name, so the failing message can be
    // located.
    if (!found || several) {
        throw JsonDecodeError(JsonDecodeError::Kind::TypeMismatch,
                              object.decoder().codingPath(),
                              QStringLiteral("Invalid number of keys found, expected one."),
                              typeName);
    }
    return *found;
}

core::Project projectOf(const JsonObjectReader &payload)
{
    return payload.required(QStringLiteral("project"), &core::Project::fromJson);
}

Request requestFromJson(const JsonDecoder &decoder)
{
    const JsonObjectReader object = decoder.object();
    const std::size_t index
        = caseIndex(object, requestCases, QStringLiteral("TavolenRuntimeServiceRequest"));
    // The payload comes from the case's member, so that member's value must itself be an object of
    // fields.
    const JsonObjectReader payload
        = object.required(QString::fromUtf16(requestCases.at(index))).object();
    // Case numbers follow requestCases; caseIndex returns only indexes below eight, so default is
    // "remove".
    switch (index) {
    case 0:
        return {
            Request::Ping{payload.required(QStringLiteral("clientVersion"), &JsonDecoder::int64)}};
    case 1:
        return {Request::Start{projectOf(payload)}};
    case 2:
        return {Request::Stop{projectOf(payload)}};
    case 3:
        return {Request::State{projectOf(payload)}};
    case 4:
        return {Request::Host{projectOf(payload)}};
    case 5: {
        // Read in this order: project, service, tail.
        core::Project project = projectOf(payload);
        const core::ProjectLogService service
            = payload.required(QStringLiteral("service"), core::projectLogServiceFromJson);
        const qint64 tail = payload.required(QStringLiteral("tail"), &JsonDecoder::int64);
        return {Request::Logs{std::move(project), service, tail}};
    }
    case 6:
        return {Request::ResourceUsage{projectOf(payload)}};
    default:
        return {Request::Remove{projectOf(payload)}};
    }
}

Response responseFromJson(const JsonDecoder &decoder)
{
    const JsonObjectReader object = decoder.object();
    const std::size_t index
        = caseIndex(object, responseCases, QStringLiteral("TavolenRuntimeServiceResponse"));
    const JsonObjectReader payload
        = object.required(QString::fromUtf16(responseCases.at(index))).object();
    // Unlabelled payloads use the same key that unlabelled() writes.
    const QString unlabelledKey = QStringLiteral("_0");
    switch (index) {
    case 0:
        return {Response::Ready{
            payload.required(QStringLiteral("serviceVersion"), &JsonDecoder::int64)}};
    case 1:
        return {Response::Completed{}};
    case 2:
        return {Response::State{payload.required(unlabelledKey, &core::ProjectState::fromJson)}};
    case 3:
        // Host reads "_0" as optional, so {"host":{}} decodes to a Host without an address,
        // matching what encode writes for one.
        return {Response::Host{payload.optional(unlabelledKey, &JsonDecoder::string)}};
    case 4:
        return {Response::Logs{payload.required(unlabelledKey, &JsonDecoder::string)}};
    case 5:
        return {Response::ResourceUsage{
            payload.required(unlabelledKey, &core::ProjectRuntimeResourceUsage::fromJson)}};
    default:
        return {
            Response::Failure{payload.required(QStringLiteral("message"), &JsonDecoder::string)}};
    }
}

} // namespace

QByteArray encode(const TavolenRuntimeServiceRequest &request)
{
    // The generic lambda covers the six requests whose payload is only the project; Ping and Logs
    // carry fields of their own.
    const auto payload = Overloaded{
        [](const Request::Ping &ping) {
            return JsonObjectBuilder()
                .add(QStringLiteral("clientVersion"), ping.clientVersion)
                .build();
        },
        [](const Request::Logs &logs) {
            return JsonObjectBuilder()
                .add(QStringLiteral("project"), logs.project.toJson())
                .add(QStringLiteral("service"), core::toText(logs.service))
                .add(QStringLiteral("tail"), logs.tail)
                .build();
        },
        [](const auto &projectRequest) { return projectPayload(projectRequest.project); },
    };
    return message(nameOf(requestCases, request.value), std::visit(payload, request.value));
}

QByteArray encode(const TavolenRuntimeServiceResponse &response)
{
    // Completed carries nothing, so its message is {"completed":{}}.
    const auto payload = Overloaded{
        [](const Response::Ready &ready) {
            return JsonObjectBuilder()
                .add(QStringLiteral("serviceVersion"), ready.serviceVersion)
                .build();
        },
        [](const Response::Completed &) { return JsonObjectBuilder().build(); },
        [](const Response::State &state) { return unlabelled(state.state.toJson()); },
        [](const Response::Host &host) {
            // addOptional leaves "_0" out when the address is absent, so the payload becomes an
            // empty object.
            return JsonObjectBuilder().addOptional(QStringLiteral("_0"), host.address).build();
        },
        [](const Response::Logs &logs) { return unlabelled(logs.text); },
        [](const Response::ResourceUsage &usage) { return unlabelled(usage.usage.toJson()); },
        [](const Response::Failure &failure) {
            return JsonObjectBuilder().add(QStringLiteral("message"), failure.message).build();
        },
    };
    return message(nameOf(responseCases, response.value), std::visit(payload, response.value));
}

// Gives the same wire name that encode uses as the message's only key.
QString caseName(const TavolenRuntimeServiceRequest &request)
{
    return nameOf(requestCases, request.value);
}

QString caseName(const TavolenRuntimeServiceResponse &response)
{
    return nameOf(responseCases, response.value);
}

TavolenRuntimeServiceRequest decodeRequest(const QByteArray &document)
{
    // requestFromJson reads the parsed root, so a syntax error and a shape error both surface as
    // exceptions from this call.
    return core::decodeJson(document, JsonStyle::ServiceMessage, requestFromJson);
}

TavolenRuntimeServiceResponse decodeResponse(const QByteArray &document)
{
    return core::decodeJson(document, JsonStyle::ServiceMessage, responseFromJson);
}

} // namespace tavolen::protocol
