#pragma once

#include <QHostAddress>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>

namespace tavolen::containers {

// An IPv4 network: a base address with its host bits cleared and a prefix length.
class Ipv4Subnet
{
public:
    Ipv4Subnet() = default;

    // The network of `address` with `prefixLength` bits (0 to 32); host bits are cleared.
    Ipv4Subnet(quint32 address, int prefixLength);

    // "a.b.c.d/n" with its host bits clear, or "a.b.c.d" as a /32. Each part is plain decimal.
    [[nodiscard]] static std::optional<Ipv4Subnet> parse(QStringView text);

    [[nodiscard]] quint32 base() const noexcept { return m_base; }
    [[nodiscard]] int prefixLength() const noexcept { return m_prefixLength; }
    [[nodiscard]] quint32 mask() const noexcept;
    [[nodiscard]] quint32 broadcast() const noexcept { return m_base | ~mask(); }

    [[nodiscard]] bool contains(quint32 address) const noexcept;
    [[nodiscard]] bool contains(const QHostAddress &address) const;
    [[nodiscard]] bool overlaps(const Ipv4Subnet &other) const noexcept;

    // The address with host number `host` in this network (.1 is host 1).
    [[nodiscard]] QHostAddress address(quint32 host) const;
    // The first address after the base: the bridge's own address.
    [[nodiscard]] QHostAddress gateway() const { return address(1); }
    // Whether `address` is one a container may have: inside, and neither the base, the
    // gateway nor the broadcast address.
    [[nodiscard]] bool isContainerAddress(const QHostAddress &address) const;

    [[nodiscard]] QString toString() const;

    friend bool operator==(const Ipv4Subnet &, const Ipv4Subnet &) = default;

private:
    quint32 m_base = 0;
    int m_prefixLength = 0;
};

// Strict dotted-decimal IPv4 text: four decimal numbers 0 to 255 of one to three digits.
[[nodiscard]] std::optional<quint32> parseIpv4Address(QStringView text);
[[nodiscard]] QString formatIpv4Address(quint32 address);

} // namespace tavolen::containers
