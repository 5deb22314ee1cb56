/*
 * Maps layer media types to a compression and converts descriptors to and from JSON objects.
 * fromJson checks the media type, then the digest, then the size, and throws ImageFormatError at
 * the first failure. toJson writes the same three members, with the size as a double.
 */
#include "containers/Descriptor.h"

#include <QJsonValue>

namespace tavolen::containers {

ImageFormatError::ImageFormatError(const QString &subject, const QString &reason)
    : core::Error(QStringLiteral("The %1 is invalid: %2").arg(subject, reason))
{}

// Docker's gzip layer type maps to the same Gzip value as OCI's. No other Docker layer type is
// recognised, and any other string gives nullopt.
std::optional<LayerCompression> layerCompression(const QString &mediaType)
{
    if (mediaType == mediaTypes::ociLayer) {
        return LayerCompression::None;
    }
    if (mediaType == mediaTypes::ociLayerGzip || mediaType == mediaTypes::dockerLayerGzip) {
        return LayerCompression::Gzip;
    }
    if (mediaType == mediaTypes::ociLayerZstd) {
        return LayerCompression::Zstd;
    }
    return std::nullopt;
}

Descriptor Descriptor::fromJson(const QJsonObject &object, const QString &subject)
{
    const QJsonValue mediaType = object.value(QLatin1String("mediaType"));
    const QJsonValue digest = object.value(QLatin1String("digest"));
    const QJsonValue size = object.value(QLatin1String("size"));
    if (!mediaType.isString() || mediaType.toString().isEmpty()) {
        throw ImageFormatError(subject, QStringLiteral("a descriptor has no media type."));
    }
    if (!digest.isString() || !core::Digest::isValid(digest.toString())) {
        throw ImageFormatError(subject, QStringLiteral("a descriptor has no valid sha256 digest."));
    }
    // JSON numbers are doubles: accept only whole, non-negative sizes that a double holds exactly.
    constexpr double largestExactInteger = 9007199254740992.0;
    // A missing or non-numeric size becomes -1 here, but the isDouble test rejects it anyway.
    const double bytes = size.toDouble(-1);
    if (!size.isDouble() || bytes < 0 || bytes > largestExactInteger
        || bytes != static_cast<double>(static_cast<qint64>(bytes))) {
        throw ImageFormatError(subject, QStringLiteral("a descriptor has no valid size."));
    }
    return Descriptor{
        mediaType.toString(), core::Digest::parse(digest.toString()), static_cast<qint64>(bytes)};
}

QJsonObject Descriptor::toJson() const
{
    return QJsonObject{{QStringLiteral("mediaType"), mediaType},
                       {QStringLiteral("digest"), digest.toString()},
                       {QStringLiteral("size"), static_cast<double>(size)}};
}

} // namespace tavolen::containers
