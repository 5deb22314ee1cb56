/*
 * Tests ImageStore end to end against FakeRegistry, which serves images from a loopback HTTP
 * server. A pull resolves a reference through RegistryClient, checks every document and blob
 * against its digest, keeps them in a ContentStore under content/, and records the reference in
 * images/references.json. get and lookup read that record back, and remove drops a reference
 * together with blobs no other image uses. Each test gets a fresh folder and registry, counts
 * server requests to show what a pull fetches, checks that content/ingest ends up empty, and
 * checks failures by error kind and description.
 */
#include "containers/ImageStore.h"

#include "containers/RegistryClient.h"
#include "core/Files.h"

#include "support/CaseName.h"
#include "support/FakeRegistry.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <ostream>

namespace tavolen::containers {

namespace {

using testing::FakeRegistry;
using testing::LoopbackHttpServer;

// The two platforms whose index entries the tests pick between.
const ImagePlatform amd64{QStringLiteral("linux"), QStringLiteral("amd64"), {}};
const ImagePlatform arm64{QStringLiteral("linux"), QStringLiteral("arm64"), QStringLiteral("v8")};

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    // An unreadable file reads as empty, so a comparison fails instead of throwing.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A fixed pattern depending on `seed`, so equal-sized layers with different seeds get different
// digests. With seed 'a', byte 1 is 'a' + 31.
QByteArray layerBytes(qsizetype size, char seed)
{
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(seed + (i * 31) % 97);
    }
    return bytes;
}

class ImageStoreTest : public ::testing::Test
{
protected:
    // The platform decides which index entry a pull resolves to, and the generous timeout keeps a
    // slow machine from failing the transfer.
    [[nodiscard]] std::shared_ptr<RegistryClient> client(const ImagePlatform &platform
                                                         = amd64) const
    {
        RegistryClient::Options options;
        options.platform = platform;
        options.transferTimeout = testing::generousDeadline;
        return std::make_shared<RegistryClient>(options);
    }
    // Each call builds a new store over the same two folders, so stores made in one test share
    // their index and their blobs.
    [[nodiscard]] ImageStore store(const ImagePlatform &platform = amd64) const
    {
        return {m_runtime.filePath(QStringLiteral("images")),
                ContentStore(m_runtime.filePath(QStringLiteral("content"))),
                client(platform)};
    }
    // Every reference points at the fake registry's host:port.
    [[nodiscard]] core::ImageReference reference(const QString &repositoryAndTag) const
    {
        return core::ImageReference::parse(m_registry.host() + QLatin1Char('/') + repositoryAndTag);
    }
    // Blob file names are the hex part of their digests, which is why checks strip the 7-character
    // "sha256:" prefix.
    [[nodiscard]] QStringList storedBlobs() const
    {
        return QDir(m_runtime.filePath(QStringLiteral("content/blobs/sha256")))
            .entryList(QDir::Files);
    }
    // Hidden files are listed too, so a leftover partial download is caught whatever its name.
    [[nodiscard]] QStringList ingestFiles() const
    {
        return QDir(m_runtime.filePath(QStringLiteral("content/ingest")))
            .entryList(QDir::Files | QDir::Hidden);
    }
    [[nodiscard]] int requests(const QString &path) const
    {
        return m_registry.server().requestCount(path);
    }

    testing::TemporaryFolder m_runtime;
    // Mutable so the const helpers can reach its server and request counts.
    mutable FakeRegistry m_registry;
};

} // namespace

