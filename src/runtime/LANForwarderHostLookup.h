#pragma once

#include <QHostInfo>
#include <QObject>

#include <functional>

namespace tavolen::runtime {

// Receives the answer of one host name look-up of the LAN forwarder on the forwarder's thread
// and hands it to `done`. Destroying it drops an answer still to come.
class LANForwarderHostLookup : public QObject
{
    Q_OBJECT

public:
    explicit LANForwarderHostLookup(std::function<void(const QHostInfo &)> done)
        : m_done(std::move(done))
    {}

public Q_SLOTS:
    void finished(const QHostInfo &info) { m_done(info); }

private:
    std::function<void(const QHostInfo &)> m_done;
};

} // namespace tavolen::runtime
