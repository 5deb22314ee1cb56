/*
 * Pulls manifests, small documents and blobs anonymously from a container registry's /v2 API. The
 * public fetches go through getDocument or straight to get, which loops over redirects and at most
 * one bearer-token fetch. get calls exchange for each single GET, and exchange passes body pieces
 * to a Sink as they arrive. Tokens are cached in m_tokens per registry and repository scope and
 * are sent only to the registry's own origin. Documents are collected up to maximumDocumentSize
 * and checked against their digests and sizes, while blobs stream into a ContentStore writer that
 * is committed at the end.
 */
#include "containers/RegistryClient.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrlQuery>

#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorotimer.h>

#include <exception>

namespace tavolen::containers {

// The kind lets callers tell unreachable registries, refusals, missing content and unexpected
// answers apart.
RegistryError::RegistryError(Kind kind, const QString &description)
    : core::Error(description)
    , m_kind(kind)
{}

// The parts of one HTTP answer that get and fetchToken act on. The body never lands here; it goes
// to the exchange's sink.
struct RegistryClient::Response
{
    int status = 0; // 0: no HTTP answer
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorText;
    QByteArray contentType;
    // Taken from Docker-Content-Digest; fetchManifest compares it with the computed digest when
    // the reference names no digest.
    QByteArray contentDigest;
    // The raw Location header, which get resolves against the request URL.
    QByteArray location;
    QByteArray challenge;
};

// A collected body together with the headers of the final answer, after any redirects.
struct RegistryClient::Document
{
    QByteArray bytes;
    QByteArray contentType;
    QByteArray contentDigest;
};

namespace {

using Kind = RegistryError::Kind;

// Deleter for the reply: deleteLater waits for the event loop, so the reply is not destroyed while
// it is still inside one of its own signals.
struct DeleteLater
{
    void operator()(QObject *object) const { object->deleteLater(); }
};

// Cuts a signal connection whose slot refers to the enclosing frame when the frame goes.
class ConnectionGuard
{
public:
    // Holds the connection to `drain`, which captures exchange's locals by reference.
    explicit ConnectionGuard(QMetaObject::Connection connection)
        : m_connection(std::move(connection))
    {}
    // Disconnecting on scope exit, including on an exception, keeps a late readyRead from calling
    // into a frame that has ended.
    ~ConnectionGuard() { QObject::disconnect(m_connection); }
    ConnectionGuard(const ConnectionGuard &) = delete;
    ConnectionGuard &operator=(const ConnectionGuard &) = delete;

private:
    QMetaObject::Connection m_connection;
};

// Repository "library/app" gives "repository:library/app:pull".
QString repositoryScope(const core::ImageReference &reference)
{
    return QStringLiteral("repository:%1:pull").arg(reference.repository());
}

QUrl registryUrl(const core::ImageReference &reference, const QString &path)
{
    const QString scheme
        = reference.isLoopback() ? QStringLiteral("http") : QStringLiteral("https");
    return QUrl(QStringLiteral("%1://%2/v2/%3%4")
                    .arg(scheme, reference.apiHost(), reference.repository(), path));
}

// Any HTTPS host passes, HTTP passes only for loopback hosts, and an invalid URL or one without a
// host fails. get applies this check to redirect targets and fetchToken applies it to the realm.
bool isSafeUrl(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty()) {
        return false;
    }
    return url.scheme() == QLatin1String("https")
           || (url.scheme() == QLatin1String("http") && core::isLoopbackHost(url.host()));
}

// Scheme and port must match exactly and the host must match case-insensitively. An omitted port
// reads as -1, so a URL without a port and one naming port 443 count as different origins.
bool sameOrigin(const QUrl &a, const QUrl &b)
{
    return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
           && a.port() == b.port();
}

// Reads `Bearer realm="…",service="…",scope="…"` into its scheme (lower case) and parameters.
std::pair<QByteArray, QHash<QByteArray, QByteArray>> parseChallenge(const QByteArray &header)
{
    const QByteArray text = header.trimmed();
    const qsizetype space = text.indexOf(' ');
    // A header with no space is all scheme and yields no parameters; `Bearer
    // realm="r",service="s"` gives "bearer" with realm r and service s.
    const QByteArray scheme = (space < 0 ? text : text.left(space)).toLower();
    QHash<QByteArray, QByteArray> parameters;
    qsizetype i = space < 0 ? text.size() : space + 1;
    // Each pass skips spaces and commas, reads a name up to '=', then reads a quoted or bare
    // value; a later duplicate name overwrites the earlier one.
    while (i < text.size()) {
        while (i < text.size() && (text.at(i) == ' ' || text.at(i) == ',')) {
            ++i;
        }
        const qsizetype equals = text.indexOf('=', i);
        // When no further '=' follows, parsing ends, and any trailing text without a value is
        // dropped.
        if (equals < 0) {
            break;
        }
        // Names are lower-cased, so "Realm" and "realm" are the same parameter.
        const QByteArray name = text.mid(i, equals - i).trimmed().toLower();
        i = equals + 1;
        QByteArray value;
        if (i < text.size() && text.at(i) == '"') {
            for (++i; i < text.size() && text.at(i) != '"'; ++i) {
                // Inside quotes a backslash keeps the next character literally, so \" does not end
                // the value.
                if (text.at(i) == '\\' && i + 1 < text.size()) {
                    ++i;
                }
                value += text.at(i);
            }
            // Without a closing quote the value runs to the end of the text; i then moves past the
            // end and the loop stops.
            ++i; // the closing quote
        } else {
            // A bare value runs to the next comma and is trimmed.
            const qsizetype comma = text.indexOf(',', i);
            const qsizetype end = comma < 0 ? text.size() : comma;
            value = text.mid(i, end - i).trimmed();
            i = end;
        }
        parameters.insert(name, value);
    }
    return {scheme, parameters};
}

QString httpFailure(const QString &registry, int status, const QString &subject)
{
    return QStringLiteral("The registry %1 answered HTTP %2 when asked for the %3.")
        .arg(registry)
        .arg(status)
        .arg(subject);
}

} // namespace

