#pragma once

#include "runtime/LocalNetworkInspecting.h"

#include <QByteArray>

namespace tavolen::runtime {

// The host's own answers: getifaddrs(3), the kernel's IPv4 routing table in /proc/net/route
// and gethostname(2).
class SystemLocalNetworkInspector final : public LocalNetworkInspecting
{
public:
    [[nodiscard]] QList<InterfaceAddress> interfaceAddresses() const override;
    [[nodiscard]] std::optional<QString> defaultRouteInterface() const override;
    [[nodiscard]] QString hostName() const override;

    // The interface of the usable default route (destination and mask 0, flag up) with the
    // lowest metric in the text of /proc/net/route.
    [[nodiscard]] static std::optional<QString> defaultRouteInterface(const QByteArray &routeTable);
};

} // namespace tavolen::runtime
