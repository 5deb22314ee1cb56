/*
 * Builds and checks the parts of a project's hosts-file line: the marker made from a project UUID,
 * the IPv4 address test, and the tab-joined line. The functions do not call one another.
 * hostsFileLine checks nothing itself, so its callers check the address and build the marker
 * first.
 */
#include "platform/linux/HostsFileLine.h"

#include <arpa/inet.h>
#include <array>
#include <cstddef>

namespace tavolen::platform {

namespace {

constexpr std::size_t uuidLength = 36;

// These are the hyphen positions of the 8-4-4-4-12 form; every other position must hold a hex
// digit.
bool isHyphenPlace(std::size_t index)
{
    constexpr std::array<std::size_t, 4> hyphens{8, 13, 18, 23};
    for (const std::size_t hyphen : hyphens) {
        if (index == hyphen) {
            return true;
        }
    }
    return false;
}

} // namespace

std::optional<std::string> hostsFileMarker(std::string_view projectID)
{
    if (projectID.size() != uuidLength) {
        return std::nullopt;
    }
    // Upper-case hex is lowered so that one UUID always gives one marker whatever its case. Any
    // other character, or a hyphen out of place, refuses the whole identifier.
    std::string marker(hostsFileMarkerPrefix);
    for (std::size_t index = 0; index < projectID.size(); ++index) {
        const char character = projectID[index];
        if (isHyphenPlace(index)) {
            if (character != '-') {
                return std::nullopt;
            }
            marker += character;
        } else if ((character >= '0' && character <= '9')
                   || (character >= 'a' && character <= 'f')) {
            marker += character;
        } else if (character >= 'A' && character <= 'F') {
            // Shifts within ASCII, so 'C' - 'A' + 'a' gives 'c'.
            marker += static_cast<char>(character - 'A' + 'a');
        } else {
            return std::nullopt;
        }
    }
    return marker;
}

bool isHostsFileAddress(const std::string &address)
{
    in_addr parsed{};
    // inet_pton returns 1 only when it parsed the text; 0 means the text is no IPv4 address.
    if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
        return false;
    }
    // The round trip refuses what inet_pton tolerates but the file should not hold, and a text
    // that goes on after a NUL.
    std::array<char, INET_ADDRSTRLEN> written{};
    // The address is kept only when writing the parsed value back gives the same text, character
    // for character.
    return ::inet_ntop(AF_INET, &parsed, written.data(), written.size()) != nullptr
           && address == written.data();
}

std::string
hostsFileLine(std::string_view address, std::string_view domain, std::string_view marker)
{
    std::string line;
    // The two extra bytes are for the two tabs; no line feed is added.
    line.reserve(address.size() + domain.size() + marker.size() + 2);
    line.append(address).append(1, '\t').append(domain).append(1, '\t').append(marker);
    return line;
}

} // namespace tavolen::platform
