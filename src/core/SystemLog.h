#pragma once

#include <QString>

namespace tavolen::core {

// How serious a line in the system log is; the syslog(3) priorities the system uses.
enum class SystemLogLevel { Debug, Info, Notice, Warning, Error, Critical };

// Writes one line "category: message" to the system log (syslog) under `identity`, so that the
// journal can be searched by both. The message is passed as data, never as a format. Safe to call
// from any thread; lines of different identities may follow one another.
void writeSystemLog(const QString &identity,
                    SystemLogLevel level,
                    const QString &category,
                    const QString &message);

} // namespace tavolen::core
