#include "core/SystemLog.h"

#include <mutex>
#include <set>
#include <string>
#include <syslog.h>

namespace tavolen::core {

namespace {

int priority(SystemLogLevel level)
{
    switch (level) {
    case SystemLogLevel::Debug:
        return LOG_DEBUG;
    case SystemLogLevel::Info:
        return LOG_INFO;
    case SystemLogLevel::Notice:
        return LOG_NOTICE;
    case SystemLogLevel::Warning:
        return LOG_WARNING;
    case SystemLogLevel::Error:
        return LOG_ERR;
    case SystemLogLevel::Critical:
        return LOG_CRIT;
    }
    return LOG_ERR;
}

} // namespace

void writeSystemLog(const QString &identity,
                    SystemLogLevel level,
                    const QString &category,
                    const QString &message)
{
    // openlog keeps the identity's pointer, and its setting is the whole process's: every
    // identity ever used stays alive here, and the current one is switched under the lock.
    static std::mutex mutex;
    static std::set<std::string> identities;
    static const char *current = nullptr;

    const QByteArray line = (category + QStringLiteral(": ") + message).toUtf8();
    const std::lock_guard lock(mutex);
    const char *wanted = identities.insert(identity.toStdString()).first->c_str();
    if (wanted != current) {
        openlog(wanted, LOG_PID, LOG_USER);
        current = wanted;
    }
    syslog(priority(level), "%s", line.constData());
}

} // namespace tavolen::core
