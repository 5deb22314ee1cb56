/*
 * Builds a two-layer OCI image with a known configuration, pushes it to a local registry and pulls
 * it through ImageStore. The test then checks the manifest, configuration and layer digests, every
 * configuration field, the stored layer bytes and one entry of each layer. Afterwards it stops the
 * registry and checks that get still answers from the local store while a new pull fails as
 * unreachable.
 */
#include "containers/ImageStore.h"
#include "containers/RegistryClient.h"
#include "core/ImageReference.h"

#include "support/LocalRegistry.h"
#include "support/OciLayout.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

namespace tavolen::containers {

namespace {

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    // An unreadable file gives empty bytes, so the failure shows up as a mismatch in the
    // comparison.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList tarEntries(const QString &path)
{
    QProcess tar;
    // -tzf lists a gzip-compressed tar; entries come back with the "./" prefix the checks below
    // look for.
    tar.start(QStringLiteral("tar"), {QStringLiteral("-tzf"), path});
    tar.waitForFinished(int(testing::generousDeadline.count()));
    return QString::fromUtf8(tar.readAllStandardOutput())
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

// An image built here, pushed with skopeo to Debian's docker-registry on loopback and pulled
// through the image store.
TEST(RegistryPull, PullsAnImageFromARealRegistry)
{
    testing::TemporaryFolder folder;
    folder.write(QStringLiteral("base/etc/hello.txt"), "hello\n");
    const QString script = folder.write(QStringLiteral("base/bin/run.sh"), "#!/bin/sh\necho hi\n");
    // The execute bits are added so the base layer records run.sh as executable.
    QFile::setPermissions(
        script, QFile::permissions(script) | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
    folder.write(QStringLiteral("app/srv/index.html"), "<h1>tiny</h1>\n");

    testing::OciImageConfig config;
    config.env = QStringList{QStringLiteral("PATH=/bin"), QStringLiteral("GREETING=hi")};
    config.entrypoint = QStringList{QStringLiteral("/bin/run.sh")};
    config.cmd = QStringList{QStringLiteral("--serve")};
    config.workingDir = QStringLiteral("/srv");
    config.user = QStringLiteral("1000:1000");
    config.exposedPorts = QStringList{QStringLiteral("80/tcp")};
    config.labels.insert(QStringLiteral("purpose"), QStringLiteral("test"));
    // The folders become layers in the order given, base first; the layout records the digests and
    // bytes compared below.
    const testing::OciLayout layout = testing::buildOciLayout(
        {folder.filePath(QStringLiteral("base")), folder.filePath(QStringLiteral("app"))},
        config,
        folder.filePath(QStringLiteral("layout")));

    testing::LocalRegistry registry;
    registry.start();
    registry.push(layout.folder, QStringLiteral("tests/tiny:1"));

    const core::ImageReference reference = core::ImageReference::onRegistry(
        registry.host(), QStringLiteral("tests/tiny"), QStringLiteral("1"));
    const QString runtime = folder.filePath(QStringLiteral("Runtime"));
    const ImageStore images(runtime + QStringLiteral("/images"),
                            ContentStore(runtime + QStringLiteral("/content")));
    // The store starts empty, so get throws before any pull.
    EXPECT_THROW((void)images.get(reference), ImageNotFoundError);

    const Image image = testing::runSync(images.pull(reference));
    EXPECT_EQ(image.manifestDigest().toString(), layout.manifestDigest);
    EXPECT_EQ(image.config.digest.toString(), layout.configDigest);
    EXPECT_EQ(image.configuration.env, config.env);
    EXPECT_EQ(image.configuration.entrypoint, config.entrypoint);
    EXPECT_EQ(image.configuration.cmd, config.cmd);
    EXPECT_EQ(image.configuration.workingDir, config.workingDir);
    EXPECT_EQ(image.configuration.user, config.user);
    EXPECT_EQ(image.configuration.exposedPorts, config.exposedPorts);
    EXPECT_EQ(image.configuration.labels, config.labels);
    EXPECT_EQ(image.configuration.architecture, ImagePlatform::current().architecture);
    // These are assertions so that the at() calls in the loop stay in range.
    ASSERT_EQ(image.layers.size(), 2);
    ASSERT_EQ(image.configuration.diffIds.size(), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(image.layers.at(i).descriptor.digest.toString(), layout.layerDigests.at(i));
        EXPECT_EQ(image.layers.at(i).descriptor.mediaType, mediaTypes::ociLayerGzip);
        EXPECT_EQ(image.layers.at(i).compression, LayerCompression::Gzip);
        // The stored layer is byte-for-byte the pushed blob, kept compressed rather than
        // re-encoded.
        EXPECT_EQ(fileBytes(image.layers.at(i).path), layout.layers.at(i));
        EXPECT_EQ(image.configuration.diffIds.at(i).toString(), layout.diffIds.at(i));
    }
    EXPECT_TRUE(tarEntries(image.layers.at(0).path).contains(QStringLiteral("./etc/hello.txt")));
    EXPECT_TRUE(tarEntries(image.layers.at(1).path).contains(QStringLiteral("./srv/index.html")));

    // Once pulled, the image is there without the registry.
    registry.stop();
    // get reads only the local store, so it still works with the registry down.
    EXPECT_EQ(images.get(reference).manifestDigest(), image.manifestDigest());
    // pull contacts the registry even for an image already stored; returning without an exception
    // fails the test, and the error kind must be Unreachable.
    try {
        testing::runSync(images.pull(reference));
        FAIL() << "pulled from a stopped registry";
    } catch (const RegistryError &error) {
        EXPECT_EQ(error.kind(), RegistryError::Kind::Unreachable) << error.what();
    }
}

} // namespace tavolen::containers
