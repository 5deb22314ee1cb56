#pragma once

#include "containers/ContentStore.h"
#include "containers/Descriptor.h"
#include "containers/ImageManifest.h"
#include "core/Error.h"
#include "core/ImageReference.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>

class QNetworkAccessManager;
class QNetworkRequest;

namespace tavolen::containers {

// A registry that cannot be reached, refuses access, lacks what was asked for or answers
// outside the protocol.
class RegistryError : public core::Error
{
public:
    enum class Kind {
        Unreachable,        // no connection, or the transfer broke off
        NotFound,           // no such image, manifest or blob
        Unauthorized,       // no anonymous access
        NoMatchingPlatform, // the index has no manifest for this machine
        TooLarge,           // a manifest or configuration beyond the size limit
        InsecureUrl,        // a redirect or token service outside HTTPS
        UnexpectedResponse, // any other answer
    };

    RegistryError(Kind kind, const QString &description);

    [[nodiscard]] Kind kind() const noexcept { return m_kind; }

private:
    Kind m_kind;
};

// The manifest an image reference resolves to on this machine's platform, verified against its
// digest: the manifest itself, or the platform's entry of an index.
struct FetchedManifest
{
    Descriptor descriptor;
    QByteArray bytes;
    ImageManifest manifest;
};

// Client of the registry HTTP API v2 (the distribution protocol) over Qt Network: anonymous
// bearer tokens from the WWW-Authenticate challenge, OCI and Docker manifests and indexes, the
// machine's platform chosen from an index, every document and blob verified against its digest,
// redirects followed by hand so that the token never leaves the registry's own origin, blobs
// streamed to disk. Registries on loopback are spoken to in plain HTTP, all others in HTTPS.
// Tokens are kept for the client's life. The client must outlive the tasks it returns.
class RegistryClient
{
public:
    struct Options
    {
        ImagePlatform platform = ImagePlatform::current();
        // A transfer that receives nothing for this long is abandoned.
        std::chrono::milliseconds transferTimeout = std::chrono::seconds(60);
        // Manifests, indexes, configurations and token answers are held in memory up to this size.
        qint64 maximumDocumentSize = qint64{8} * 1024 * 1024;
        int maximumRedirects = 5;
    };

    // Called with the number of bytes of each piece of a blob as it arrives.
    using ReceivedHandler = std::function<void(qint64)>;

    RegistryClient();
    explicit RegistryClient(Options options);
    ~RegistryClient();
    RegistryClient(const RegistryClient &) = delete;
    RegistryClient &operator=(const RegistryClient &) = delete;

    [[nodiscard]] const Options &options() const noexcept { return m_options; }

    // Resolves the reference to the manifest for this machine's platform. Throws RegistryError,
    // core::DigestMismatchError, ImageFormatError.
    QCoro::Task<FetchedManifest> fetchManifest(core::ImageReference reference);

    // Fetches a small blob (a configuration) into memory, verified. Throws RegistryError,
    // core::DigestMismatchError.
    QCoro::Task<QByteArray>
    fetchDocument(core::ImageReference reference, Descriptor descriptor, QString subject);

    // Streams a blob into the content store, verified before it becomes visible. Throws
    // RegistryError, core::DigestMismatchError, core::FileError.
    QCoro::Task<void> fetchBlob(core::ImageReference reference,
                                Descriptor descriptor,
                                ContentStore store,
                                QString subject,
                                ReceivedHandler received);

    // Headers of every manifest request: all four manifest and index media types.
    [[nodiscard]] static QByteArray manifestAccept();

private:
    struct Response;
    struct Document;
    using Sink = std::function<void(QByteArrayView)>;

    // One request, no interpretation of the answer beyond collecting it.
    QCoro::Task<Response> exchange(QNetworkRequest request, Sink sink);
    // A GET below /v2/<repository>/ with tokens and redirects handled; 2xx bodies go to `sink`.
    QCoro::Task<Response> get(core::ImageReference reference,
                              QString path,
                              QByteArray accept,
                              Sink sink,
                              QString subject);
    QCoro::Task<Document>
    getDocument(core::ImageReference reference, QString path, QByteArray accept, QString subject);
    QCoro::Task<QByteArray> fetchToken(core::ImageReference reference, QByteArray challenge);

    [[nodiscard]] QNetworkRequest makeRequest(const QUrl &url) const;

    Options m_options;
    std::unique_ptr<QNetworkAccessManager> m_network;
    QHash<QString, QByteArray> m_tokens; // by registry and repository
};

} // namespace tavolen::containers
