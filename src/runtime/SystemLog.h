#pragma once

#include <QString>

namespace tavolen::runtime {

// Writes one error line to the system log (syslog, identity "Tavolen"), prefixed with the
// category so that the journal can be searched by it. Safe to call from any thread.
void writeSystemLog(const QString &category, const QString &message);

} // namespace tavolen::runtime
