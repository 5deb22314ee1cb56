/*
 * Answers LocalNetworkInspecting from the running Linux system. Interface addresses come from
 * getifaddrs, the default route from the text of /proc/net/route as read by the static overload,
 * and the host name from gethostname. When a call or the file fails, each method returns an empty
 * or absent result instead of throwing.
 */
#include "runtime/SystemLocalNetworkInspector.h"

#include <QFile>

#include <climits>
#include <ifaddrs.h>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

namespace tavolen::runtime {

namespace {

constexpr unsigned int routeUp = 0x1; // RTF_UP

QHostAddress addressOf(const sockaddr *socketAddress)
{
    // Entries without an address keep a null address, like entries of other families.
    if (socketAddress == nullptr) {
        return {};
    }
    if (socketAddress->sa_family == AF_INET || socketAddress->sa_family == AF_INET6) {
        return QHostAddress(socketAddress);
    }
    return {};
}

} // namespace

QList<InterfaceAddress> SystemLocalNetworkInspector::interfaceAddresses() const
{
    ifaddrs *first = nullptr;
    if (getifaddrs(&first) != 0) {
        return {};
    }
    // freeifaddrs releases the list on every way out of the method.
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(first, &freeifaddrs);
    QList<InterfaceAddress> addresses;
    for (const ifaddrs *entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        // Each entry becomes one element, including those with a null address, so one interface
        // may appear several times.
        addresses.append(InterfaceAddress{
            QString::fromUtf8(entry->ifa_name),
            addressOf(entry->ifa_addr),
            (entry->ifa_flags & IFF_UP) != 0,
            (entry->ifa_flags & IFF_LOOPBACK) != 0,
        });
    }
    return addresses;
}

std::optional<QString> SystemLocalNetworkInspector::defaultRouteInterface() const
{
    QFile file(QStringLiteral("/proc/net/route"));
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    return defaultRouteInterface(file.readAll());
}

std::optional<QString>
SystemLocalNetworkInspector::defaultRouteInterface(const QByteArray &routeTable)
{
    // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ...; numbers in hex
    // except the counters and the metric.
    std::optional<QString> best;
    qlonglong bestMetric = LLONG_MAX;
    const QList<QByteArray> lines = routeTable.split('\n');
    // The first line holds the column headers and is skipped. A trailing empty line has too few
    // fields and is skipped too.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines.at(i).simplified().split(' ');
        if (fields.size() < 8) {
            continue;
        }
        bool destinationOk = false;
        bool flagsOk = false;
        bool metricOk = false;
        bool maskOk = false;
        // The hex columns are in the kernel's byte order, but they are only compared with zero,
        // which reads the same in either order.
        const uint destination = fields.at(1).toUInt(&destinationOk, 16);
        const uint flags = fields.at(3).toUInt(&flagsOk, 16);
        const qlonglong metric = fields.at(6).toLongLong(&metricOk, 10);
        const uint mask = fields.at(7).toUInt(&maskOk, 16);
        // Only routes that are up, with both destination and mask 0, are default routes. For
        // example, 00000000 and 00000000 with flags 0003 qualifies, because 0003 has the up bit
        // set.
        if (!destinationOk || !flagsOk || !metricOk || !maskOk || destination != 0 || mask != 0
            || (flags & routeUp) == 0) {
            continue;
        }
        // Only a strictly lower metric replaces the current best, so among equal metrics the first
        // one listed is kept.
        if (metric < bestMetric) {
            bestMetric = metric;
            best = QString::fromUtf8(fields.at(0));
        }
    }
    return best;
}

QString SystemLocalNetworkInspector::hostName() const
{
    // The buffer starts zeroed and gethostname may fill all but its last byte, so the name stays
    // terminated even when it is cut short.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    return QString::fromUtf8(name);
}

} // namespace tavolen::runtime
