#include "runtime/SystemLog.h"

#include <mutex>
#include <syslog.h>

namespace tavolen::runtime {

void writeSystemLog(const QString &category, const QString &message)
{
    writeSystemLog(SystemLogLevel::Error, category, message);
}

void writeSystemLog(SystemLogLevel level, const QString &category, const QString &message)
{
    static std::once_flag opened;
    // openlog keeps the identity pointer: it must be a string that lives for the whole process.
    std::call_once(opened, [] { openlog("Tavolen", LOG_PID, LOG_USER); });
    const QByteArray line = (category + QStringLiteral(": ") + message).toUtf8();
    syslog(level == SystemLogLevel::Info ? LOG_INFO : LOG_ERR, "%s", line.constData());
}

} // namespace tavolen::runtime