RegistryClient::RegistryClient()
    : RegistryClient(Options{})
{}

RegistryClient::RegistryClient(Options options)
    : m_options(std::move(options))
    , m_network(std::make_unique<QNetworkAccessManager>())
{}

RegistryClient::~RegistryClient() = default;

// Offers all four manifest media types. The answer may be an index or a manifest, which
// fetchManifest tells apart with manifestKind.
QByteArray RegistryClient::manifestAccept()
{
    return QStringList{mediaTypes::ociIndex,
                       mediaTypes::ociManifest,
                       mediaTypes::dockerManifestList,
                       mediaTypes::dockerManifest}
        .join(QStringLiteral(", "))
        .toLatin1();
}

QNetworkRequest RegistryClient::makeRequest(const QUrl &url) const
{
    QNetworkRequest request(url);
    // Manual redirects let get check each target and decide whether the token goes along.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    // Qt aborts the transfer when no data moves for this many milliseconds.
    request.setTransferTimeout(static_cast<int>(m_options.transferTimeout.count()));
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArrayLiteral("Tavolen"));
    // Digests name the bytes as sent: no transparent decompression.
    request.setRawHeader("Accept-Encoding", "identity");
    return request;
}

// One GET; the coroutine resumes once the reply has finished. Body pieces of 2xx answers go to the
// sink as they arrive, and all other bodies are dropped. An exception from the sink aborts the
// reply and is rethrown here once the reply has finished.
QCoro::Task<RegistryClient::Response> RegistryClient::exchange(QNetworkRequest request, Sink sink)
{
    // Held with deleteLater, so the reply is released on every exit path, including a thrown
    // exception.
    const std::unique_ptr<QNetworkReply, DeleteLater> reply(m_network->get(request));
    QNetworkReply *const source = reply.get();
    std::exception_ptr sinkFailure;
    // Runs inside the reply's signal: hand each piece on at once, so a blob never sits in memory.
    const auto drain = [source, &sink, &sinkFailure] {
        // Read even when the piece is discarded, so bodies of non-2xx answers and data after a
        // sink failure do not build up in the reply's buffer.
        const QByteArray piece = source->readAll();
        if (sinkFailure) {
            return;
        }
        // readyRead comes after the headers, so the status is already known here.
        const int status = source->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Bodies of errors, redirects and challenges are not needed.
        if (status < 200 || status >= 300 || !sink) {
            return;
        }
        try {
            sink(piece);
        } catch (...) {
            sinkFailure = std::current_exception();
            // Abort outside this signal: the awaiting task resumes from `finished`.
            QMetaObject::invokeMethod(source, &QNetworkReply::abort, Qt::QueuedConnection);
        }
    };
    // The connection is cut when exchange's frame ends, before the captured sink and sinkFailure
    // go away.
    const ConnectionGuard connection(
        QObject::connect(source, &QNetworkReply::readyRead, source, drain));
    // A reply that has already finished would never emit finished again, so the wait is skipped.
    if (!source->isFinished()) {
        co_await qCoro(source).waitForFinished();
    }
    // Go on from the event loop rather than inside the reply's `finished` signal: what follows may
    // end the pull and with it the network manager that owns the reply.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    // Data still buffered after the last readyRead is handed on here.
    if (source->bytesAvailable() > 0) {
        drain();
    }
    // A sink's error, such as TooLarge from a collecting sink, is reported instead of the aborted
    // reply's own network error.
    if (sinkFailure) {
        std::rethrow_exception(sinkFailure);
    }
    Response response;
    // A missing status attribute converts to 0, which get reads as no HTTP answer.
    response.status = source->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    response.error = source->error();
    response.errorText = source->errorString();
    response.contentType = source->rawHeader("Content-Type");
    response.contentDigest = source->rawHeader("Docker-Content-Digest");
    response.location = source->rawHeader("Location");
    response.challenge = source->rawHeader("WWW-Authenticate");
    co_return response;
}

