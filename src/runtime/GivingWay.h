#pragma once

#include <QString>

#include <functional>
#include <utility>

namespace tavolen::runtime {

// Where the container library says that the host took back what the user's running containers
// rest on (a route over the bridge's network, the disk running out), with a reason for the log;
// whoever runs the user's projects takes it from there and stops them as their user's stop would.
// The library holds it from the moment it makes its container manager; the service sets the
// handler once it has one. Used on one thread.
class GivingWay
{
public:
    using Handler = std::function<void(const QString &reason)>;

    void setHandler(Handler handler) { m_handler = std::move(handler); }
    // Passes `reason` to the handler; nothing happens without one.
    void report(const QString &reason) const;

private:
    Handler m_handler;
};

} // namespace tavolen::runtime
