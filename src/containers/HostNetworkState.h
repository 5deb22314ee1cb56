#pragma once

#include "containers/Ipv4Subnet.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace tavolen::containers {

// The host's IPv4 interfaces, routes and name servers, as the bridge network sees them when it
// picks its subnet and checks it again. Read from `ip -json` and resolv.conf, or from the kernel
// (HostNetworkWatch); tests build it by hand.
struct HostNetworkState
{
    struct InterfaceAddress
    {
        quint32 address = 0;
        int prefixLength = 0;

        friend bool operator==(const InterfaceAddress &, const InterfaceAddress &) = default;
    };

    struct Interface
    {
        QString name;
        QString kind; // "bridge", "veth", ...; empty for a plain device
        QList<InterfaceAddress> addresses;
        QString master{}; // the bridge it is a port of; empty for none

        friend bool operator==(const Interface &, const Interface &) = default;
    };

    struct Route
    {
        Ipv4Subnet destination; // 0.0.0.0/0 for a default route
        QString device;         // empty for routes without one (blackhole, unreachable)
        quint32 gateway = 0;    // 0: none

        // As `ip route` shows it: "172.29.0.0/16 via 192.0.2.1 dev wg0".
        [[nodiscard]] QString toString() const;

        friend bool operator==(const Route &, const Route &) = default;
    };

    QList<Interface> interfaces;
    QList<Route> routes;
    QList<quint32> resolvers; // the name servers the host asks

    [[nodiscard]] const Interface *findInterface(const QString &name) const;
    // Whether any interface is a port of the bridge `name`.
    [[nodiscard]] bool hasPorts(const QString &name) const;

    // From the output of `ip -json -details address show` and `ip -json -4 route show table
    // all`. Entries that carry no usable IPv4 data are skipped; text that is not a JSON array
    // throws NetworkCommandError naming the command.
    [[nodiscard]] static HostNetworkState fromIpJson(const QByteArray &addresses,
                                                     const QByteArray &routes);
};

} // namespace tavolen::containers
