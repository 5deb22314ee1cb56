#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tavolen::containers {

// The resolv.conf that containers get. Containers reach the outside through the bridge with
// IPv4 only, so the host's name servers are used unless they are loopback addresses (a local
// stub such as systemd-resolved's 127.0.0.53, unreachable from a container's namespace) or IPv6.
// Then the upstream list that systemd-resolved keeps in /run/systemd/resolve/resolv.conf is
// used; when that is missing or unusable too, the fallback servers (8.8.8.8 and 8.8.4.4, the
// usual choice of container runtimes): the bridge's own address runs no resolver.
// The host's search domains and options are kept.
class ContainerResolvConf
{
public:
    static constexpr const char *hostPath = "/etc/resolv.conf";
    static constexpr const char *resolvedUpstreamPath = "/run/systemd/resolve/resolv.conf";

    [[nodiscard]] static QStringList defaultFallbackNameservers();

    // From the text of the host's resolv.conf and, when present, of resolved's upstream file.
    [[nodiscard]] static QByteArray build(const QByteArray &hostResolvConf,
                                          const std::optional<QByteArray> &resolvedUpstream,
                                          const QStringList &fallbackNameservers
                                          = defaultFallbackNameservers());

    // From the files at hostPath and resolvedUpstreamPath; a missing host file counts as empty.
    [[nodiscard]] static QByteArray fromSystem();

    // Every IPv4 name server that resolv.conf text names, loopback ones included.
    [[nodiscard]] static QList<quint32> nameserverAddresses(const QByteArray &resolvConf);
    // Those of the files at hostPath and resolvedUpstreamPath: the servers the host asks.
    [[nodiscard]] static QList<quint32> systemNameserverAddresses();
};

} // namespace tavolen::containers
