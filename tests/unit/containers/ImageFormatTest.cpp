/*
 * Tests the parsers for container image documents. ImageConfiguration::parse reads process
 * defaults, labels and layer diff ids from a configuration. ImageManifest::parse reads the
 * configuration and layer descriptors and refuses layers that cannot be unpacked. layerCompression
 * maps a layer media type to its compression, manifestKind classifies a document from its body and
 * content type, and ImageIndex::select picks the entry matching a platform. Each parse takes the
 * document and a second string, and every refusal is an ImageFormatError.
 */
#include "containers/ImageConfiguration.h"
#include "containers/ImageManifest.h"

#include "support/PrintTo.h"

#include <gtest/gtest.h>

namespace tavolen::containers {

namespace {

// Builds a descriptor whose sha256 digest is 64 copies of `fill`, so a test can tell entries apart
// by the first hex character. For example, fill '4' gives sha256:444…4.
QByteArray descriptorJson(const char *mediaType, char fill, int size)
{
    return QByteArray(R"({"mediaType":")") + mediaType + R"(","digest":"sha256:)"
           + QByteArray(64, fill) + R"(","size":)" + QByteArray::number(size) + "}";
}

// A schema 2 manifest with no mediaType member, one configuration descriptor (fill 'c', size 10)
// and one layer (fill 'a', size 20) of the given type.
QByteArray manifestWithLayer(const char *layerType)
{
    return R"({"schemaVersion":2,"config":)"
           + descriptorJson("application/vnd.docker.container.image.v1+json", 'c', 10)
           + R"(,"layers":[)" + descriptorJson(layerType, 'a', 20) + "]}";
}

} // namespace

TEST(ImageConfiguration, ReadsTheProcessDefaultsAndLayers)
{
    const QByteArray json = R"({
        "architecture": "amd64", "os": "linux",
        "config": {
            "Env": ["PATH=/usr/local/bin:/usr/bin", "PHP_VERSION=8.4.1"],
            "Entrypoint": ["docker-php-entrypoint"], "Cmd": ["apache2-foreground"],
            "WorkingDir": "/var/www/html", "User": "www-data",
            "ExposedPorts": {"443/tcp": {}, "80/tcp": {}},
            "Labels": {"maintainer": "someone"}, "StopSignal": "SIGWINCH"
        },
        "rootfs": {"type": "layers", "diff_ids": ["sha256:)"
                            + QByteArray(64, 'd') + R"("]},
        "history": [{"created_by": "x"}]
    })";
    const ImageConfiguration configuration = ImageConfiguration::parse(json, QStringLiteral("c"));
    EXPECT_EQ(configuration.os, QStringLiteral("linux"));
    EXPECT_EQ(configuration.architecture, QStringLiteral("amd64"));
    EXPECT_EQ(configuration.env,
              (QStringList{QStringLiteral("PATH=/usr/local/bin:/usr/bin"),
                           QStringLiteral("PHP_VERSION=8.4.1")}));
    EXPECT_EQ(configuration.entrypoint, QStringList{QStringLiteral("docker-php-entrypoint")});
    EXPECT_EQ(configuration.cmd, QStringList{QStringLiteral("apache2-foreground")});
    EXPECT_EQ(configuration.workingDir, QStringLiteral("/var/www/html"));
    EXPECT_EQ(configuration.user, QStringLiteral("www-data"));
    // The port list comes from the keys of ExposedPorts, and the empty objects they map to are not
    // kept.
    EXPECT_EQ(configuration.exposedPorts,
              (QStringList{QStringLiteral("443/tcp"), QStringLiteral("80/tcp")}));
    EXPECT_EQ(configuration.labels.value(QStringLiteral("maintainer")), QStringLiteral("someone"));
    ASSERT_EQ(configuration.diffIds.size(), 1);
    // The diff id digest is read with the "sha256:" prefix separated from its hex.
    EXPECT_EQ(configuration.diffIds.first().hex(), QString(64, QLatin1Char('d')));

    // Null and absent members are empty; a member of the wrong type is refused.
    const ImageConfiguration bare = ImageConfiguration::parse(
        R"({"config":{"Entrypoint":null,"Cmd":null}})", QStringLiteral("c"));
    EXPECT_TRUE(bare.entrypoint.isEmpty());
    EXPECT_TRUE(bare.env.isEmpty());
    // Env must be an array, so a single string is refused rather than taken as one entry.
    EXPECT_THROW(
        (void)ImageConfiguration::parse(R"({"config":{"Env":"A=1"}})", QStringLiteral("c")),
        ImageFormatError);
    // Label values must be strings, so a number is refused.
    EXPECT_THROW(
        (void)ImageConfiguration::parse(R"({"config":{"Labels":{"a":1}}})", QStringLiteral("c")),
        ImageFormatError);
    // A top-level array is not a configuration.
    EXPECT_THROW((void)ImageConfiguration::parse("[]", QStringLiteral("c")), ImageFormatError);
}

