#pragma once

#include "runtime/ContainerLibrary.h"
#include "runtime/TavolenContainerSpecification.h"

#include <QString>
#include <QStringView>

#include <array>
#include <cstdint>

namespace tavolen::runtime {

// A 48-bit Ethernet MAC address.
struct MACAddress
{
    std::array<std::uint8_t, 6> bytes{};

    friend bool operator==(const MACAddress &, const MACAddress &) = default;

    // The six bytes, most significant first, as two lower-case hexadecimal digits each, joined by
    // ":" ("66:2d:76:e2:85:a9").
    [[nodiscard]] QString text() const;
};

// The MAC address of a container's interface at `interfaceIndex` (from 0): the low 48 bits of the
// 64-bit FNV-1a hash of "<containerID>:<interfaceIndex>" in UTF-8, made a locally administered
// unicast address. The same identifier gives the same addresses on every start and machine.
[[nodiscard]] MACAddress stableMACAddress(QStringView containerID, qint64 interfaceIndex);

// The engine's configuration step: applies `specification` to the configuration the container
// library filled from the image. Sets processors, memory, host name and the init process; gives
// every interface its stable MAC address; replaces the arguments when the specification has any;
// sets the specification's variables in place of the image's entries of the same names, appended
// in name order; and binds the shared folder at the guest directory.
void configure(ContainerConfiguration &configuration,
               const TavolenContainerSpecification &specification);

// The name of an environment entry: its first non-empty run of characters other than "=", so
// "KEY=value" is KEY, an entry without "=" is its own name and an empty entry has the empty name.
[[nodiscard]] QStringView environmentEntryName(QStringView entry);

} // namespace tavolen::runtime