// Follows redirects up to maximumRedirects. The first 401 from the registry's origin is answered
// by fetching a token, after which the request restarts from the origin with a fresh redirect
// count. A 2xx answer is returned; every other outcome throws a RegistryError of the matching
// kind.
QCoro::Task<RegistryClient::Response> RegistryClient::get(
    core::ImageReference reference, QString path, QByteArray accept, Sink sink, QString subject)
{
    const QUrl origin = registryUrl(reference, path);
    // Keyed by registry and repository scope, so each repository of a registry gets its own token.
    const QString tokenKey = reference.registry() + QLatin1Char(' ') + repositoryScope(reference);
    QUrl url = origin;
    int redirects = 0;
    bool fetchedToken = false;
    while (true) {
        QNetworkRequest request = makeRequest(url);
        if (!accept.isEmpty()) {
            request.setRawHeader("Accept", accept);
        }
        // The token belongs to the registry: never hand it to a storage host it redirects to.
        if (const auto token = m_tokens.constFind(tokenKey);
            token != m_tokens.cend() && sameOrigin(url, origin)) {
            // Sent only while the URL has the origin's scheme, host and port.
            request.setRawHeader("Authorization", "Bearer " + *token);
        }
        // The same sink goes to every hop. exchange forwards only 2xx bodies, so redirect and
        // challenge bodies never reach it.
        Response response = co_await exchange(request, sink);

        if (response.status == 0) {
            throw RegistryError(Kind::Unreachable,
                                QStringLiteral("The registry %1 could not be reached (%2).")
                                    .arg(reference.registry(), response.errorText));
        }
        if (response.status >= 200 && response.status < 300) {
            // A 2xx status with an error means the body broke off, after part of it may already
            // have reached the sink.
            if (response.error != QNetworkReply::NoError) {
                throw RegistryError(Kind::Unreachable,
                                    QStringLiteral("The download of the %1 from %2 broke off (%3).")
                                        .arg(subject, reference.registry(), response.errorText));
            }
            co_return response;
        }
        // A 3xx answer without Location falls through to UnexpectedResponse.
        if (response.status >= 300 && response.status < 400 && !response.location.isEmpty()) {
            // With maximumRedirects set to 3, the fourth redirect throws.
            if (++redirects > m_options.maximumRedirects) {
                throw RegistryError(Kind::UnexpectedResponse,
                                    QStringLiteral("The registry %1 redirected the request for "
                                                   "the %2 too many times.")
                                        .arg(reference.registry(), subject));
            }
            // A relative Location resolves against the current URL, not against the origin.
            const QUrl next = url.resolved(QUrl::fromEncoded(response.location));
            if (!isSafeUrl(next)) {
                throw RegistryError(Kind::InsecureUrl,
                                    QStringLiteral("The registry %1 redirected the request for the "
                                                   "%2 to %3, which does not use HTTPS.")
                                        .arg(reference.registry(), subject, next.toString()));
            }
            url = next;
            continue;
        }
        // A refused cached token triggers one fresh fetch. A 401 after that, or a 401 from a
        // redirect target, becomes Unauthorized.
        if (response.status == 401 && sameOrigin(url, origin) && !fetchedToken) {
            QByteArray token = co_await fetchToken(reference, response.challenge);
            m_tokens.insert(tokenKey, token);
            fetchedToken = true;
            url = origin;
            redirects = 0;
            continue;
        }
        if (response.status == 401 || response.status == 403) {
            throw RegistryError(Kind::Unauthorized,
                                QStringLiteral("The registry %1 refused access to the %2.")
                                    .arg(reference.registry(), subject));
        }
        if (response.status == 404) {
            throw RegistryError(Kind::NotFound,
                                QStringLiteral("The registry %1 does not have the %2.")
                                    .arg(reference.registry(), subject));
        }
        throw RegistryError(Kind::UnexpectedResponse,
                            httpFailure(reference.registry(), response.status, subject));
    }
}

