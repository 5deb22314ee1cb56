/*
 * Builds a HostNetworkState from the JSON that `ip` prints for addresses and routes, and answers
 * lookups on the result. fromIpJson runs each input through parseArray. From the address list it
 * keeps every named link with its kind, its master and those addresses that are well-formed and of
 * family "inet". For each route it turns "dst" into an Ipv4Subnet through parseDestination and
 * drops the route when that fails. The resolvers are not filled in here. findInterface and
 * hasPorts scan the interface list in order, matching names exactly.
 */
#include "containers/HostNetworkState.h"

#include "containers/NetworkError.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace tavolen::containers {

namespace {

// `command` is used only to name the arguments in the error. The bytes must parse and their top
// level must be an array, or NetworkCommandError is thrown for "ip".
QJsonArray parseArray(const QByteArray &bytes, const QStringList &command)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray()) {
        throw NetworkCommandError(QStringLiteral("ip"),
                                  command,
                                  QStringLiteral("its output is not the expected JSON list."));
    }
    return document.array();
}

// A route's "dst": "default", "a.b.c.d" (a host) or "a.b.c.d/n".
std::optional<Ipv4Subnet> parseDestination(const QString &text)
{
    if (text == QLatin1String("default")) {
        return Ipv4Subnet(0, 0);
    }
    const qsizetype slash = text.indexOf(QLatin1Char('/'));
    const auto address = parseIpv4Address(QStringView(text).left(slash < 0 ? text.size() : slash));
    if (!address) {
        return std::nullopt;
    }
    // A bare address names one host, so its prefix is 32.
    int prefixLength = 32;
    if (slash >= 0) {
        bool ok = false;
        prefixLength = QStringView(text).mid(slash + 1).toInt(&ok);
        if (!ok || prefixLength < 0 || prefixLength > 32) {
            return std::nullopt;
        }
    }
    return Ipv4Subnet(*address, prefixLength);
}

} // namespace

// Returns the first interface with that name. The pointer points into `interfaces`, so appending
// to the list can invalidate it.
const HostNetworkState::Interface *HostNetworkState::findInterface(const QString &name) const
{
    for (const Interface &interface : interfaces) {
        if (interface.name == name) {
            return &interface;
        }
    }
    return nullptr;
}

QString HostNetworkState::Route::toString() const
{
    QString text = destination.toString();
    // A gateway of 0 means none, so " via" is left out. A route with no gateway on eth0 reads as
    // its destination followed by " dev eth0".
    if (gateway != 0) {
        text += QStringLiteral(" via ") + formatIpv4Address(gateway);
    }
    if (!device.isEmpty()) {
        text += QStringLiteral(" dev ") + device;
    }
    return text;
}

// Compares each interface's master with `name`. An empty `name` therefore matches any interface
// that has no master.
bool HostNetworkState::hasPorts(const QString &name) const
{
    return std::any_of(interfaces.cbegin(), interfaces.cend(), [&name](const Interface &interface) {
        return interface.master == name;
    });
}

HostNetworkState HostNetworkState::fromIpJson(const QByteArray &addresses, const QByteArray &routes)
{
    HostNetworkState state;
    const QStringList addressCommand{QStringLiteral("-json"),
                                     QStringLiteral("-details"),
                                     QStringLiteral("address"),
                                     QStringLiteral("show")};
    for (const QJsonValue entry : parseArray(addresses, addressCommand)) {
        const QJsonObject link = entry.toObject();
        Interface interface;
        interface.name = link.value(QStringLiteral("ifname")).toString();
        // A link without an ifname is skipped together with all of its addresses.
        if (interface.name.isEmpty()) {
            continue;
        }
        // When "linkinfo" is missing, the toObject and toString defaults leave the kind empty,
        // which marks a plain device.
        interface.kind = link.value(QStringLiteral("linkinfo"))
                             .toObject()
                             .value(QStringLiteral("info_kind"))
                             .toString();
        interface.master = link.value(QStringLiteral("master")).toString();
        for (const QJsonValue addressValue : link.value(QStringLiteral("addr_info")).toArray()) {
            const QJsonObject info = addressValue.toObject();
            const auto address = parseIpv4Address(info.value(QStringLiteral("local")).toString());
            // The default of -1 makes a missing prefixlen fail the range check below.
            const int prefixLength = info.value(QStringLiteral("prefixlen")).toInt(-1);
            // IPv6 entries, entries with an unparsable "local" and prefixes outside 0–32 are all
            // dropped.
            if (info.value(QStringLiteral("family")).toString() == QLatin1String("inet") && address
                && prefixLength >= 0 && prefixLength <= 32) {
                interface.addresses.append({*address, prefixLength});
            }
        }
        state.interfaces.append(interface);
    }
    const QStringList routeCommand{QStringLiteral("-json"),
                                   QStringLiteral("-4"),
                                   QStringLiteral("route"),
                                   QStringLiteral("show"),
                                   QStringLiteral("table"),
                                   QStringLiteral("all")};
    for (const QJsonValue entry : parseArray(routes, routeCommand)) {
        const QJsonObject route = entry.toObject();
        const auto destination = parseDestination(route.value(QStringLiteral("dst")).toString());
        if (destination) {
            state.routes.append(
                {*destination,
                 route.value(QStringLiteral("dev")).toString(),
                 parseIpv4Address(route.value(QStringLiteral("gateway")).toString()).value_or(0)});
        }
    }
    return state;
}

} // namespace tavolen::containers
