#pragma once

#include "app/ApplicationLogging.h"
#include "core/LogEntry.h"
#include "core/SystemLog.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace tavolen::app {

// The application's own log: a bounded list of entries, oldest first, saved whole as a JSON file
// after every new entry and mirrored entry by entry to the system log. Single-threaded: each
// operation runs to its end before the next starts, so callers never see a half-made change.
class ApplicationLogger final : public ApplicationLogging
{
public:
    // Where mirrored lines go: identity, level, category and text. The system log by default.
    using SystemLogWriter = std::function<void(const QString &identity,
                                               core::SystemLogLevel level,
                                               const QString &category,
                                               const QString &message)>;

    static constexpr qsizetype smallestMaximumEntryCount = 100;

    // Loads the file at `storageURL` (none: memory only); a missing, unreadable or malformed file
    // gives an empty log, which the next entry replaces. A bound below 100 is raised to 100.
    ApplicationLogger(QString subsystem,
                      qsizetype maximumEntryCount,
                      std::optional<QUrl> storageURL,
                      SystemLogWriter systemLog = &core::writeSystemLog);

    // "logs.json" in the application's data folder.
    [[nodiscard]] static QUrl defaultStorageURL();

    // The line mirrored to the system log: "[source]", the message, "command=…", "exitCode=…" and
    // "projectID=…", each only when present (source and command also only when not empty),
    // joined by single blanks.
    [[nodiscard]] static QString formattedSystemMessage(const core::LogEntry &entry);

    [[nodiscard]] const QString &subsystem() const noexcept { return m_subsystem; }
    [[nodiscard]] qsizetype maximumEntryCount() const noexcept { return m_maximumEntryCount; }
    [[nodiscard]] const std::optional<QUrl> &storageURL() const noexcept { return m_storageURL; }

    QCoro::Task<void> log(core::LogSeverity severity,
                          core::LogCategory category,
                          QString message,
                          std::optional<QString> source,
                          std::optional<QString> command,
                          std::optional<qint32> exitCode,
                          std::optional<QUuid> projectID) override;
    QCoro::Task<QList<core::LogEntry>> entries() override;
    // Entries of `category` (any when absent) at least as serious as `minimumSeverity`.
    QCoro::Task<QList<core::LogEntry>>
    entries(std::optional<core::LogCategory> category,
            std::optional<core::LogSeverity> minimumSeverity) override;
    // Empties the log and its file.
    QCoro::Task<void> clear() override;

private:
    void trimStoredEntriesIfNeeded();
    // Never throws: a failure goes to the system log and the entries stay in memory.
    void persistEntries();

    QString m_subsystem;
    qsizetype m_maximumEntryCount;
    std::optional<QUrl> m_storageURL;
    QList<core::LogEntry> m_storedEntries;
    SystemLogWriter m_systemLog;
};

} // namespace tavolen::app
