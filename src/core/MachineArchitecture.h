#pragma once

#include <QString>
#include <QStringView>

namespace tavolen::core {

// The name a container registry gives to a processor architecture as Qt reports it
// (QSysInfo::currentCpuArchitecture): "x86_64" is "amd64", "arm64" stays "arm64"; any other
// name is returned as it stands.
[[nodiscard]] QString registryArchitecture(QStringView cpuArchitecture);

// The registry's name for the architecture this program runs on: the platform of the images it
// pulls and of the tags it counts.
[[nodiscard]] QString machineRegistryArchitecture();

} // namespace tavolen::core
