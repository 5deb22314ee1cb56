/*
 * Picks this computer's LAN IPv4 address and its ".local" host name from what the inspector
 * reports. The constructor uses the system inspector when given none. address() skips unusable
 * entries through isLinkLocal and isExcluded, and asks for the default-route interface at most
 * once.
 */
#include "runtime/TavolenLANAddressResolver.h"

#include "runtime/SystemLocalNetworkInspector.h"

namespace tavolen::runtime {

namespace {

bool isLinkLocal(const QHostAddress &address)
{
    return address.isInSubnet(QHostAddress(QStringLiteral("169.254.0.0")), 16);
}

} // namespace

TavolenLANAddressResolver::TavolenLANAddressResolver(
    QString bridgePrefix,
    QString vethPrefix,
    std::shared_ptr<const LocalNetworkInspecting> inspector)
    : m_bridgePrefix(std::move(bridgePrefix))
    , m_vethPrefix(std::move(vethPrefix))
    , m_inspector(inspector ? std::move(inspector)
                            : std::make_shared<const SystemLocalNetworkInspector>())
{}

bool TavolenLANAddressResolver::isExcluded(const QString &interfaceName) const
{
    const auto startsWith = [&interfaceName](const QString &prefix) {
        // An empty prefix would match every interface name, so an empty prefix excludes nothing.
        return !prefix.isEmpty() && interfaceName.startsWith(prefix);
    };
    return startsWith(m_bridgePrefix) || startsWith(QStringLiteral("veth"))
           || startsWith(m_vethPrefix);
}

std::optional<QString> TavolenLANAddressResolver::address() const
{
    const QList<InterfaceAddress> entries = m_inspector->interfaceAddresses();
    std::optional<QString> first;
    std::optional<QString> onDefaultRoute;
    std::optional<QString> defaultInterface;
    bool askedForDefault = false;
    for (const InterfaceAddress &entry : entries) {
        if (entry.address.protocol() != QAbstractSocket::IPv4Protocol || !entry.up || entry.loopback
            || entry.address.isLoopback() || isLinkLocal(entry.address)
            || isExcluded(entry.interfaceName)) {
            continue;
        }
        // The inspector is asked only after the first usable entry, so a host with no usable
        // address never asks for its default route.
        if (!askedForDefault) {
            defaultInterface = m_inspector->defaultRouteInterface();
            askedForDefault = true;
        }
        const QString text = entry.address.toString();
        if (entry.interfaceName == defaultInterface) {
            onDefaultRoute = text;
            // The default-route address wins outright, so the scan stops there; otherwise the
            // first usable address in order is kept.
            break;
        }
        if (!first) {
            first = text;
        }
    }
    return onDefaultRoute ? onDefaultRoute : first;
}

std::optional<QString> TavolenLANAddressResolver::hostName() const
{
    // For example, "MyBox.lan" gives "mybox.local", while an empty name or ".lan" gives none.
    const QString name = m_inspector->hostName().section(QLatin1Char('.'), 0, 0).toLower();
    if (name.isEmpty()) {
        return std::nullopt;
    }
    return name + QStringLiteral(".local");
}

} // namespace tavolen::runtime
