/*
 * Works with IPv4 addresses held as 32-bit numbers, most significant byte first. A subnet stores
 * only its base, with the host bits cleared, and its prefix length; the mask and the broadcast
 * address are derived from these whenever they are needed. The strict dotted-decimal parser and
 * the formatter defined at the end are also what parse() and toString() use.
 */
#include "containers/Ipv4Subnet.h"

#include <QList>

namespace tavolen::containers {

namespace {

quint32 maskOf(int prefixLength)
{
    // Prefix 0 is a case of its own because shifting a 32-bit value by 32 is undefined. For /24
    // the mask is ~0 << 8 = 0xFFFFFF00.
    return prefixLength == 0 ? 0U : ~quint32(0) << (32 - prefixLength);
}

} // namespace

Ipv4Subnet::Ipv4Subnet(quint32 address, int prefixLength)
    : m_base(address & maskOf(prefixLength))
    , m_prefixLength(prefixLength)
{
    Q_ASSERT(prefixLength >= 0 && prefixLength <= 32);
}

std::optional<Ipv4Subnet> Ipv4Subnet::parse(QStringView text)
{
    const qsizetype slash = text.indexOf(QLatin1Char('/'));
    const auto address = parseIpv4Address(slash < 0 ? text : text.left(slash));
    if (!address) {
        return std::nullopt;
    }
    int prefixLength = 32;
    if (slash >= 0) {
        const QStringView digits = text.mid(slash + 1);
        if (digits.isEmpty() || digits.size() > 2) {
            return std::nullopt;
        }
        prefixLength = 0;
        for (const QChar digit : digits) {
            if (digit < QLatin1Char('0') || digit > QLatin1Char('9')) {
                return std::nullopt;
            }
            prefixLength = prefixLength * 10 + (digit.unicode() - '0');
        }
        if (prefixLength > 32) {
            return std::nullopt;
        }
    }
    const Ipv4Subnet subnet(*address, prefixLength);
    if (subnet.base() != *address) {
        return std::nullopt;
    }
    return subnet;
}

quint32 Ipv4Subnet::mask() const noexcept
{
    return maskOf(m_prefixLength);
}

bool Ipv4Subnet::contains(quint32 address) const noexcept
{
    return (address & mask()) == m_base;
}

bool Ipv4Subnet::contains(const QHostAddress &address) const
{
    // Only plain IPv4: an IPv4-mapped IPv6 address would be written in its IPv6 form.
    return address.protocol() == QAbstractSocket::IPv4Protocol && contains(address.toIPv4Address());
}

bool Ipv4Subnet::overlaps(const Ipv4Subnet &other) const noexcept
{
    // Two prefix networks either nest or do not meet, so it is enough to test whether either base
    // lies in the other.
    return contains(other.base()) || other.contains(m_base);
}

QHostAddress Ipv4Subnet::address(quint32 host) const
{
    // Host bits beyond the mask are dropped: in a /24, host 257 gives the same address as host 1.
    return QHostAddress(m_base | (host & ~mask()));
}

bool Ipv4Subnet::isContainerAddress(const QHostAddress &address) const
{
    const quint32 value = address.toIPv4Address();
    // A /30 is the smallest network with a free address. Its four addresses are the base, the
    // gateway at .1, one container address at .2 and the broadcast at .3. A /31 or /32 has no
    // container address.
    return m_prefixLength <= 30 && contains(address) && value != m_base && value != m_base + 1
           && value != broadcast();
}

QString Ipv4Subnet::toString() const
{
    return formatIpv4Address(m_base) + QLatin1Char('/') + QString::number(m_prefixLength);
}

std::optional<quint32> parseIpv4Address(QStringView text)
{
    const QList<QStringView> parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4) {
        return std::nullopt;
    }
    quint32 address = 0;
    for (const QStringView part : parts) {
        // Three digits at most, so "0255" fails; leading zeros are read as decimal, and "010" is
        // 10.
        if (part.isEmpty() || part.size() > 3) {
            return std::nullopt;
        }
        uint value = 0;
        for (const QChar digit : part) {
            if (digit < QLatin1Char('0') || digit > QLatin1Char('9')) {
                return std::nullopt;
            }
            value = value * 10 + static_cast<uint>(digit.unicode() - '0');
        }
        if (value > 255) {
            return std::nullopt;
        }
        address = (address << 8) | value;
    }
    return address;
}

QString formatIpv4Address(quint32 address)
{
    return QStringLiteral("%1.%2.%3.%4")
        .arg((address >> 24) & 0xFF)
        .arg((address >> 16) & 0xFF)
        .arg((address >> 8) & 0xFF)
        .arg(address & 0xFF);
}

} // namespace tavolen::containers
