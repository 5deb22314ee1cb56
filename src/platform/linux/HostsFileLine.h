#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavolen::platform {

// The form of a project's line in the hosts file, without Qt, shared by the application and the
// hosts helper that checks it again as root.

// Ends every line of a project: this text and the project's identifier in lower case.
constexpr std::string_view hostsFileMarkerPrefix = "# Tavolen:";

// "# Tavolen:" and the identifier in lower case, when `projectID` is a UUID in its 36-character
// form with hyphens (either case); absent otherwise.
[[nodiscard]] std::optional<std::string> hostsFileMarker(std::string_view projectID);

// True for an IPv4 address in dotted decimal as the system writes it ("192.168.64.5"): no
// leading zeros, no other digits, no IPv6.
[[nodiscard]] bool isHostsFileAddress(const std::string &address);

// The project's line without its line feed: the address, a tab, the domain, a tab, the marker.
[[nodiscard]] std::string
hostsFileLine(std::string_view address, std::string_view domain, std::string_view marker);

} // namespace tavolen::platform
