#pragma once

#include "support/LoopbackHttpServer.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

namespace tavolen::testing {

// A registry API v2 on a LoopbackHttpServer for unit tests: manifests by tag and digest (each
// answered only when the Accept header names its media type, as real registries do), blobs by
// digest in every repository, and on request anonymous bearer tokens. Routes added to server()
// take precedence, which is how tests serve faults.
class FakeRegistry
{
public:
    struct Image
    {
        QString manifestDigest;
        QByteArray manifest;
        QString configDigest;
        QByteArray config;
        QStringList layerDigests;
        QList<QByteArray> layers;
    };

    FakeRegistry();

    [[nodiscard]] LoopbackHttpServer &server() { return m_server; }
    // "127.0.0.1:<port>"
    [[nodiscard]] QString host() const;

    static QString digestOf(const QByteArray &bytes);

    // Serves the bytes as a blob; returns its digest.
    QString addBlob(const QByteArray &bytes);
    // Serves a manifest under its digest and, when not empty, under `tag`; returns its digest.
    QString addManifest(const QString &repository,
                        const QString &tag,
                        const QByteArray &bytes,
                        const QByteArray &mediaType);
    // An OCI image for linux/`architecture` with the given layer bytes, tagged `tag`.
    Image addImage(const QString &repository,
                   const QString &tag,
                   const QList<QByteArray> &layers,
                   const QString &architecture = QStringLiteral("amd64"));
    // An OCI index under `tag` with one entry per image and architecture; returns its digest.
    QString addIndex(const QString &repository,
                     const QString &tag,
                     const QList<std::pair<Image, QString>> &entries);

    // From now on requests without "Authorization: Bearer <token>" get a 401 challenge whose
    // realm /token hands out the token.
    void requireToken(const QByteArray &token);

    [[nodiscard]] QString manifestPath(const QString &repository, const QString &reference) const;
    [[nodiscard]] QString blobPath(const QString &repository, const QString &digest) const;

private:
    LoopbackHttpServer::Response answer(const LoopbackHttpServer::Request &request) const;

    struct Manifest
    {
        QByteArray bytes;
        QByteArray mediaType;
    };

    LoopbackHttpServer m_server;
    QHash<QString, QByteArray> m_blobs;   // by digest
    QHash<QString, Manifest> m_manifests; // by "<repository>/<tag or digest>"
    QByteArray m_token;
};

} // namespace tavolen::testing
