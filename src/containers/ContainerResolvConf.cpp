/*
 * Builds the resolv.conf that containers receive. parse() splits resolv.conf text into usable IPv4
 * name servers, search/domain lines and options lines. build() takes name servers from the host
 * text, otherwise from the upstream text, otherwise from the fallback list. It then writes the
 * search lines, the name servers and the options, in that order. The two nameserverAddresses
 * helpers read the same text but apply no usability filter. Files are read up to a 1 MiB cap, and
 * a file that cannot be opened is treated as absent.
 */
#include "containers/ContainerResolvConf.h"

#include "containers/Ipv4Subnet.h"

#include <QFile>
#include <QList>

namespace tavolen::containers {

namespace {

struct Parsed
{
    QStringList nameservers; // usable ones only
    QList<QByteArray> searchLines;
    QList<QByteArray> optionLines;
};

bool isUsableNameserver(const QByteArray &address)
{
    const auto value = parseIpv4Address(QString::fromLatin1(address));
    const Ipv4Subnet loopback(0x7F000000, 8);
    return value && !loopback.contains(*value) && *value != 0;
}

Parsed parse(const QByteArray &text)
{
    Parsed parsed;
    for (const QByteArray &rawLine : text.split('\n')) {
        // simplified() trims the line and collapses tabs and runs of spaces into single spaces. As
        // a result split(' ') yields clean words, and words.front() exists for every line that
        // survives the empty check.
        const QByteArray line = rawLine.simplified();
        if (line.isEmpty() || line.startsWith('#') || line.startsWith(';')) {
            continue;
        }
        const QList<QByteArray> words = line.split(' ');
        const QByteArray &keyword = words.front();
        // Only the second word counts. A bare "nameserver" line is ignored, and so is any word
        // after the address.
        if (keyword == "nameserver" && words.size() >= 2) {
            if (isUsableNameserver(words[1])) {
                parsed.nameservers.append(QString::fromLatin1(words[1]));
            }
        } else if (keyword == "search" || keyword == "domain") {
            // Search and domain lines are copied verbatim and in file order. If the host has both
            // kinds, both are emitted.
            parsed.searchLines.append(line);
        } else if (keyword == "options") {
            parsed.optionLines.append(line);
        }
    }
    return parsed;
}

// Far more than any real resolv.conf holds.
constexpr qint64 largestFile = qint64{1024} * 1024;

std::optional<QByteArray> readIfPresent(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    // Content beyond the cap is cut silently, so the last line kept may be partial.
    return file.read(largestFile);
}

} // namespace

QStringList ContainerResolvConf::defaultFallbackNameservers()
{
    return {QStringLiteral("8.8.8.8"), QStringLiteral("8.8.4.4")};
}

QByteArray ContainerResolvConf::build(const QByteArray &hostResolvConf,
                                      const std::optional<QByteArray> &resolvedUpstream,
                                      const QStringList &fallbackNameservers)
{
    const Parsed host = parse(hostResolvConf);
    QStringList nameservers = host.nameservers;
    if (nameservers.isEmpty() && resolvedUpstream) {
        nameservers = parse(*resolvedUpstream).nameservers;
    }
    // If the fallback list is empty as well, the output has no nameserver lines.
    if (nameservers.isEmpty()) {
        nameservers = fallbackNameservers;
    }
    QByteArray content;
    for (const QByteArray &line : host.searchLines) {
        content += line + '\n';
    }
    for (const QString &nameserver : nameservers) {
        content += "nameserver " + nameserver.toLatin1() + '\n';
    }
    for (const QByteArray &line : host.optionLines) {
        content += line + '\n';
    }
    return content;
}

QByteArray ContainerResolvConf::fromSystem()
{
    return build(readIfPresent(QString::fromLatin1(hostPath)).value_or(QByteArray()),
                 readIfPresent(QString::fromLatin1(resolvedUpstreamPath)));
}

QList<quint32> ContainerResolvConf::nameserverAddresses(const QByteArray &resolvConf)
{
    QList<quint32> addresses;
    for (const QByteArray &rawLine : resolvConf.split('\n')) {
        const QList<QByteArray> words = rawLine.simplified().split(' ');
        if (words.size() >= 2 && words.front() == "nameserver") {
            if (const auto address = parseIpv4Address(QString::fromLatin1(words[1]))) {
                addresses.append(*address);
            }
        }
    }
    return addresses;
}

QList<quint32> ContainerResolvConf::systemNameserverAddresses()
{
    QList<quint32> addresses;
    // The host file is read first, then the upstream file. An address that appears in both files
    // appears twice in the result.
    for (const char *path : {hostPath, resolvedUpstreamPath}) {
        addresses
            += nameserverAddresses(readIfPresent(QString::fromLatin1(path)).value_or(QByteArray()));
    }
    return addresses;
}

} // namespace tavolen::containers
