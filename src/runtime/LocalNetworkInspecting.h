#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>

#include <optional>

namespace tavolen::runtime {

// One address of a network interface, as the system lists it.
struct InterfaceAddress
{
    QString interfaceName;
    QHostAddress address; // null for families other than IPv4 and IPv6
    bool up = false;
    bool loopback = false;
};

// What the LAN address resolver asks of the host: its interface addresses, the interface of its
// IPv4 default route and its host name.
class LocalNetworkInspecting
{
public:
    virtual ~LocalNetworkInspecting() = default;

    // In the system's order; empty when the system cannot list them.
    [[nodiscard]] virtual QList<InterfaceAddress> interfaceAddresses() const = 0;
    // The interface of the IPv4 default route with the lowest metric, if there is one.
    [[nodiscard]] virtual std::optional<QString> defaultRouteInterface() const = 0;
    // The configured host name as the system reports it; empty when there is none.
    [[nodiscard]] virtual QString hostName() const = 0;

protected:
    LocalNetworkInspecting() = default;
    LocalNetworkInspecting(const LocalNetworkInspecting &) = default;
    LocalNetworkInspecting &operator=(const LocalNetworkInspecting &) = default;
};

} // namespace tavolen::runtime
