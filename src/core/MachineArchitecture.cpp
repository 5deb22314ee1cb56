#include "core/MachineArchitecture.h"

#include <QSysInfo>

namespace tavolen::core {

QString registryArchitecture(QStringView cpuArchitecture)
{
    if (cpuArchitecture == u"x86_64") {
        return QStringLiteral("amd64");
    }
    // Qt already reports aarch64 as "arm64"; a raw kernel name may still arrive.
    if (cpuArchitecture == u"aarch64") {
        return QStringLiteral("arm64");
    }
    return cpuArchitecture.toString();
}

QString machineRegistryArchitecture()
{
    return registryArchitecture(QSysInfo::currentCpuArchitecture());
}

} // namespace tavolen::core