TEST_F(ImageStoreTest, PullStoresVerifiedBlobsAndRecordsTheReference)
{
    // The first layer is 3 MiB + 5 bytes, large enough to be reported in several progress steps.
    const FakeRegistry::Image pushed = m_registry.addImage(
        QStringLiteral("tests/app"),
        QStringLiteral("1"),
        {layerBytes(qsizetype{3} * 1024 * 1024 + 5, 'a'), layerBytes(1000, 'b')});
    const ImageStore images = store();
    QList<PullProgress> progress;
    const PullProgressHandler record = [&progress](const PullProgress &p) { progress.append(p); };

    const Image image
        = testing::runSync(images.pull(reference(QStringLiteral("tests/app:1")), record));

    // The digests the store reports must equal the ones the registry computed when the image was
    // pushed.
    EXPECT_EQ(image.manifestDigest().toString(), pushed.manifestDigest);
    EXPECT_EQ(image.manifest.mediaType, mediaTypes::ociManifest);
    EXPECT_EQ(image.config.digest.toString(), pushed.configDigest);
    EXPECT_EQ(image.configuration.cmd, QStringList{QStringLiteral("/bin/sh")});
    EXPECT_EQ(image.configuration.env, QStringList{QStringLiteral("PATH=/usr/bin")});
    ASSERT_EQ(image.layers.size(), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(image.layers.at(i).descriptor.digest.toString(), pushed.layerDigests.at(i));
        EXPECT_EQ(image.layers.at(i).descriptor.size, pushed.layers.at(i).size());
        // The fake registry serves its layers with a gzip media type.
        EXPECT_EQ(image.layers.at(i).compression, LayerCompression::Gzip);
        EXPECT_EQ(fileBytes(image.layers.at(i).path), pushed.layers.at(i));
    }
    EXPECT_EQ(storedBlobs().size(), 4); // manifest, configuration, two layers
    EXPECT_TRUE(ingestFiles().isEmpty());

    // The manifest request names all four media types.
    const auto manifestRequest
        = std::find_if(m_registry.server().requests().cbegin(),
                       m_registry.server().requests().cend(),
                       [](const LoopbackHttpServer::Request &r) {
                           return r.path.contains(QLatin1String("/manifests/"));
                       });
    ASSERT_NE(manifestRequest, m_registry.server().requests().cend());
    // Header names are looked up in lower case.
    const QByteArray accept = manifestRequest->headers.value("accept");
    for (const QString &type : {mediaTypes::ociIndex,
                                mediaTypes::ociManifest,
                                mediaTypes::dockerManifestList,
                                mediaTypes::dockerManifest}) {
        EXPECT_TRUE(accept.contains(type.toLatin1())) << accept.toStdString();
    }

    // Progress climbs in pieces of the large layer and ends complete.
    ASSERT_GT(progress.size(), 3);
    // The first report comes before any layer byte has arrived.
    EXPECT_EQ(progress.first().completedBytes, 0);
    const qint64 total = pushed.layers.at(0).size() + pushed.layers.at(1).size();
    // total is 3145733 + 1000 = 3146733 bytes, and the last report holds it twice along with the
    // layer count twice.
    EXPECT_EQ(progress.last(), (PullProgress{total, total, 2, 2}));
    for (qsizetype i = 1; i < progress.size(); ++i) {
        EXPECT_GE(progress.at(i).completedBytes, progress.at(i - 1).completedBytes);
    }

    // get reads the image back from the index with no network call.
    EXPECT_EQ(images.get(reference(QStringLiteral("tests/app:1"))).manifestDigest(),
              image.manifestDigest());
    EXPECT_EQ(images.references(),
              QList<core::ImageReference>{reference(QStringLiteral("tests/app:1"))});
}

TEST_F(ImageStoreTest, AnonymousTokenFromTheChallengeIsFetchedOnceAndKeptAtHome)
{
    // With a token required, the first request is answered with a bearer challenge that the client
    // must follow to /token.
    m_registry.requireToken("token-123");
    const FakeRegistry::Image pushed
        = m_registry.addImage(QStringLiteral("tests/app"), QStringLiteral("1"), {"layer"});
    // The layer is served by a storage host (another origin) the registry redirects to.
    LoopbackHttpServer storage;
    storage.route(QStringLiteral("/storage/layer"),
                  LoopbackHttpServer::Response{200, "layer", {}, false});
    // The layer blob answers 307 with a Location on the storage server, a different port and so a
    // different origin.
    m_registry.server().route(
        m_registry.blobPath(QStringLiteral("tests/app"), pushed.layerDigests.first()),
        LoopbackHttpServer::Response{
            307, {}, {{"Location", storage.baseUrl().toEncoded() + "/storage/layer"}}, false});

    const Image image = testing::runSync(store().pull(reference(QStringLiteral("tests/app:1"))));
    EXPECT_EQ(fileBytes(image.layers.first().path), QByteArray("layer"));

    // One token serves every request of the pull, so /token is asked only once.
    ASSERT_EQ(requests(QStringLiteral("/token")), 1);
    const LoopbackHttpServer::Request tokenRequest = *std::find_if(
        m_registry.server().requests().cbegin(),
        m_registry.server().requests().cend(),
        [](const LoopbackHttpServer::Request &r) { return r.path == QLatin1String("/token"); });
    const QUrlQuery query(tokenRequest.query);
    EXPECT_EQ(query.queryItemValue(QStringLiteral("service")), QStringLiteral("fake-registry"));
    // The scope is taken from the challenge, commas inside its quotes included.
    EXPECT_EQ(query.queryItemValue(QStringLiteral("scope"), QUrl::FullyDecoded),
              QStringLiteral("repository:any:pull,push"));
    ASSERT_EQ(storage.requests().size(), 1);
    // The registry's token must not be sent along to the other origin.
    EXPECT_FALSE(storage.requests().first().headers.contains("authorization"));
}

