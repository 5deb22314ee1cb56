/*
 * Turns a container's exit into text, preferring the exit code over the signal when both are set.
 */
#include "runtime/ContainerLibrary.h"

namespace tavolen::runtime {

QString ContainerExit::describe() const
{
    if (exitCode) {
        return QStringLiteral("exit status %1").arg(*exitCode);
    }
    if (signal) {
        return QStringLiteral("signal %1").arg(*signal);
    }
    return QStringLiteral("an unknown status");
}

} // namespace tavolen::runtime
