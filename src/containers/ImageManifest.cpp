/*
 * Parses the documents a registry returns for an image. manifestKind sorts a response into index
 * or manifest by its media type, ImageIndex::parse and select pick the manifest for a platform out
 * of an index, and ImageManifest::parse reads one manifest's configuration and layer descriptors.
 * ImagePlatform describes the running program's platform and decides which index entries match it.
 * Every failure in these paths throws ImageFormatError carrying the caller's subject.
 */
#include "containers/ImageManifest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSysInfo>

namespace tavolen::containers {

namespace {

// Malformed JSON and JSON whose top level is not an object, such as an array, both throw the same
// error.
QJsonObject parseObject(const QByteArray &json, const QString &subject)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        throw ImageFormatError(subject, QStringLiteral("it is not a JSON object."));
    }
    return document.object();
}

void requireSchemaVersion2(const QJsonObject &object, const QString &subject)
{
    // toInt(-1) maps a missing, text or non-integer schemaVersion to -1, so only the number 2
    // passes; {"schemaVersion":"2"} is refused.
    if (object.value(QLatin1String("schemaVersion")).toInt(-1) != 2) {
        throw ImageFormatError(subject, QStringLiteral("its schemaVersion is not 2."));
    }
}

// The "mediaType" member when present; it must then be a text.
QString declaredMediaType(const QJsonObject &object, const QString &subject)
{
    const QJsonValue value = object.value(QLatin1String("mediaType"));
    if (value.isUndefined() || value.isNull()) {
        return {};
    }
    if (!value.isString()) {
        throw ImageFormatError(subject, QStringLiteral("its mediaType is not a text."));
    }
    return value.toString();
}

// Missing, null or non-array members all give "is missing."; an empty array passes and yields no
// entries.
QJsonArray requireArray(const QJsonObject &object, const QString &name, const QString &subject)
{
    const QJsonValue value = object.value(name);
    if (!value.isArray()) {
        throw ImageFormatError(subject, QStringLiteral("%1 is missing.").arg(name));
    }
    return value.toArray();
}

QString optionalText(const QJsonObject &object, const QString &name, const QString &subject)
{
    const QJsonValue value = object.value(name);
    if (value.isUndefined() || value.isNull()) {
        return {};
    }
    if (!value.isString()) {
        throw ImageFormatError(subject, QStringLiteral("%1 is not a text.").arg(name));
    }
    return value.toString();
}

} // namespace

ImagePlatform ImagePlatform::current()
{
    // Qt reports the architecture the program was built for; any name other than the two below is
    // passed through unchanged, with no variant.
    const QString architecture = QSysInfo::buildCpuArchitecture();
    if (architecture == QLatin1String("x86_64")) {
        return {QStringLiteral("linux"), QStringLiteral("amd64"), {}};
    }
    if (architecture == QLatin1String("arm64")) {
        return {QStringLiteral("linux"), QStringLiteral("arm64"), QStringLiteral("v8")};
    }
    return {QStringLiteral("linux"), architecture, {}};
}

bool ImagePlatform::accepts(const ImagePlatform &candidate) const
{
    // A candidate without a variant matches any variant here, so linux/arm64/v8 accepts
    // linux/arm64 but not linux/arm64/v7; os and architecture must match exactly, case included.
    return candidate.os == os && candidate.architecture == architecture
           && (candidate.variant.isEmpty() || candidate.variant == variant);
}

QString ImagePlatform::toString() const
{
    QString text = os + QLatin1Char('/') + architecture;
    if (!variant.isEmpty()) {
        text += QLatin1Char('/') + variant;
    }
    return text;
}

ManifestKind
manifestKind(const QByteArray &json, const QString &contentType, const QString &subject)
{
    // The body is parsed even when the Content-Type alone would decide, so a body that is not a
    // JSON object is refused before its type is looked at.
    QString mediaType = declaredMediaType(parseObject(json, subject), subject);
    if (mediaType.isEmpty()) {
        // "application/...+json; charset=utf-8" names the same type.
        mediaType = contentType.section(QLatin1Char(';'), 0, 0).trimmed();
    }
    if (mediaType == mediaTypes::ociIndex || mediaType == mediaTypes::dockerManifestList) {
        return ManifestKind::Index;
    }
    if (mediaType == mediaTypes::ociManifest || mediaType == mediaTypes::dockerManifest) {
        return ManifestKind::Manifest;
    }
    throw ImageFormatError(
        subject, QStringLiteral("its media type \"%1\" is not supported.").arg(mediaType));
}

