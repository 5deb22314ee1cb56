#include "runtime/RuntimeHTTPReadinessChecker.h"

#include "runtime/Cancellation.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QUrl>

#include <qcoro/qcorosignal.h>

#include <memory>

namespace tavolen::runtime {

namespace {

using Clock = std::chrono::steady_clock;

// TimedOut breaks out of the switch, so the shared timeout message after it serves that case and
// any other value.
QString errorText(RuntimeHTTPReadinessChecker::Error::Case errorCase, const QString &host)
{
    switch (errorCase) {
    case RuntimeHTTPReadinessChecker::Error::Case::InvalidAddress:
        return QStringLiteral("The runtime returned an invalid address: ") + host
               + QLatin1Char('.');
    case RuntimeHTTPReadinessChecker::Error::Case::TimedOut:
        break;
    }
    return QStringLiteral("The web server at ") + host
           + QStringLiteral(" did not become ready in time.");
}

// Replies and managers may still be inside their own signal when a wait ends.
struct DeleteLater
{
    void operator()(QObject *object) const { object->deleteLater(); }
};

bool bodyContains(const QByteArray &body, const QString &expected)
{
    // A stateless decoder treats the body as one complete text, so a body that ends partway
    // through a UTF-8 sequence counts as a decoding error.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    const QString text = decoder.decode(body);
    // A body that is not valid UTF-8 never matches, even when the expected text appears in it.
    return !decoder.hasError() && text.contains(expected);
}

// One GET; true when the answer shows the server is there.
QCoro::Task<bool> attempt(QNetworkAccessManager *manager,
                          QUrl url,
                          std::chrono::milliseconds requestTimeout,
                          std::optional<QString> responseContains,
                          std::stop_token cancellation)
{
    QNetworkRequest request(url);
    // The transfer timeout limits how long the server may stay silent, not the length of the whole
    // request.
    request.setTransferTimeout(static_cast<int>(requestTimeout.count()));
    // A 3xx answer is kept instead of followed, and the status check below already counts it as
    // ready.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    const std::unique_ptr<QNetworkReply, DeleteLater> reply(manager->get(request));

    QNetworkReply *const pending = reply.get();
    auto abortNow
        = [pending] { QMetaObject::invokeMethod(pending, "abort", Qt::QueuedConnection); };
    {
        // If the token is already stopped, the callback runs at once inside this constructor. The
        // abort is queued, so it still lands after the wait below has begun. The callback is
        // unregistered when the block ends.
        const std::stop_callback onStop(cancellation, abortNow);
        co_await qCoro(pending, &QNetworkReply::finished);
    }
    // An aborted reply also emits finished, so cancellation is checked before the status is
    // trusted.
    throwIfCancelled(cancellation);

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No status means no HTTP answer came (refused, silent or aborted). Any status from 200 to
    // 499, such as 302 or 404, counts as up. A 5xx status is treated as not ready yet.
    if (!status.isValid() || status.toInt() < 200 || status.toInt() > 499) {
        co_return false;
    }
    if (!responseContains) {
        co_return true;
    }
    co_return bodyContains(reply->readAll(), *responseContains);
}

QCoro::Task<void> pollUntilReady(std::chrono::milliseconds timeout,
                                 std::chrono::milliseconds retryDelay,
                                 std::chrono::milliseconds requestTimeout,
                                 QString host,
                                 std::optional<QString> responseContains,
                                 std::stop_token cancellation)
{
    using Error = RuntimeHTTPReadinessChecker::Error;
    // A host text that makes the URL invalid, or leaves it without a host, fails at once without
    // any attempt.
    const QUrl url(QStringLiteral("http://") + host + QLatin1Char('/'), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
        throw Error(Error::Case::InvalidAddress, host);
    }
    // The deadline uses the monotonic clock, so a change of the wall clock neither stretches nor
    // cuts the wait.
    const Clock::time_point deadline = Clock::now() + timeout;

    // One manager per wait: its connections and in-memory cookies die with it. Container
    // addresses are local, so no proxy setting of the user applies.
    const std::unique_ptr<QNetworkAccessManager, DeleteLater> manager(new QNetworkAccessManager);
    manager->setProxy(QNetworkProxy::NoProxy);

    // The deadline is checked only between attempts, so a started attempt and its pause run to
    // their end. With a zero timeout no attempt is made, and the wait fails with TimedOut.
    while (Clock::now() < deadline) {
        throwIfCancelled(cancellation);
        if (co_await attempt(manager.get(), url, requestTimeout, responseContains, cancellation)) {
            co_return;
        }
        // The pause follows every failed attempt, including the last one before the deadline.
        co_await sleepUntil(Clock::now() + retryDelay, cancellation);
    }
    throw Error(Error::Case::TimedOut, host);
}

} // namespace

// The message is built from the case and the host before the host is moved into the member.
RuntimeHTTPReadinessChecker::Error::Error(Case errorCase, QString host)
    : core::Error(errorText(errorCase, host))
    , m_case(errorCase)
    , m_host(std::move(host))
{}

RuntimeHTTPReadinessChecker::RuntimeHTTPReadinessChecker(std::chrono::milliseconds timeout,
                                                         std::chrono::milliseconds retryDelay,
                                                         std::chrono::milliseconds requestTimeout)
    : m_timeout(timeout)
    , m_retryDelay(retryDelay)
    , m_requestTimeout(requestTimeout)
{}

QCoro::Task<void> RuntimeHTTPReadinessChecker::waitUntilReady(
    QString host, std::optional<QString> responseContains, std::stop_token cancellation) const
{
    // The wait copies what it needs, so the checker may go away while it runs.
    return pollUntilReady(m_timeout,
                          m_retryDelay,
                          m_requestTimeout,
                          std::move(host),
                          std::move(responseContains),
                          std::move(cancellation));
}

} // namespace tavolen::runtime
