#pragma once

#include "core/Digest.h"
#include "core/Error.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace tavolen::containers {

// An image index, manifest or configuration that cannot be used: not JSON, a member missing or
// of the wrong type, or a media type this library does not handle.
class ImageFormatError : public core::Error
{
public:
    ImageFormatError(const QString &subject, const QString &reason);
};

// Media types of the documents and layers that make up an image.
namespace mediaTypes {
inline const QString ociIndex = QStringLiteral("application/vnd.oci.image.index.v1+json");
inline const QString ociManifest = QStringLiteral("application/vnd.oci.image.manifest.v1+json");
inline const QString dockerManifestList
    = QStringLiteral("application/vnd.docker.distribution.manifest.list.v2+json");
inline const QString dockerManifest
    = QStringLiteral("application/vnd.docker.distribution.manifest.v2+json");
inline const QString ociConfig = QStringLiteral("application/vnd.oci.image.config.v1+json");
inline const QString dockerConfig
    = QStringLiteral("application/vnd.docker.container.image.v1+json");
inline const QString ociLayer = QStringLiteral("application/vnd.oci.image.layer.v1.tar");
inline const QString ociLayerGzip = QStringLiteral("application/vnd.oci.image.layer.v1.tar+gzip");
inline const QString ociLayerZstd = QStringLiteral("application/vnd.oci.image.layer.v1.tar+zstd");
inline const QString dockerLayerGzip
    = QStringLiteral("application/vnd.docker.image.rootfs.diff.tar.gzip");
} // namespace mediaTypes

// How a layer's tar file is compressed.
enum class LayerCompression { None, Gzip, Zstd };

// The compression of a layer of this media type; nothing for media types that are not layers
// this library can unpack (foreign and non-distributable layers among them).
[[nodiscard]] std::optional<LayerCompression> layerCompression(const QString &mediaType);

// A reference to content by media type, digest and size in bytes.
struct Descriptor
{
    QString mediaType;
    core::Digest digest;
    qint64 size = 0;

    // Reads {"mediaType", "digest", "size"}; throws ImageFormatError naming `subject`.
    [[nodiscard]] static Descriptor fromJson(const QJsonObject &object, const QString &subject);
    [[nodiscard]] QJsonObject toJson() const;

    friend bool operator==(const Descriptor &, const Descriptor &) = default;
};

} // namespace tavolen::containers
