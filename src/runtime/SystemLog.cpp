#include "runtime/SystemLog.h"

#include "core/SystemLog.h"

namespace tavolen::runtime {

void writeSystemLog(const QString &category, const QString &message)
{
    writeSystemLog(SystemLogLevel::Error, category, message);
}

void writeSystemLog(SystemLogLevel level, const QString &category, const QString &message)
{
    core::writeSystemLog(QStringLiteral("Tavolen"),
                         level == SystemLogLevel::Info ? core::SystemLogLevel::Info
                                                       : core::SystemLogLevel::Error,
                         category,
                         message);
}

} // namespace tavolen::runtime