TEST_F(ImageStoreTest, IndexResolvesToThisMachinesPlatform)
{
    // Two untagged single-platform images, reachable only through the indexes below.
    const FakeRegistry::Image forAmd64 = m_registry.addImage(
        QStringLiteral("tests/multi"), {}, {"amd64 layer"}, QStringLiteral("amd64"));
    const FakeRegistry::Image forArm64 = m_registry.addImage(
        QStringLiteral("tests/multi"), {}, {"arm64 layer"}, QStringLiteral("arm64"));
    // The arm64 entry comes first, so picking the first entry would fail the amd64 check.
    m_registry.addIndex(QStringLiteral("tests/multi"),
                        QStringLiteral("1"),
                        {{forArm64, QStringLiteral("arm64")}, {forAmd64, QStringLiteral("amd64")}});
    m_registry.addIndex(QStringLiteral("tests/multi"),
                        QStringLiteral("arm-only"),
                        {{forArm64, QStringLiteral("arm64")}});

    const Image onAmd64
        = testing::runSync(store(amd64).pull(reference(QStringLiteral("tests/multi:1"))));
    EXPECT_EQ(onAmd64.manifestDigest().toString(), forAmd64.manifestDigest);
    EXPECT_EQ(onAmd64.configuration.labels.value(QStringLiteral("architecture")),
              QStringLiteral("amd64"));
    const Image onArm64
        = testing::runSync(store(arm64).pull(reference(QStringLiteral("tests/multi:1"))));
    EXPECT_EQ(onArm64.manifestDigest().toString(), forArm64.manifestDigest);

    // The arm-only index has no amd64 entry, so the pull must fail with NoMatchingPlatform and
    // name the wanted platform.
    try {
        testing::runSync(store(amd64).pull(reference(QStringLiteral("tests/multi:arm-only"))));
        FAIL() << "pulled an image without a manifest for this platform";
    } catch (const RegistryError &error) {
        EXPECT_EQ(error.kind(), RegistryError::Kind::NoMatchingPlatform);
        EXPECT_TRUE(error.description().contains(QStringLiteral("linux/amd64"))) << error.what();
    }
    // A single-platform image for another architecture is refused too.
    EXPECT_THROW(
        testing::runSync(store(amd64).pull(core::ImageReference::parse(
            m_registry.host() + QStringLiteral("/tests/multi@") + forArm64.manifestDigest))),
        RegistryError);
}

namespace {

// Which document the registry serves wrongly in a DigestMismatch case.
enum class Fault { TagDigestHeader, IndexEntry, PinnedDigest, Configuration, Layer };

struct MismatchCase
{
    const char *name;
    Fault fault;
};

void PrintTo(const MismatchCase &testCase, std::ostream *out)
{
    *out << testCase.name;
}

class DigestMismatch
    : public ImageStoreTest
    , public ::testing::WithParamInterface<MismatchCase>
{};

} // namespace

