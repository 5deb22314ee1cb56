/*
 * A container registry on a loopback HTTP server, filled by the test. addBlob() and addManifest()
 * store bytes under their sha256 digest. addImage() builds the config and manifest JSON from layer
 * bytes, and addIndex() builds a multi-architecture index over images already added. Every request
 * falls back to answer(). It hands out the bearer token, enforces it once one is set, and then
 * answers the /v2/ ping, manifests and blobs from the maps. Digests are computed from the exact
 * compact JSON bytes served, so a client hashing a response gets the digest it asked for.
 */
#include "support/FakeRegistry.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace tavolen::testing {

namespace {

const QByteArray ociManifestType = "application/vnd.oci.image.manifest.v1+json";
const QByteArray ociIndexType = "application/vnd.oci.image.index.v1+json";

QJsonObject descriptor(const QByteArray &mediaType, const QString &digest, qsizetype size)
{
    return QJsonObject{{QStringLiteral("mediaType"), QString::fromLatin1(mediaType)},
                       {QStringLiteral("digest"), digest},
                       {QStringLiteral("size"), static_cast<double>(size)}};
}

} // namespace

FakeRegistry::FakeRegistry()
{
    // The lambda captures `this` and reads the maps at each request, so content added after
    // construction is served at once.
    m_server.setFallback(
        [this](const LoopbackHttpServer::Request &request) { return answer(request); });
}

QString FakeRegistry::host() const
{
    // Only the port varies; the server listens on the IPv4 loopback address.
    return QStringLiteral("127.0.0.1:%1").arg(m_server.port());
}

