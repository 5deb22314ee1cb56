#pragma once

#include "core/LogEntry.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <optional>

namespace tavolen::app {

// The application's own log. Never throws: a record that cannot be saved stays in memory.
class ApplicationLogging
{
public:
    virtual ~ApplicationLogging() = default;

    virtual QCoro::Task<void> log(core::LogSeverity severity,
                                  core::LogCategory category,
                                  QString message,
                                  std::optional<QString> source,
                                  std::optional<QString> command,
                                  std::optional<qint32> exitCode,
                                  std::optional<QUuid> projectID)
        = 0;
    virtual QCoro::Task<QList<core::LogEntry>> entries() = 0;
    virtual QCoro::Task<QList<core::LogEntry>>
    entries(std::optional<core::LogCategory> category,
            std::optional<core::LogSeverity> minimumSeverity)
        = 0;
    virtual QCoro::Task<void> clear() = 0;

    // An info entry with no command, exit code or project.
    QCoro::Task<void>
    info(core::LogCategory category, QString message, std::optional<QString> source = {});

protected:
    ApplicationLogging() = default;
    ApplicationLogging(const ApplicationLogging &) = default;
    ApplicationLogging &operator=(const ApplicationLogging &) = default;
};

} // namespace tavolen::app
