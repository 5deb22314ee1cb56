/*
 * Parses and prints MAC addresses in the fixed colon-separated form: parse checks the length and
 * separators and turns each digit pair into a byte through hexValue, and toString writes the bytes
 * back as lower-case pairs.
 */
#include "containers/MacAddress.h"

namespace tavolen::containers {

namespace {

// Gives the digit's value from 0 to 15, or -1 for any other character so that parse rejects it.
int hexValue(QChar character)
{
    const char16_t c = character.unicode();
    if (c >= u'0' && c <= u'9') {
        return c - u'0';
    }
    if (c >= u'a' && c <= u'f') {
        return c - u'a' + 10;
    }
    if (c >= u'A' && c <= u'F') {
        return c - u'A' + 10;
    }
    return -1;
}

} // namespace

std::optional<MacAddress> MacAddress::parse(QStringView text)
{
    // Six pairs and five colons make 17 characters; checking this first keeps every index below in
    // range.
    if (text.size() != 17) {
        return std::nullopt;
    }
    Bytes bytes{};
    for (qsizetype index = 0; index < 6; ++index) {
        // Pairs start at 0, 3, 6, 9, 12 and 15, each preceded by a colon at at - 1.
        const qsizetype at = index * 3;
        if (index > 0 && text[at - 1] != QLatin1Char(':')) {
            return std::nullopt;
        }
        const int high = hexValue(text[at]);
        const int low = hexValue(text[at + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // For example "3F" gives 3 * 16 + 15 = 63.
        bytes[static_cast<std::size_t>(index)] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return MacAddress(bytes);
}

QString MacAddress::toString() const
{
    QString text;
    text.reserve(17);
    for (std::size_t index = 0; index < m_bytes.size(); ++index) {
        if (index > 0) {
            text += QLatin1Char(':');
        }
        // Width 2 with '0' fill writes 0x0a as "0a"; base 16 writes lower-case digits.
        text += QStringLiteral("%1").arg(m_bytes[index], 2, 16, QLatin1Char('0'));
    }
    return text;
}

} // namespace tavolen::containers
