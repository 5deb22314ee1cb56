#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

namespace tavolen::testing {

// What the image's configuration says; empty members are left out of it.
struct OciImageConfig
{
    QString os = QStringLiteral("linux");
    QString architecture = currentArchitecture(); // "amd64" or "arm64"
    QStringList env;
    QStringList entrypoint;
    QStringList cmd;
    QString workingDir;
    QString user;
    QStringList exposedPorts; // "80/tcp"
    QMap<QString, QString> labels;

    // The registry's name for this machine's architecture.
    static QString currentArchitecture();
};

// A built OCI image layout and the digests ("sha256:…") of what it holds.
struct OciLayout
{
    QString folder;
    QString manifestDigest;
    QByteArray manifest;
    QString configDigest;
    QByteArray config;
    QStringList layerDigests; // of the gzip-compressed tar files, lowest first
    QStringList diffIds;      // of the uncompressed tar files
    QList<QByteArray> layers; // the compressed layer bytes
};

// Builds an OCI image layout (oci-layout, index.json, blobs/sha256/…) in `layoutFolder` with one
// gzip-compressed tar layer per folder of `layerFolders`, lowest first. Inside the image every
// file belongs to root; modes, links and modification times are kept, and what `tarOptions` asks
// tar to keep besides (extended attributes). Throws std::runtime_error.
OciLayout buildOciLayout(const QStringList &layerFolders,
                         const OciImageConfig &config,
                         const QString &layoutFolder,
                         const QStringList &tarOptions = {});

} // namespace tavolen::testing
