/*
 * Reads and writes the runtime manifest as JSON. fromDocument parses the bytes and passes the
 * decoder to fromJson, which reads each member through the object reader, with decodeFileName
 * checking the kernel name. toJson writes the same members back. registryHostOrDefault checks the
 * optional host only when it is called, so a bad host fails only the code that asks for it, not
 * the decoding.
 */
#include "core/TavolenRuntimeResourceManifest.h"

namespace tavolen::core {

namespace {

QString decodeFileName(const JsonDecoder &decoder)
{
    QString name = decoder.string();
    // Each test keeps the name to one entry of the kernels folder: "a/b" or "../x" hold '/', and a
    // NUL would cut the name short in system calls.
    if (name.isEmpty() || name == u"." || name == u".." || name.contains(QLatin1Char('/'))
        || name.contains(QChar(0))) {
        decoder.fail(
            JsonDecodeError::Kind::DataCorrupted,
            QStringLiteral("The kernel file name \"%1\" is not a plain file name.").arg(name));
    }
    return name;
}

} // namespace

QString TavolenRuntimeResourceManifest::registryHostOrDefault() const
{
    if (!registryHost) {
        // With no host recorded, the public registry's text is returned without any check.
        return ImageReference::publicRegistry.toString();
    }
    return ImageReference::checkedRegistryHost(*registryHost,
                                               InvalidRegistryHostError::Source::RuntimeManifest);
}

JsonValue TavolenRuntimeResourceManifest::toJson() const
{
    return JsonObjectBuilder()
        .add(QStringLiteral("schemaVersion"), schemaVersion)
        .add(QStringLiteral("runtimeVersion"), runtimeVersion)
        .add(QStringLiteral("containerizationVersion"), containerizationVersion)
        .add(QStringLiteral("kernelFileName"), kernelFileName)
        .add(QStringLiteral("initImageReference"), initImageReference)
        .addOptional(QStringLiteral("registryHost"), registryHost)
        .build();
}

TavolenRuntimeResourceManifest TavolenRuntimeResourceManifest::fromJson(const JsonDecoder &decoder)
{
    const JsonObjectReader object = decoder.object();
    // Members are read in the struct's declaration order, because this aggregate initialization
    // fills the fields in that order.
    return TavolenRuntimeResourceManifest{
        object.required(QStringLiteral("schemaVersion"), &JsonDecoder::int64),
        object.required(QStringLiteral("runtimeVersion"), &JsonDecoder::string),
        object.required(QStringLiteral("containerizationVersion"), &JsonDecoder::string),
        object.required(QStringLiteral("kernelFileName"), decodeFileName),
        object.required(QStringLiteral("initImageReference"), &JsonDecoder::string),
        object.optional(QStringLiteral("registryHost"), &JsonDecoder::string),
    };
}

TavolenRuntimeResourceManifest TavolenRuntimeResourceManifest::fromDocument(QByteArrayView document)
{
    return decodeJson(
        document, JsonStyle::ServiceMessage, &TavolenRuntimeResourceManifest::fromJson);
}

} // namespace tavolen::core