QCoro::Task<QByteArray> RegistryClient::fetchToken(core::ImageReference reference,
                                                   QByteArray challenge)
{
    const auto [scheme, parameters] = parseChallenge(challenge);
    // Only Bearer challenges are answered; a Basic challenge or an empty header throws.
    if (scheme != "bearer") {
        throw RegistryError(Kind::Unauthorized,
                            QStringLiteral("The registry %1 asks for credentials; only registries "
                                           "that allow anonymous pulls are supported.")
                                .arg(reference.registry()));
    }
    // A missing realm gives an empty URL, which fails isSafeUrl.
    QUrl realm(QString::fromUtf8(parameters.value("realm")));
    if (!isSafeUrl(realm)) {
        throw RegistryError(Kind::InsecureUrl,
                            QStringLiteral("The registry %1 names the token service \"%2\", which "
                                           "is not an HTTPS address.")
                                .arg(reference.registry(), realm.toString()));
    }
    // The realm's own query items are kept, and service and scope are appended.
    QUrlQuery query(realm);
    if (parameters.contains("service")) {
        query.addQueryItem(QStringLiteral("service"),
                           QString::fromUtf8(parameters.value("service")));
    }
    // The challenge's scope wins; without one, the repository's pull scope is requested.
    query.addQueryItem(QStringLiteral("scope"),
                       parameters.contains("scope") ? QString::fromUtf8(parameters.value("scope"))
                                                    : repositoryScope(reference));
    realm.setQuery(query);

    QByteArray body;
    const qint64 limit = m_options.maximumDocumentSize;
    // body lives in this frame, which outlives the awaited exchange, so it can be captured by
    // reference. The size is checked before appending: with a limit of 1000 and 900 bytes held, a
    // 200-byte piece throws.
    const Sink collect = [&body, limit](QByteArrayView piece) {
        if (body.size() + piece.size() > limit) {
            throw RegistryError(
                Kind::TooLarge,
                QStringLiteral("The token answer is larger than %1 bytes.").arg(limit));
        }
        body.append(piece);
    };
    const Response response = co_await exchange(makeRequest(realm), collect);
    if (response.status == 0) {
        throw RegistryError(Kind::Unreachable,
                            QStringLiteral("The token service of the registry %1 could not be "
                                           "reached (%2).")
                                .arg(reference.registry(), response.errorText));
    }
    // Any status other than 200 fails, including redirects, which exchange does not follow.
    if (response.status != 200) {
        throw RegistryError(Kind::Unauthorized,
                            QStringLiteral("The registry %1 refused an anonymous token for %2 "
                                           "(HTTP %3).")
                                .arg(reference.registry(), reference.repository())
                                .arg(response.status));
    }
    // A body that is not a JSON object gives an empty object, so the empty-token check below
    // throws.
    const QJsonObject answer = QJsonDocument::fromJson(body).object();
    // "token" is preferred, with "access_token" as the fallback.
    QByteArray token = answer.value(QLatin1String("token")).toString().toUtf8();
    if (token.isEmpty()) {
        token = answer.value(QLatin1String("access_token")).toString().toUtf8();
    }
    // The token goes into a header: refuse anything that could break out of it.
    if (token.isEmpty() || token.contains('\r') || token.contains('\n')) {
        throw RegistryError(Kind::Unauthorized,
                            QStringLiteral("The token service of the registry %1 sent no usable "
                                           "token.")
                                .arg(reference.registry()));
    }
    co_return token;
}