QString FakeRegistry::digestOf(const QByteArray &bytes)
{
    // QByteArray::toHex gives lower-case hex, so a digest is "sha256:" followed by 64 lower-case
    // hex digits.
    return QStringLiteral("sha256:")
           + QString::fromLatin1(
               QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QString FakeRegistry::manifestPath(const QString &repository, const QString &reference) const
{
    return QStringLiteral("/v2/%1/manifests/%2").arg(repository, reference);
}

QString FakeRegistry::blobPath(const QString &repository, const QString &digest) const
{
    return QStringLiteral("/v2/%1/blobs/%2").arg(repository, digest);
}

// Blobs are keyed by digest alone, so identical bytes share one entry and are reachable from every
// repository.
QString FakeRegistry::addBlob(const QByteArray &bytes)
{
    QString digest = digestOf(bytes);
    m_blobs.insert(digest, bytes);
    return digest;
}

QString FakeRegistry::addManifest(const QString &repository,
                                  const QString &tag,
                                  const QByteArray &bytes,
                                  const QByteArray &mediaType)
{
    // The digest is taken over the exact bytes, so the stored manifest and its
    // Docker-Content-Digest header always agree.
    QString digest = digestOf(bytes);
    m_manifests.insert(repository + QLatin1Char('/') + digest, Manifest{bytes, mediaType});
    // An empty tag makes the manifest reachable by digest only. Reusing a tag points it at the new
    // manifest.
    if (!tag.isEmpty()) {
        m_manifests.insert(repository + QLatin1Char('/') + tag, Manifest{bytes, mediaType});
    }
    return digest;
}

FakeRegistry::Image FakeRegistry::addImage(const QString &repository,
                                           const QString &tag,
                                           const QList<QByteArray> &layers,
                                           const QString &architecture)
{
    Image image;
    QJsonArray layerDescriptors;
    QJsonArray diffIds;
    // Each layer becomes a blob, and its descriptor records the compressed media type and byte
    // size.
    for (const QByteArray &layer : layers) {
        const QString digest = addBlob(layer);
        image.layerDigests.append(digest);
        image.layers.append(layer);
        layerDescriptors.append(
            descriptor("application/vnd.oci.image.layer.v1.tar+gzip", digest, layer.size()));
        diffIds.append(digest); // stands in for the uncompressed digest
    }
    const QJsonObject config{
        {QStringLiteral("os"), QStringLiteral("linux")},
        {QStringLiteral("architecture"), architecture},
        {QStringLiteral("config"),
         QJsonObject{{QStringLiteral("Env"), QJsonArray{QStringLiteral("PATH=/usr/bin")}},
                     {QStringLiteral("Cmd"), QJsonArray{QStringLiteral("/bin/sh")}},
                     {QStringLiteral("Labels"),
                      QJsonObject{{QStringLiteral("architecture"), architecture}}}}},
        {QStringLiteral("rootfs"),
         QJsonObject{{QStringLiteral("type"), QStringLiteral("layers")},
                     {QStringLiteral("diff_ids"), diffIds}}}};
    // The config must be serialized before its digest and size go into the manifest's config
    // descriptor.
    image.config = QJsonDocument(config).toJson(QJsonDocument::Compact);
    image.configDigest = addBlob(image.config);
    const QJsonObject manifest{{QStringLiteral("schemaVersion"), 2},
                               {QStringLiteral("mediaType"), QString::fromLatin1(ociManifestType)},
                               {QStringLiteral("config"),
                                descriptor("application/vnd.oci.image.config.v1+json",
                                           image.configDigest,
                                           image.config.size())},
                               {QStringLiteral("layers"), layerDescriptors}};
    image.manifest = QJsonDocument(manifest).toJson(QJsonDocument::Compact);
    // The manifest is stored under both its tag and its digest. Its digest is what an index entry
    // must reference.
    image.manifestDigest = addManifest(repository, tag, image.manifest, ociManifestType);
    return image;
}

QString FakeRegistry::addIndex(const QString &repository,
                               const QString &tag,
                               const QList<std::pair<Image, QString>> &entries)
{
    QJsonArray manifests;
    // The architecture in each entry is written as given, independent of the one the image was
    // built for.
    for (const auto &[image, architecture] : entries) {
        // The descriptor reuses the image's manifest digest and size, so the image must already be
        // in this registry for the entry to resolve.
        QJsonObject entry
            = descriptor(ociManifestType, image.manifestDigest, image.manifest.size());
        entry.insert(QStringLiteral("platform"),
                     QJsonObject{{QStringLiteral("os"), QStringLiteral("linux")},
                                 {QStringLiteral("architecture"), architecture}});
        manifests.append(entry);
    }
    const QJsonObject index{{QStringLiteral("schemaVersion"), 2},
                            {QStringLiteral("mediaType"), QString::fromLatin1(ociIndexType)},
                            {QStringLiteral("manifests"), manifests}};
    // The index is stored with the OCI index media type, so only clients whose Accept header names
    // that type receive it.
    return addManifest(
        repository, tag, QJsonDocument(index).toJson(QJsonDocument::Compact), ociIndexType);
}

void FakeRegistry::requireToken(const QByteArray &token)
{
    // Setting an empty token turns authentication off again, because answer() enforces the token
    // only when it is non-empty.
    m_token = token;
}

LoopbackHttpServer::Response FakeRegistry::answer(const LoopbackHttpServer::Request &request) const
{
    // The token endpoint is answered before the authorization check, so a client without a token
    // can still fetch one.
    if (request.path == QLatin1String("/token")) {
        return {200, R"({"token":")" + m_token + R"("})", {}, false};
    }
    // The header must equal "Bearer " followed by the token exactly; any other value, or none,
    // gets the challenge.
    if (!m_token.isEmpty() && request.headers.value("authorization") != "Bearer " + m_token) {
        // The realm points back at this server's /token, which the client follows after the 401.
        const QByteArray challenge = "Bearer realm=\"" + m_server.baseUrl().toEncoded()
                                     + "/token\",service=\"fake-registry\",scope=\"repository:"
                                       "any:pull,push\"";
        return {401,
                R"({"errors":[{"code":"UNAUTHORIZED"}]})",
                {{"WWW-Authenticate", challenge}},
                false};
    }
    const QString path = request.path;
    if (path == QLatin1String("/v2/")) {
        return {200, "{}", {}, false};
    }
    // `at > 4` requires at least one character of repository after "/v2/".
    if (const qsizetype at = path.lastIndexOf(QLatin1String("/manifests/"));
        path.startsWith(QLatin1String("/v2/")) && at > 4) {
        // For example, in "/v2/library/alpine/manifests/latest", `at` is 18, so mid(4, 14) gives
        // "library/alpine". Skipping the 11 characters of "/manifests/" gives "latest", and the
        // key is "library/alpine/latest".
        const QString key = path.mid(4, at - 4) + QLatin1Char('/') + path.mid(at + 11);
        const auto manifest = m_manifests.constFind(key);
        // A stored manifest whose media type is absent from the Accept header is answered as
        // unknown, just like a missing one.
        if (manifest == m_manifests.cend()
            || !request.headers.value("accept").contains(manifest->mediaType)) {
            return {404, R"({"errors":[{"code":"MANIFEST_UNKNOWN"}]})", {}, false};
        }
        return {200,
                manifest->bytes,
                {{"Content-Type", manifest->mediaType},
                 {"Docker-Content-Digest", digestOf(manifest->bytes).toLatin1()}},
                false};
    }
    if (const qsizetype at = path.lastIndexOf(QLatin1String("/blobs/"));
        path.startsWith(QLatin1String("/v2/")) && at > 4) {
        // Skipping the 7 characters of "/blobs/" leaves the digest. The repository part is not
        // checked.
        const auto blob = m_blobs.constFind(path.mid(at + 7));
        if (blob != m_blobs.cend()) {
            return {200, *blob, {{"Content-Type", "application/octet-stream"}}, false};
        }
    }
    // Unknown blobs, and any other path that matched no branch, all end here.
    return {404, R"({"errors":[{"code":"BLOB_UNKNOWN"}]})", {}, false};
}

} // namespace tavolen::testing
