// Prints how long the service's one thread takes to decode a request message: a real start
// request, and requests padded with the costliest JSON for their size (a long array of small
// numbers, many object members, one long string) at the service's request limit, at 1 MiB and at
// the protocol's 16 MiB limit. The service reads nothing over its limit, so the figure at the
// limit bounds how long one request can hold the thread before the handler sees it.

#include "core/Error.h"
#include "protocol/RuntimeServiceFraming.h"
#include "protocol/TavolenRuntimeServiceCoding.h"
#include "service/RuntimeServiceListener.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QUrl>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

using tavolen::protocol::TavolenRuntimeServiceRequest;

// A ping of about `size` bytes whose padding member is made by `pad` from a byte count.
QByteArray paddedPing(qint64 size, const std::function<QByteArray(qint64)> &pad)
{
    const QByteArray prefix = R"({"ping":{"clientVersion":3,"pad":)";
    return prefix + pad(size - prefix.size() - 2) + "}}";
}

QByteArray numbers(qint64 bytes)
{
    QByteArray array = "[";
    while (array.size() < bytes - 2) {
        array.append("0,");
    }
    array.append("0]");
    return array;
}

QByteArray members(qint64 bytes)
{
    QByteArray object = "{";
    for (qint64 i = 0; object.size() < bytes - 16; ++i) {
        object.append("\"" + QByteArray::number(i, 36) + "\":0,");
    }
    object.append("\"end\":0}");
    return object;
}

QByteArray text(qint64 bytes)
{
    return '"' + QByteArray(bytes - 2, 'x') + '"';
}

QByteArray startRequest()
{
    tavolen::core::Project project;
    project.id = QUuid::createUuid();
    project.name = QStringLiteral("A shop with a long name");
    project.directoryURL = QUrl::fromLocalFile(QStringLiteral("/home/ada/Sites/shop"));
    project.localDomain = QStringLiteral("shop.test");
    project.environmentID = QStringLiteral("apache-php-8.4");
    project.createdAt = QDateTime::currentDateTimeUtc();
    return tavolen::protocol::encode(
        TavolenRuntimeServiceRequest{TavolenRuntimeServiceRequest::Start{project}});
}

// The median of a few decodings, in milliseconds.
double decodingMilliseconds(const QByteArray &message)
{
    std::vector<double> times;
    for (int round = 0; round < 5; ++round) {
        QElapsedTimer clock;
        clock.start();
        try {
            (void)tavolen::protocol::decodeRequest(message);
        } catch (const tavolen::core::Error &) {
        }
        times.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main()
{
    const qint64 limit = tavolen::service::RuntimeServiceConnectionLimits{}.maximumRequestSize;
    const QByteArray start = startRequest();
    std::printf("real start request, %lld bytes: %.3f ms\n",
                static_cast<long long>(start.size()),
                decodingMilliseconds(start));
    const std::vector<std::pair<const char *, std::function<QByteArray(qint64)>>> paddings{
        {"array of numbers", numbers}, {"object members", members}, {"one string", text}};
    for (const qint64 size : {limit, qint64(1024) * 1024, tavolen::protocol::maximumMessageSize}) {
        for (const auto &[name, pad] : paddings) {
            const QByteArray message = paddedPing(size, pad);
            std::printf("%-16s %9lld bytes: %9.1f ms\n",
                        name,
                        static_cast<long long>(message.size()),
                        decodingMilliseconds(message));
        }
    }
    return 0;
}