// The buffer is shared, so every copy of the sink made inside get appends to the same buffer this
// coroutine reads afterwards.
QCoro::Task<RegistryClient::Document> RegistryClient::getDocument(core::ImageReference reference,
                                                                  QString path,
                                                                  QByteArray accept,
                                                                  QString subject)
{
    auto body = std::make_shared<QByteArray>();
    const qint64 limit = m_options.maximumDocumentSize;
    const Sink collect = [body, limit, subject](QByteArrayView piece) {
        if (body->size() + piece.size() > limit) {
            throw RegistryError(
                Kind::TooLarge,
                QStringLiteral("The %1 is larger than %2 bytes.").arg(subject).arg(limit));
        }
        body->append(piece);
    };
    const Response response = co_await get(reference, path, accept, collect, subject);
    // Content type and digest come from the final answer, after any redirects.
    Document document{*body, response.contentType, response.contentDigest};
    co_return document;
}

QCoro::Task<FetchedManifest> RegistryClient::fetchManifest(core::ImageReference reference)
{
    const QString subject = QStringLiteral("manifest of %1").arg(reference.toString());
    const QString path = QStringLiteral("/manifests/") + reference.manifestReference();
    const Document top = co_await getDocument(reference, path, manifestAccept(), subject);
    const core::Digest topDigest = core::Digest::of(top.bytes);
    // A digest in the reference must match. Otherwise a Docker-Content-Digest header, if one was
    // sent, must match. With neither, the bytes are not checked.
    if (reference.digest()) {
        if (topDigest != *reference.digest()) {
            throw core::DigestMismatchError(
                subject, reference.digest()->toString(), topDigest.toString());
        }
    } else if (!top.contentDigest.isEmpty()
               && top.contentDigest != topDigest.toString().toLatin1()) {
        throw core::DigestMismatchError(
            subject, QString::fromLatin1(top.contentDigest), topDigest.toString());
    }
    const QString contentType = QString::fromLatin1(top.contentType);
    // A plain manifest is returned with a descriptor built from its own bytes.
    if (manifestKind(top.bytes, contentType, subject) == ManifestKind::Manifest) {
        ImageManifest manifest = ImageManifest::parse(top.bytes, subject);
        Descriptor descriptor{manifest.mediaType, topDigest, top.bytes.size()};
        FetchedManifest result{descriptor, top.bytes, manifest};
        co_return result;
    }

    const ImageIndex index = ImageIndex::parse(
        top.bytes, QStringLiteral("image index of %1").arg(reference.toString()));
    // select picks the descriptor for the configured platform; when nothing matches,
    // NoMatchingPlatform is thrown.
    const std::optional<Descriptor> selected = index.select(m_options.platform);
    if (!selected) {
        throw RegistryError(Kind::NoMatchingPlatform,
                            QStringLiteral("The image %1 is not available for %2.")
                                .arg(reference.toString(), m_options.platform.toString()));
    }
    const QString platformSubject = QStringLiteral("%1 manifest of %2")
                                        .arg(m_options.platform.toString(), reference.toString());
    // The index states the size, so an oversized manifest is refused before it is requested.
    if (selected->size > m_options.maximumDocumentSize) {
        throw RegistryError(Kind::TooLarge,
                            QStringLiteral("The %1 is larger than %2 bytes.")
                                .arg(platformSubject)
                                .arg(m_options.maximumDocumentSize));
    }
    // Requested by digest. The computed digest and the byte count must both equal the index's
    // descriptor.
    const Document platform
        = co_await getDocument(reference,
                               QStringLiteral("/manifests/") + selected->digest.toString(),
                               manifestAccept(),
                               platformSubject);
    const core::Digest platformDigest = core::Digest::of(platform.bytes);
    if (platformDigest != selected->digest) {
        throw core::DigestMismatchError(
            platformSubject, selected->digest.toString(), platformDigest.toString());
    }
    if (platform.bytes.size() != selected->size) {
        throw core::DigestMismatchError(platformSubject,
                                        QStringLiteral("%1 bytes").arg(selected->size),
                                        QStringLiteral("%1 bytes").arg(platform.bytes.size()));
    }
    // An index nested under an index is refused.
    if (manifestKind(platform.bytes, QString::fromLatin1(platform.contentType), platformSubject)
        != ManifestKind::Manifest) {
        throw ImageFormatError(platformSubject, QStringLiteral("it is an index, not a manifest."));
    }
    ImageManifest manifest = ImageManifest::parse(platform.bytes, platformSubject);
    Descriptor descriptor{manifest.mediaType, platformDigest, platform.bytes.size()};
    FetchedManifest result{descriptor, platform.bytes, manifest};
    co_return result;
}

