#pragma once

#include <QString>
#include <QStringView>

#include <array>
#include <cstdint>
#include <optional>

namespace tavolen::containers {

// A 48-bit Ethernet MAC address, written as six lower-case hexadecimal bytes joined by ":".
class MacAddress
{
public:
    using Bytes = std::array<std::uint8_t, 6>;

    MacAddress() = default;
    explicit MacAddress(const Bytes &bytes)
        : m_bytes(bytes)
    {}

    // Exactly "aa:bb:cc:dd:ee:ff": six pairs of hexadecimal digits (either case) and five colons.
    [[nodiscard]] static std::optional<MacAddress> parse(QStringView text);

    [[nodiscard]] const Bytes &bytes() const noexcept { return m_bytes; }
    [[nodiscard]] QString toString() const;

    // The group bit (bit 0 of the first byte) is clear: the address names one interface.
    [[nodiscard]] bool isUnicast() const noexcept { return (m_bytes[0] & 0x01) == 0; }
    // The locally administered bit (bit 1 of the first byte) is set: no vendor assigned it.
    [[nodiscard]] bool isLocallyAdministered() const noexcept { return (m_bytes[0] & 0x02) != 0; }
    [[nodiscard]] bool isLocallyAdministeredUnicast() const noexcept
    {
        return isUnicast() && isLocallyAdministered();
    }
    [[nodiscard]] bool isZero() const noexcept { return m_bytes == Bytes{}; }

    friend bool operator==(const MacAddress &, const MacAddress &) = default;

private:
    Bytes m_bytes{};
};

} // namespace tavolen::containers