ImageIndex ImageIndex::parse(const QByteArray &json, const QString &subject)
{
    const QJsonObject object = parseObject(json, subject);
    requireSchemaVersion2(object, subject);
    ImageIndex index;
    for (const QJsonValue value : requireArray(object, QStringLiteral("manifests"), subject)) {
        if (!value.isObject()) {
            throw ImageFormatError(subject, QStringLiteral("a manifest entry is not an object."));
        }
        const QJsonObject entry = value.toObject();
        std::optional<ImagePlatform> platform;
        // An entry with no platform, or a platform that is not an object, keeps an empty optional
        // and is never chosen by select; its descriptor is still recorded.
        if (const QJsonValue platformValue = entry.value(QLatin1String("platform"));
            platformValue.isObject()) {
            const QJsonObject fields = platformValue.toObject();
            platform = ImagePlatform{optionalText(fields, QStringLiteral("os"), subject),
                                     optionalText(fields, QStringLiteral("architecture"), subject),
                                     optionalText(fields, QStringLiteral("variant"), subject)};
        }
        index.manifests.append(Entry{Descriptor::fromJson(entry, subject), platform});
    }
    return index;
}

std::optional<Descriptor> ImageIndex::select(const ImagePlatform &platform) const
{
    for (const Entry &entry : manifests) {
        // Entries pointing at something other than an image manifest, such as a nested index, are
        // passed over even when their platform matches.
        const bool isManifest = entry.descriptor.mediaType == mediaTypes::ociManifest
                                || entry.descriptor.mediaType == mediaTypes::dockerManifest;
        // The first acceptable entry in document order wins, so with two linux/arm64 entries
        // lacking variants the earlier one is returned.
        if (isManifest && entry.platform && platform.accepts(*entry.platform)) {
            return entry.descriptor;
        }
    }
    return std::nullopt;
}

ImageManifest ImageManifest::parse(const QByteArray &json, const QString &subject)
{
    const QJsonObject object = parseObject(json, subject);
    requireSchemaVersion2(object, subject);
    const QString mediaType = declaredMediaType(object, subject);
    if (!mediaType.isEmpty() && mediaType != mediaTypes::ociManifest
        && mediaType != mediaTypes::dockerManifest) {
        throw ImageFormatError(
            subject,
            QStringLiteral("its media type \"%1\" is not an image manifest.").arg(mediaType));
    }
    const QJsonValue config = object.value(QLatin1String("config"));
    if (!config.isObject()) {
        throw ImageFormatError(subject, QStringLiteral("config is missing."));
    }
    // A manifest with no mediaType member is recorded as an OCI manifest; a declared type other
    // than the two manifest types was already refused above.
    ImageManifest manifest{mediaType.isEmpty() ? mediaTypes::ociManifest : mediaType,
                           Descriptor::fromJson(config.toObject(), subject),
                           {}};
    // The config descriptor must carry one of the two configuration media types; anything else
    // stops the parse before the layers are read.
    if (manifest.config.mediaType != mediaTypes::ociConfig
        && manifest.config.mediaType != mediaTypes::dockerConfig) {
        throw ImageFormatError(subject,
                               QStringLiteral("its configuration has the media type \"%1\", which "
                                              "is not a container image configuration.")
                                   .arg(manifest.config.mediaType));
    }
    for (const QJsonValue value : requireArray(object, QStringLiteral("layers"), subject)) {
        if (!value.isObject()) {
            throw ImageFormatError(subject, QStringLiteral("a layer entry is not an object."));
        }
        Descriptor layer = Descriptor::fromJson(value.toObject(), subject);
        // layerCompression gives no value for media types that cannot be unpacked; the first such
        // layer aborts the whole parse and the message names its digest.
        if (!layerCompression(layer.mediaType)) {
            throw ImageFormatError(subject,
                                   QStringLiteral("layer %1 has the unsupported media type \"%2\".")
                                       .arg(layer.digest.toString(), layer.mediaType));
        }
        manifest.layers.append(std::move(layer));
    }
    return manifest;
}

} // namespace tavolen::containers
