#pragma once

#include <QString>

namespace tavolen::containers {

// The names of one container's network parts, derived from its identifier alone, so that a
// service that restarted finds and removes what an earlier run made.
struct ContainerNetworkNames
{
    // The network namespace, named after the container.
    QString namespaceName;
    // Where runc joins it: /run/netns/<namespaceName> (the folder iproute2 uses).
    QString namespacePath;
    // The host end of the veth pair: "tvl" and 12 hexadecimal digits of a hash of the
    // identifier, within the kernel's 15 characters.
    QString hostInterface;

    // The container end of the veth pair, inside the namespace.
    static constexpr const char *containerInterface = "eth0";

    // Throws NetworkError (InvalidContainerIdentifier) unless the identifier is 1 to 128
    // letters, digits, "-", "_" or ".", starting with a letter or digit.
    [[nodiscard]] static ContainerNetworkNames of(const QString &containerId);

    // The same check, without names.
    static void validateContainerId(const QString &containerId);
};

} // namespace tavolen::containers