// For blobs small enough to hold in memory. The request is refused before download when the
// descriptor's size exceeds maximumDocumentSize, and the result is then checked against digest and
// size. The empty accept sends no Accept header.
QCoro::Task<QByteArray> RegistryClient::fetchDocument(core::ImageReference reference,
                                                      Descriptor descriptor,
                                                      QString subject)
{
    if (descriptor.size > m_options.maximumDocumentSize) {
        throw RegistryError(Kind::TooLarge,
                            QStringLiteral("The %1 is larger than %2 bytes.")
                                .arg(subject)
                                .arg(m_options.maximumDocumentSize));
    }
    const Document document = co_await getDocument(
        reference, QStringLiteral("/blobs/") + descriptor.digest.toString(), {}, subject);
    const core::Digest actual = core::Digest::of(document.bytes);
    if (actual != descriptor.digest) {
        throw core::DigestMismatchError(subject, descriptor.digest.toString(), actual.toString());
    }
    if (document.bytes.size() != descriptor.size) {
        throw core::DigestMismatchError(subject,
                                        QStringLiteral("%1 bytes").arg(descriptor.size),
                                        QStringLiteral("%1 bytes").arg(document.bytes.size()));
    }
    co_return QByteArray(document.bytes);
}

// Streams a blob into the store without holding it in memory.
QCoro::Task<void> RegistryClient::fetchBlob(core::ImageReference reference,
                                            Descriptor descriptor,
                                            ContentStore store,
                                            QString subject,
                                            ReceivedHandler received)
{
    // The writer receives the expected digest and size from the descriptor.
    const std::unique_ptr<ContentWriter> writer
        = store.writer(descriptor.digest, descriptor.size, subject);
    ContentWriter *const target = writer.get();
    // Each piece is written first and then reported to `received` with its byte count, when a
    // handler is set.
    const Sink sink = [target, received](QByteArrayView piece) {
        target->write(piece);
        if (received) {
            received(piece.size());
        }
    };
    co_await get(
        reference, QStringLiteral("/blobs/") + descriptor.digest.toString(), {}, sink, subject);
    // Reached only when get returned a 2xx answer without error; if get throws, the writer is
    // destroyed without a commit.
    co_await writer->commit();
}

} // namespace tavolen::containers
