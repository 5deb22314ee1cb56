#pragma once

#include "runtime/LocalNetworkInspecting.h"

#include <QString>

#include <memory>
#include <optional>

namespace tavolen::runtime {

// Finds this computer's IPv4 address on the local network and its ".local" host name, so that
// other devices can reach a project shared on the LAN. Copies share one inspector.
class TavolenLANAddressResolver
{
public:
    // Interfaces whose names start with `bridgePrefix` (the runtime's bridge), "veth" or
    // `vethPrefix` (the host ends of the runtime's containers) are never chosen.
    explicit TavolenLANAddressResolver(QString bridgePrefix = QStringLiteral("tavolen"),
                                       QString vethPrefix = QStringLiteral("tvl"),
                                       std::shared_ptr<const LocalNetworkInspecting> inspector
                                       = nullptr);

    // The address in dotted-decimal form: the one on the interface of the default route when it
    // has one, else the first usable one in the system's order. Loopback, link-local
    // (169.254.0.0/16), down and excluded interfaces do not count.
    [[nodiscard]] std::optional<QString> address() const;

    // The host name up to its first dot, in lower case, followed by ".local".
    [[nodiscard]] std::optional<QString> hostName() const;

private:
    [[nodiscard]] bool isExcluded(const QString &interfaceName) const;

    QString m_bridgePrefix;
    QString m_vethPrefix;
    std::shared_ptr<const LocalNetworkInspecting> m_inspector;
};

} // namespace tavolen::runtime