TEST_P(DigestMismatch, IsRefusedAndNothingIsStored)
{
    const QString repository = QStringLiteral("tests/app");
    const FakeRegistry::Image pushed
        = m_registry.addImage(repository, QStringLiteral("1"), {"layer one", "layer two"});
    const FakeRegistry::Image other
        = m_registry.addImage(QStringLiteral("tests/other"), {}, {"other layer"});
    LoopbackHttpServer &server = m_registry.server();
    // Overrides a path with a 200 response, optionally carrying a Docker-Content-Digest header.
    // The manifest content type is sent even for blobs, so only the digest check can catch the
    // fault.
    const auto serve = [&server](const QString &path,
                                 const QByteArray &body,
                                 const QByteArray &contentDigest = {}) {
        LoopbackHttpServer::Response response{
            200, body, {{"Content-Type", "application/vnd.oci.image.manifest.v1+json"}}, false};
        if (!contentDigest.isEmpty()) {
            response.headers.append({"Docker-Content-Digest", contentDigest});
        }
        server.route(path, response);
    };
    QString pulled = repository + QStringLiteral(":1");
    switch (GetParam().fault) {
    // The right manifest is served, but its header claims the other image's digest.
    case Fault::TagDigestHeader:
        serve(m_registry.manifestPath(repository, QStringLiteral("1")),
              pushed.manifest,
              other.manifestDigest.toLatin1());
        break;
    // The index lists pushed's digest, but that digest's path serves the other image's manifest.
    case Fault::IndexEntry:
        m_registry.addIndex(
            repository, QStringLiteral("multi"), {{pushed, QStringLiteral("amd64")}});
        serve(m_registry.manifestPath(repository, pushed.manifestDigest), other.manifest);
        pulled = repository + QStringLiteral(":multi");
        break;
    case Fault::PinnedDigest:
        serve(m_registry.manifestPath(repository, pushed.manifestDigest), other.manifest);
        pulled = repository + QStringLiteral("@") + pushed.manifestDigest;
        break;
    case Fault::Configuration:
        // The configuration blob path serves the other image's configuration.
        serve(m_registry.blobPath(repository, pushed.configDigest), other.config);
        break;
    case Fault::Layer:
        // Same length as "layer two", so only the digest check can tell the bytes are wrong.
        serve(m_registry.blobPath(repository, pushed.layerDigests.at(1)), "layer 2wo");
        break;
    }

    const ImageStore images = store();
    EXPECT_THROW(testing::runSync(images.pull(reference(pulled))), core::DigestMismatchError);
    EXPECT_TRUE(images.references().isEmpty());
    // A failed pull must not even create the reference index.
    EXPECT_FALSE(QFileInfo::exists(images.indexPath()));
    EXPECT_THROW((void)images.get(reference(pulled)), ImageNotFoundError);
    EXPECT_FALSE(storedBlobs().contains(pushed.manifestDigest.mid(7)));
    EXPECT_FALSE(storedBlobs().contains(pushed.configDigest.mid(7)));
    EXPECT_FALSE(storedBlobs().contains(pushed.layerDigests.at(1).mid(7)));
    // Only a layer that passed its own check may stay, to be reused by the next pull.
    EXPECT_LE(storedBlobs().size(), GetParam().fault == Fault::Layer ? 1 : 0);
    // Failed downloads must not leave partial files behind in ingest.
    EXPECT_TRUE(ingestFiles().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    DigestMismatch,
    ::testing::Values(MismatchCase{"manifestByTagWithOtherDigestHeader", Fault::TagDigestHeader},
                      MismatchCase{"manifestOfAnIndexEntry", Fault::IndexEntry},
                      MismatchCase{"manifestPinnedByDigest", Fault::PinnedDigest},
                      MismatchCase{"configuration", Fault::Configuration},
                      MismatchCase{"layer", Fault::Layer}),
    testing::CaseName());

TEST_F(ImageStoreTest, StoredBlobsAreNotFetchedAgain)
{
    const FakeRegistry::Image first = m_registry.addImage(
        QStringLiteral("tests/app"), QStringLiteral("1"), {"base layer", "app layer"});
    const FakeRegistry::Image second = m_registry.addImage(
        QStringLiteral("tests/app"), QStringLiteral("2"), {"base layer", "new app layer"});
    const ImageStore images = store();
    const auto layerRequests = [this](const QString &digest) {
        return requests(m_registry.blobPath(QStringLiteral("tests/app"), digest));
    };

    // The same tag is pulled twice, and the second pull must not fetch any blob again.
    testing::runSync(images.pull(reference(QStringLiteral("tests/app:1"))));
    testing::runSync(images.pull(reference(QStringLiteral("tests/app:1"))));
    const Image updated = testing::runSync(images.pull(reference(QStringLiteral("tests/app:2"))));
    // The base layer is shared by both tags and was still fetched only once.
    EXPECT_EQ(layerRequests(first.layerDigests.at(0)), 1);
    EXPECT_EQ(layerRequests(first.layerDigests.at(1)), 1);
    EXPECT_EQ(layerRequests(first.configDigest), 1);
    EXPECT_EQ(layerRequests(second.layerDigests.at(1)), 1);
    // The shared layer is one stored file used by both images.
    EXPECT_EQ(updated.layers.first().path,
              images.get(reference(QStringLiteral("tests/app:1"))).layers.first().path);

    // A missing layer makes the image incomplete: the lookup fails, and a pull fetches only it.
    images.contentStore().remove(core::Digest::parse(first.layerDigests.at(1)));
    try {
        (void)images.get(reference(QStringLiteral("tests/app:1")));
        FAIL() << "an incomplete image was found";
    } catch (const ImageNotFoundError &error) {
        EXPECT_TRUE(error.description().contains(QStringLiteral("not found"))) << error.what();
        EXPECT_TRUE(error.description().contains(first.layerDigests.at(1))) << error.what();
    }
    testing::runSync(images.pull(reference(QStringLiteral("tests/app:1"))));
    EXPECT_EQ(layerRequests(first.layerDigests.at(0)), 1);
    // The re-pull fetched only the missing layer, so its count rose from 1 to 2 while the base
    // layer stayed at 1.
    EXPECT_EQ(layerRequests(first.layerDigests.at(1)), 2);

    // A reference by digest that is complete locally costs no request at all.
    const core::ImageReference pinned = core::ImageReference::parse(
        m_registry.host() + QStringLiteral("/tests/app@") + first.manifestDigest);
    testing::runSync(images.pull(pinned));
    const qsizetype before = m_registry.server().requests().size();
    // The second pinned pull must add no request at all, not even for the manifest.
    testing::runSync(images.pull(pinned));
    EXPECT_EQ(m_registry.server().requests().size(), before);
}

TEST_F(ImageStoreTest, LookupPullsOnlyWhenAskedAndOnlyWhatIsMissing)
{
    m_registry.addImage(QStringLiteral("tests/app"), QStringLiteral("1"), {"layer"});
    const ImageStore images = store();
    const core::ImageReference app = reference(QStringLiteral("tests/app:1"));

    // Without permission to pull, a missing image fails without contacting the registry.
    EXPECT_THROW(testing::runSync(images.lookup(app, false)), ImageNotFoundError);
    EXPECT_TRUE(m_registry.server().requests().isEmpty());
    const Image pulled = testing::runSync(images.lookup(app, true));
    const qsizetype afterPull = m_registry.server().requests().size();
    EXPECT_GT(afterPull, 0);
    // Once the image is stored, lookup answers locally whether or not pulling is allowed.
    EXPECT_EQ(testing::runSync(images.lookup(app, true)).manifestDigest(), pulled.manifestDigest());
    EXPECT_EQ(testing::runSync(images.lookup(app, false)).manifestDigest(),
              pulled.manifestDigest());
    EXPECT_EQ(m_registry.server().requests().size(), afterPull);
}

TEST_F(ImageStoreTest, IndexSurvivesReopeningAndLeavesContainerDirectoriesAlone)
{
    // A file under images/containers, written before any pull, must come through the pulls
    // untouched.
    const QString containerFile
        = m_runtime.write(QStringLiteral("images/containers/tavolen-x/bootlog.log"), "boot");
    m_registry.addImage(QStringLiteral("tests/a"), QStringLiteral("1"), {"a"});
    m_registry.addImage(QStringLiteral("tests/b"), QStringLiteral("1"), {"b"});
    testing::runSync(store().pull(reference(QStringLiteral("tests/a:1"))));
    testing::runSync(store().pull(reference(QStringLiteral("tests/b:1"))));

    // A store opened without a RegistryClient can still read what the earlier stores recorded.
    const ImageStore reopened(m_runtime.filePath(QStringLiteral("images")),
                              ContentStore(m_runtime.filePath(QStringLiteral("content"))));
    EXPECT_EQ(reopened.references(),
              (QList<core::ImageReference>{reference(QStringLiteral("tests/a:1")),
                                           reference(QStringLiteral("tests/b:1"))}));
    EXPECT_EQ(reopened.get(reference(QStringLiteral("tests/b:1"))).layers.size(), 1);
    try {
        (void)reopened.get(reference(QStringLiteral("tests/c:1")));
        FAIL() << "found an image never pulled";
    } catch (const ImageNotFoundError &error) {
        EXPECT_EQ(error.description(),
                  QStringLiteral("The image %1/tests/c:1 was not found in the local image store.")
                      .arg(m_registry.host()));
    }
    EXPECT_EQ(fileBytes(containerFile), QByteArray("boot"));
    // The images folder holds only the containers folder and the index, because blobs live under
    // content.
    EXPECT_EQ(QDir(m_runtime.filePath(QStringLiteral("images")))
                  .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
              (QStringList{QStringLiteral("containers"), QStringLiteral("references.json")}));

    // A damaged index is reported, not silently replaced.
    m_runtime.write(QStringLiteral("images/references.json"), "{not json");
    // A damaged index makes both get and pull throw FileError, and the file is left exactly as it
    // was.
    EXPECT_THROW((void)reopened.get(reference(QStringLiteral("tests/a:1"))), core::FileError);
    EXPECT_THROW(testing::runSync(reopened.pull(reference(QStringLiteral("tests/a:1")))),
                 core::FileError);
    EXPECT_EQ(m_runtime.read(QStringLiteral("images/references.json")), QByteArray("{not json"));
}

TEST_F(ImageStoreTest, ConcurrentPullsOfOneImageBothSucceed)
{
    m_registry.addImage(QStringLiteral("tests/a"),
                        QStringLiteral("1"),
                        {layerBytes(qsizetype{2} * 1024 * 1024, 'q'), "small"});
    m_registry.addImage(QStringLiteral("tests/b"), QStringLiteral("1"), {"b"});
    const ImageStore images = store();
    // The lambda takes its arguments by value, so the coroutine owns its own copies across each
    // co_await.
    const auto both = [](ImageStore store,
                         core::ImageReference a,
                         core::ImageReference b,
                         core::ImageReference c) -> QCoro::Task<int> {
        // All three pulls are started before any is awaited, so two pulls of tests/a:1 run at the
        // same time.
        QCoro::Task<Image> first = store.pull(a);
        QCoro::Task<Image> second = store.pull(b);
        QCoro::Task<Image> third = store.pull(c);
        const Image one = co_await std::move(first);
        const Image two = co_await std::move(second);
        const Image three = co_await std::move(third);
        // tests/a has 2 layers and tests/b has 1, so 2 + 2 + 1 = 5.
        co_return static_cast<int>(one.layers.size() + two.layers.size() + three.layers.size());
    };
    EXPECT_EQ(testing::runSync(both(images,
                                    reference(QStringLiteral("tests/a:1")),
                                    reference(QStringLiteral("tests/a:1")),
                                    reference(QStringLiteral("tests/b:1")))),
              5);
    EXPECT_EQ(images.references().size(), 2);
    // 7 blobs: a manifest, a configuration and 2 layers for tests/a, plus a manifest, a
    // configuration and 1 layer for tests/b. The duplicate pull stored nothing twice.
    EXPECT_EQ(storedBlobs().size(), 7);
    EXPECT_TRUE(ingestFiles().isEmpty());
}

TEST_F(ImageStoreTest, RemovingAnImageKeepsBlobsOthersUse)
{
    const FakeRegistry::Image one = m_registry.addImage(
        QStringLiteral("tests/app"), QStringLiteral("1"), {"shared", "only one"});
    const FakeRegistry::Image two = m_registry.addImage(
        QStringLiteral("tests/app"), QStringLiteral("2"), {"shared", "only two"});
    const ImageStore images = store();
    testing::runSync(images.pull(reference(QStringLiteral("tests/app:1"))));
    testing::runSync(images.pull(reference(QStringLiteral("tests/app:2"))));

    // The "shared" layer is used by tag 2 as well, which the successful get below depends on.
    images.remove(reference(QStringLiteral("tests/app:1")));
    EXPECT_EQ(images.references(),
              QList<core::ImageReference>{reference(QStringLiteral("tests/app:2"))});
    EXPECT_FALSE(images.contentStore().has(core::Digest::parse(one.manifestDigest)));
    EXPECT_FALSE(images.contentStore().has(core::Digest::parse(one.layerDigests.at(1))));
    EXPECT_NO_THROW((void)images.get(reference(QStringLiteral("tests/app:2"))));
    // Removing a reference that is no longer recorded throws ImageNotFoundError.
    EXPECT_THROW(images.remove(reference(QStringLiteral("tests/app:1"))), ImageNotFoundError);
}

namespace {

struct RegistryFailureCase
{
    const char *name;
    LoopbackHttpServer::Response manifestResponse;
    RegistryError::Kind kind;
    QString descriptionPart;
};

void PrintTo(const RegistryFailureCase &testCase, std::ostream *out)
{
    *out << testCase.name;
}

class RegistryFailure
    : public ImageStoreTest
    , public ::testing::WithParamInterface<RegistryFailureCase>
{};

} // namespace

TEST_P(RegistryFailure, IsReportedClearly)
{
    const RegistryFailureCase &c = GetParam();
    // The manifest request for tests/app:1 gets the case's response instead of the pushed
    // manifest.
    m_registry.server().route(
        m_registry.manifestPath(QStringLiteral("tests/app"), QStringLiteral("1")),
        c.manifestResponse);
    try {
        testing::runSync(store().pull(reference(QStringLiteral("tests/app:1"))));
        FAIL() << "the pull succeeded";
    } catch (const RegistryError &error) {
        EXPECT_EQ(error.kind(), c.kind) << error.what();
        EXPECT_TRUE(error.description().contains(c.descriptionPart)) << error.what();
    }
    // A failed manifest request must leave no blob behind.
    EXPECT_TRUE(storedBlobs().isEmpty());
}

// Each case pairs one manifest response with its expected error kind and a part of the
// description. The token realm and the redirect use plain http and must be refused as insecure,
// and the last case drops the connection.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    RegistryFailure,
    ::testing::Values(
        RegistryFailureCase{"notFound",
                            {404, R"({"errors":[]})", {}, false},
                            RegistryError::Kind::NotFound,
                            QStringLiteral("does not have the manifest of")},
        RegistryFailureCase{"basicAuthentication",
                            {401, {}, {{"WWW-Authenticate", R"(Basic realm="registry")"}}, false},
                            RegistryError::Kind::Unauthorized,
                            QStringLiteral("asks for credentials")},
        RegistryFailureCase{
            "tokenServiceWithoutHttps",
            {401,
             {},
             {{"WWW-Authenticate", R"(Bearer realm="http://auth.example.org/token",service="x")"}},
             false},
            RegistryError::Kind::InsecureUrl,
            QStringLiteral("http://auth.example.org/token")},
        RegistryFailureCase{"redirectWithoutHttps",
                            {307, {}, {{"Location", "http://registry.example.org/v2/"}}, false},
                            RegistryError::Kind::InsecureUrl,
                            QStringLiteral("does not use HTTPS")},
        RegistryFailureCase{"serverError",
                            {500, "boom", {}, false},
                            RegistryError::Kind::UnexpectedResponse,
                            QStringLiteral("HTTP 500")},
        RegistryFailureCase{"droppedConnection",
                            {200, {}, {}, true},
                            RegistryError::Kind::Unreachable,
                            QStringLiteral("could not be reached")}),
    testing::CaseName());

TEST_F(ImageStoreTest, OversizedManifestAndClosedPortAreErrors)
{
    RegistryClient::Options options;
    options.platform = amd64;
    // 64 bytes is smaller than the fake registry's manifest, so the pull must fail with TooLarge.
    options.maximumDocumentSize = 64;
    m_registry.addImage(QStringLiteral("tests/app"), QStringLiteral("1"), {"layer"});
    const ImageStore small(m_runtime.filePath(QStringLiteral("images")),
                           ContentStore(m_runtime.filePath(QStringLiteral("content"))),
                           std::make_shared<RegistryClient>(options));
    try {
        testing::runSync(small.pull(reference(QStringLiteral("tests/app:1"))));
        FAIL() << "an oversized manifest was accepted";
    } catch (const RegistryError &error) {
        EXPECT_EQ(error.kind(), RegistryError::Kind::TooLarge) << error.what();
    }

    // The server is destroyed at the end of the block, so nothing should be listening on its port
    // afterwards.
    quint16 closedPort = 0;
    {
        LoopbackHttpServer gone;
        closedPort = gone.port();
    }
    try {
        testing::runSync(store().pull(core::ImageReference::parse(
            QStringLiteral("127.0.0.1:%1/tests/app:1").arg(closedPort))));
        FAIL() << "pulled from a closed port";
    } catch (const RegistryError &error) {
        EXPECT_EQ(error.kind(), RegistryError::Kind::Unreachable) << error.what();
    }
}

} // namespace tavolen::containers
