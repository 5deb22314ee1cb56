/*
 * Serves scripted HTTP/1.1 answers on a loopback port the kernel picks. accept() gives each
 * connection its own buffer, and every readyRead adds to it. Once parseRequest() finds a whole
 * request, it is recorded in m_requests and answer() picks a handler: the route with that exact
 * path, else the fallback, else a 404. A reply closes the connection after one request, unless the
 * handler asks to drop it or to hold it open with no reply.
 */
#include "support/LoopbackHttpServer.h"

#include <QTcpSocket>

#include <memory>

namespace tavolen::testing {

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 307:
        return "Temporary Redirect";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        // Codes not listed still get a reason phrase, so the status line stays well formed.
        return "Status";
    }
}

// Parses a whole request from the buffer; false while more bytes are needed.
bool parseRequest(const QByteArray &buffer, LoopbackHttpServer::Request &request)
{
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        return false;
    }
    // The lines are split on LF and each one is trimmed, so both CRLF and bare LF line ends work.
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    const QByteArray target = requestLine.value(1);
    // For "/v2/x?n=1" the path is "/v2/x" and the query is "n=1". Routes match on the path alone.
    const qsizetype question = target.indexOf('?');
    request.path = QString::fromUtf8(question < 0 ? target : target.left(question));
    request.query = question < 0 ? QString() : QString::fromUtf8(target.mid(question + 1));
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0) {
            request.headers.insert(line.left(colon).trimmed().toLower(),
                                   line.mid(colon + 1).trimmed());
        }
    }
    // Names were lowercased when stored, so any spelling of Content-Length matches; without it the
    // body is empty. Say Content-Length is 5 and 3 bytes follow the blank line: this returns false
    // until 2 more arrive.
    const qsizetype length = request.headers.value("content-length", "0").toLongLong();
    if (buffer.size() - (headerEnd + 4) < length) {
        return false;
    }
    request.body = buffer.mid(headerEnd + 4, length);
    return true;
}

} // namespace

LoopbackHttpServer::LoopbackHttpServer()
{
    connect(&m_server, &QTcpServer::newConnection, this, &LoopbackHttpServer::accept);
    if (!m_server.listen(QHostAddress::LocalHost, 0)) {
        // qFatal ends the test process, since with no port there is nothing to serve.
        qFatal("LoopbackHttpServer: cannot listen: %s", qPrintable(m_server.errorString()));
    }
}

void LoopbackHttpServer::route(const QString &path, const Handler &handler)
{
    m_routes.insert(path, handler);
}

void LoopbackHttpServer::route(const QString &path, const Response &response)
{
    // Wraps the fixed response in a handler that ignores the request.
    route(path, Handler([response](const Request &) { return response; }));
}

void LoopbackHttpServer::setFallback(const Handler &handler)
{
    m_fallback = handler;
}

QUrl LoopbackHttpServer::baseUrl() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port()));
}

quint16 LoopbackHttpServer::port() const
{
    return m_server.serverPort();
}

int LoopbackHttpServer::requestCount(const QString &path) const
{
    int count = 0;
    for (const Request &request : m_requests) {
        // The match is on the exact path with the query ignored. Requests that were held or
        // dropped count too, since each one is recorded before it is answered.
        count += request.path == path ? 1 : 0;
    }
    return count;
}

void LoopbackHttpServer::accept()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        auto buffer = std::make_shared<QByteArray>();
        // The socket deletes itself once it is closed by either side. The shared buffer lives as
        // long as the readyRead lambda.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            Request request;
            if (parseRequest(*buffer, request)) {
                // Cleared before answering, so a later request on the same connection starts from
                // an empty buffer.
                buffer->clear();
                m_requests.append(request);
                answer(socket, request);
            }
        });
    }
}

void LoopbackHttpServer::answer(QTcpSocket *socket, const Request &request)
{
    // This 404 stands when neither a route nor a fallback exists.
    Response response{404, "not found", {}, false};
    if (const auto route = m_routes.constFind(request.path); route != m_routes.cend()) {
        response = (*route)(request);
    } else if (m_fallback) {
        response = m_fallback(request);
    }
    if (response.dropConnection) {
        // Abort resets the connection at once, so the client sees it broken with no response.
        socket->abort();
        return;
    }
    if (response.hold) {
        // Nothing is sent and the socket stays open, so the client waits until it gives up or the
        // server goes away.
        return;
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' '
                      + reasonPhrase(response.status) + "\r\n";
    for (const auto &[name, value] : response.headers) {
        head += name + ": " + value + "\r\n";
    }
    // Content-Length is always the body's size, even for HEAD, where the body itself is not sent.
    head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    socket->write(head);
    if (request.method != "HEAD") {
        socket->write(response.body);
    }
    // disconnectFromHost() waits for the queued bytes to be written before it closes.
    socket->disconnectFromHost();
}

} // namespace tavolen::testing
