/*
 * Supplies the release this build pins: one function-local static, built on the first call and
 * returned by reference, so every caller sees the same object.
 */
#include "core/TavolenRuntimeRelease.h"

#include "core/MachineArchitecture.h"

namespace tavolen::core {

const TavolenRuntimeRelease &TavolenRuntimeReleaseCatalog::current()
{
    // The archive address gets this machine's registry architecture filled in once, when the
    // static is built.
    static const TavolenRuntimeRelease release{
        QStringLiteral("0.1.0"),
        QStringLiteral("0.26.4"),
        QStringLiteral("3.17.0"),
        QUrl(QStringLiteral("https://github.com/kata-containers/kata-containers/releases/download/"
                            "3.17.0/kata-static-3.17.0-%1.tar.xz")
                 .arg(machineRegistryArchitecture())),
        QString(),
        QStringLiteral("opt/kata/share/kata-containers/vmlinux.container"),
        QStringLiteral("tavolen/initfs:0.26.4"),
    };
    return release;
}

} // namespace tavolen::core
