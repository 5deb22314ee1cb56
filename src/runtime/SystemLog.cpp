/*
 * Forwards a runtime error to the core system log, under the Tavolen identity, at error level.
 */
#include "runtime/SystemLog.h"

#include "core/SystemLog.h"

namespace tavolen::runtime {

void writeSystemLog(const QString &category, const QString &message)
{
    core::writeSystemLog(QStringLiteral("Tavolen"), core::SystemLogLevel::Error, category, message);
}

} // namespace tavolen::runtime