TEST(ImageManifest, KeepsLayersInOrderAndRefusesWhatCannotBeUnpacked)
{
    const ImageManifest manifest = ImageManifest::parse(
        manifestWithLayer("application/vnd.docker.image.rootfs.diff.tar.gzip"),
        QStringLiteral("m"));
    // Without a mediaType member the manifest counts as an OCI manifest, even though its layer has
    // a Docker media type.
    EXPECT_EQ(manifest.mediaType, mediaTypes::ociManifest);
    ASSERT_EQ(manifest.layers.size(), 1);
    EXPECT_EQ(manifest.layers.first().size, 20);
    // The Docker gzip layer type and the OCI zstd and plain tar types each map to their
    // compression.
    EXPECT_EQ(layerCompression(manifest.layers.first().mediaType), LayerCompression::Gzip);
    EXPECT_EQ(layerCompression(mediaTypes::ociLayerZstd), LayerCompression::Zstd);
    EXPECT_EQ(layerCompression(mediaTypes::ociLayer), LayerCompression::None);

    // A foreign layer type is refused when the manifest is parsed.
    EXPECT_THROW((void)ImageManifest::parse(
                     manifestWithLayer("application/vnd.docker.image.rootfs.foreign.diff.tar.gzip"),
                     QStringLiteral("m")),
                 ImageFormatError);
    // A schema 1 body is refused by schemaVersion alone.
    EXPECT_THROW(
        (void)ImageManifest::parse(R"({"schemaVersion":1,"fsLayers":[]})", QStringLiteral("m")),
        ImageFormatError);
    // A negative or fractional size is no size.
    QByteArray fractional = manifestWithLayer("application/vnd.oci.image.layer.v1.tar");
    // Only the layer's size changes, from 20 to 20.5, so the refusal comes from that member.
    fractional.replace(R"("size":20)", R"("size":20.5)");
    EXPECT_THROW((void)ImageManifest::parse(fractional, QStringLiteral("m")), ImageFormatError);

    // Old schema 1 manifests are recognised by their media type and refused.
    EXPECT_THROW((void)manifestKind(R"({"schemaVersion":1})",
                                    QStringLiteral("application/vnd.docker.distribution.manifest."
                                                   "v1+prettyjws"),
                                    QStringLiteral("m")),
                 ImageFormatError);
    // A parameter after the media type, here a charset, does not stop the index type from being
    // recognised.
    EXPECT_EQ(manifestKind(R"({"schemaVersion":2})",
                           QStringLiteral("application/vnd.oci.image.index.v1+json; charset=utf-8"),
                           QStringLiteral("m")),
              ManifestKind::Index);
}

TEST(ImageIndex, SelectsThisPlatformsManifest)
{
    // chopped(1) drops the descriptor's closing brace so that a platform member can be added
    // before closing it again.
    const auto entry = [](char fill, const char *platform) {
        return descriptorJson("application/vnd.oci.image.manifest.v1+json", fill, 100).chopped(1)
               + R"(,"platform":)" + platform + "}";
    };
    // Entries are told apart by their digest fill, 1 to 5, and include an unknown platform, an arm
    // v7 entry and a Windows entry that must not be picked.
    const QByteArray json = R"({"schemaVersion":2,"manifests":[)"
                            + entry('1', R"({"os":"unknown","architecture":"unknown"})") + ","
                            + entry('2', R"({"os":"linux","architecture":"arm","variant":"v7"})")
                            + ","
                            + entry('3', R"({"os":"linux","architecture":"arm64","variant":"v8"})")
                            + "," + entry('4', R"({"os":"linux","architecture":"amd64"})") + ","
                            + entry('5', R"({"os":"windows","architecture":"amd64"})") + "]}";
    const ImageIndex index = ImageIndex::parse(json, QStringLiteral("i"));
    ASSERT_EQ(index.manifests.size(), 5);

    const auto selected = [&index](const ImagePlatform &platform) {
        const std::optional<Descriptor> descriptor = index.select(platform);
        // Gives '-' when no entry matches, so each check is a single character comparison.
        return descriptor ? descriptor->digest.hex().at(0) : QLatin1Char('-');
    };
    // amd64 with no variant picks entry 4, arm64 v8 picks entry 3, and riscv64 has no entry.
    EXPECT_EQ(selected({QStringLiteral("linux"), QStringLiteral("amd64"), {}}), QLatin1Char('4'));
    EXPECT_EQ(selected({QStringLiteral("linux"), QStringLiteral("arm64"), QStringLiteral("v8")}),
              QLatin1Char('3'));
    EXPECT_EQ(selected({QStringLiteral("linux"), QStringLiteral("riscv64"), {}}), QLatin1Char('-'));

    // The machine running the tests must be Linux on amd64 or arm64.
    const ImagePlatform here = ImagePlatform::current();
    EXPECT_EQ(here.os, QStringLiteral("linux"));
    EXPECT_TRUE(here.architecture == QLatin1String("amd64")
                || here.architecture == QLatin1String("arm64"));
}

} // namespace tavolen::containers
