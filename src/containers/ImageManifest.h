#pragma once

#include "containers/Descriptor.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace tavolen::containers {

// The operating system, architecture and variant an image is built for, as registries name
// them ("linux", "amd64" or "arm64", "v8").
struct ImagePlatform
{
    QString os;
    QString architecture;
    QString variant;

    // The platform of this program: linux on "amd64" for x86_64, "arm64" for aarch64.
    [[nodiscard]] static ImagePlatform current();

    // Whether an index entry for `candidate` runs here: same system and architecture, and either
    // no variant or this platform's variant.
    [[nodiscard]] bool accepts(const ImagePlatform &candidate) const;
    [[nodiscard]] QString toString() const;

    friend bool operator==(const ImagePlatform &, const ImagePlatform &) = default;
};

// Which kind of document a manifest request returned.
enum class ManifestKind { Index, Manifest };

// The kind of a manifest document by its media type (its own "mediaType" member first, then the
// Content-Type the registry sent); throws ImageFormatError for any other media type, including
// the old schema 1 manifests.
[[nodiscard]] ManifestKind
manifestKind(const QByteArray &json, const QString &contentType, const QString &subject);

// An OCI image index or Docker manifest list: one manifest per platform.
struct ImageIndex
{
    struct Entry
    {
        Descriptor descriptor;
        std::optional<ImagePlatform> platform;
    };

    QList<Entry> manifests;

    // Throws ImageFormatError naming `subject`.
    [[nodiscard]] static ImageIndex parse(const QByteArray &json, const QString &subject);

    // The first entry whose platform `platform` accepts.
    [[nodiscard]] std::optional<Descriptor> select(const ImagePlatform &platform) const;
};

// An OCI image manifest or Docker v2 manifest: the configuration and the layers, lowest first.
struct ImageManifest
{
    QString mediaType;
    Descriptor config;
    QList<Descriptor> layers;

    // Throws ImageFormatError naming `subject`, also for layers of a media type that cannot be
    // unpacked.
    [[nodiscard]] static ImageManifest parse(const QByteArray &json, const QString &subject);
};

} // namespace tavolen::containers
