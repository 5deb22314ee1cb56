#pragma once

#include "containers/Descriptor.h"
#include "containers/ImageConfiguration.h"
#include "core/ImageReference.h"

#include <QList>
#include <QString>

namespace tavolen::containers {

// One layer of an image as the root-file-system code unpacks it: its descriptor, the path of its
// blob in the content store (a tar file, compressed as `compression` says) and its position
// (lowest layer first in Image::layers).
struct ImageLayer
{
    Descriptor descriptor;
    QString path;
    LayerCompression compression = LayerCompression::Gzip;

    friend bool operator==(const ImageLayer &, const ImageLayer &) = default;
};

// An image of the local store, complete on disk: the platform manifest it was recorded with, its
// configuration and its layers.
struct Image
{
    core::ImageReference reference;
    Descriptor manifest; // the platform manifest: its digest, media type and size
    Descriptor config;
    ImageConfiguration configuration;
    QList<ImageLayer> layers; // lowest first

    [[nodiscard]] const core::Digest &manifestDigest() const noexcept { return manifest.digest; }
};

} // namespace tavolen::containers
