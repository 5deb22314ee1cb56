#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QUrl>

#include <functional>

namespace tavolen::testing {

// A small HTTP/1.1 server on 127.0.0.1 for registry and catalog tests. Each request is
// answered by the handler registered for its path (query excluded), else 404; every
// request is recorded. One request per connection.
class LoopbackHttpServer : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        QByteArray method;
        QString path;                          // without the query
        QString query;                         // without the "?"
        QHash<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
    };

    struct Response
    {
        int status = 200;
        QByteArray body;
        QList<std::pair<QByteArray, QByteArray>> headers;
        bool dropConnection = false; // close without answering
        bool hold = false;           // keep the connection open and never answer
    };

    using Handler = std::function<Response(const Request &)>;

    LoopbackHttpServer();

    void route(const QString &path, const Handler &handler);
    void route(const QString &path, const Response &response);
    void setFallback(const Handler &handler);

    [[nodiscard]] QUrl baseUrl() const;
    [[nodiscard]] quint16 port() const;
    [[nodiscard]] const QList<Request> &requests() const { return m_requests; }
    [[nodiscard]] int requestCount(const QString &path) const;

private:
    void accept();
    void answer(class QTcpSocket *socket, const Request &request);

    QTcpServer m_server;
    QHash<QString, Handler> m_routes;
    Handler m_fallback;
    QList<Request> m_requests;
};

} // namespace tavolen::testing
