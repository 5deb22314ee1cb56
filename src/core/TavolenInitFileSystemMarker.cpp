/*
 * Converts the init file-system marker to and from JSON under the same five keys in both
 * directions. fromDocument decodes in the ServiceMessage style, not the StoredFile style the
 * stored manifests use.
 */
#include "core/TavolenInitFileSystemMarker.h"

namespace tavolen::core {

JsonValue TavolenInitFileSystemMarker::toJson() const
{
    return JsonObjectBuilder()
        .add(QStringLiteral("schemaVersion"), schemaVersion)
        .add(QStringLiteral("initImageReference"), initImageReference)
        .add(QStringLiteral("init"), init)
        .add(QStringLiteral("initSource"), initSource)
        .add(QStringLiteral("initSHA256"), initSHA256)
        .build();
}

TavolenInitFileSystemMarker TavolenInitFileSystemMarker::fromJson(const JsonDecoder &decoder)
{
    const JsonObjectReader object = decoder.object();
    // schemaVersion is taken as any 64-bit integer; no value is rejected.
    return TavolenInitFileSystemMarker{
        object.required(QStringLiteral("schemaVersion"), &JsonDecoder::int64),
        object.required(QStringLiteral("initImageReference"), &JsonDecoder::string),
        object.required(QStringLiteral("init"), &JsonDecoder::string),
        object.required(QStringLiteral("initSource"), &JsonDecoder::string),
        object.required(QStringLiteral("initSHA256"), &JsonDecoder::string),
    };
}

TavolenInitFileSystemMarker TavolenInitFileSystemMarker::fromDocument(QByteArrayView document)
{
    return decodeJson(document, JsonStyle::ServiceMessage, &TavolenInitFileSystemMarker::fromJson);
}

} // namespace tavolen::core
