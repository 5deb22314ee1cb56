/*
 * Keeps the application log as an in-memory list, loaded once from the JSON file at construction.
 * A new entry is appended, the oldest are trimmed to the bound, the whole file is rewritten and
 * the entry is mirrored to the system log writer, in that order. None of the coroutines awaits, so
 * each runs to its end when started. A file failure goes to the system log writer, never to the
 * caller.
 */
#include "app/ApplicationLogger.h"

#include "core/ApplicationDataFolder.h"
#include "core/Error.h"
#include "core/StoredList.h"
#include "core/UuidString.h"

#include <QDateTime>
#include <QStringList>

#include <algorithm>
#include <exception>

namespace tavolen::app {

namespace {

// Trace and Debug both map to Debug, so the system log cannot tell them apart; each other severity
// maps to its namesake.
core::SystemLogLevel systemLogLevel(core::LogSeverity severity)
{
    switch (severity) {
    case core::LogSeverity::Trace:
    case core::LogSeverity::Debug:
        return core::SystemLogLevel::Debug;
    case core::LogSeverity::Info:
        return core::SystemLogLevel::Info;
    case core::LogSeverity::Notice:
        return core::SystemLogLevel::Notice;
    case core::LogSeverity::Warning:
        return core::SystemLogLevel::Warning;
    case core::LogSeverity::Error:
        return core::SystemLogLevel::Error;
    case core::LogSeverity::Critical:
        return core::SystemLogLevel::Critical;
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer; it is
    // logged as an error.
    return core::SystemLogLevel::Error;
}

QString failureText(const std::exception &failure)
{
    // A core::Error supplies its own description; any other exception falls back to what(), read
    // as local 8-bit text.
    if (const auto *error = dynamic_cast<const core::Error *>(&failure)) {
        return error->description();
    }
    return QString::fromLocal8Bit(failure.what());
}

} // namespace

// The bound is raised before anything loads, so a requested 10 becomes 100 and the trim below
// keeps the newest 100 loaded entries.
ApplicationLogger::ApplicationLogger(QString subsystem,
                                     qsizetype maximumEntryCount,
                                     std::optional<QUrl> storageURL,
                                     SystemLogWriter systemLog)
    : m_subsystem(std::move(subsystem))
    , m_maximumEntryCount(std::max(maximumEntryCount, smallestMaximumEntryCount))
    , m_storageURL(std::move(storageURL))
    , m_systemLog(std::move(systemLog))
{
    // Without a storage URL the log is memory only and no file is read.
    if (m_storageURL) {
        try {
            m_storedEntries = core::readStoredList(core::storedFilePath(*m_storageURL),
                                                   &core::LogEntry::fromJson);
        } catch (const std::exception &) {
            // An unreadable log starts over; the next entry replaces the file.
            m_storedEntries.clear();
        }
    }
    // A file saved under a larger bound, say 500 entries read back with a bound of 100, loses its
    // oldest 400 here.
    trimStoredEntriesIfNeeded();
}

QUrl ApplicationLogger::defaultStorageURL()
{
    return QUrl::fromLocalFile(core::applicationDataFolder() + QStringLiteral("/logs.json"));
}

QString ApplicationLogger::formattedSystemMessage(const core::LogEntry &entry)
{
    QStringList parts;
    if (entry.source && !entry.source->isEmpty()) {
        parts.append(QLatin1Char('[') + *entry.source + QLatin1Char(']'));
    }
    parts.append(entry.message);
    if (entry.command && !entry.command->isEmpty()) {
        parts.append(QStringLiteral("command=") + *entry.command);
    }
    if (entry.exitCode) {
        parts.append(QStringLiteral("exitCode=") + QString::number(*entry.exitCode));
    }
    if (entry.projectID) {
        parts.append(QStringLiteral("projectID=") + core::uuidString(*entry.projectID));
    }
    // For source "php", message "started" and exit code 0 the line is "[php] started exitCode=0".
    return parts.join(QLatin1Char(' '));
}

QCoro::Task<void> ApplicationLogger::log(core::LogSeverity severity,
                                         core::LogCategory category,
                                         QString message,
                                         std::optional<QString> source,
                                         std::optional<QString> command,
                                         std::optional<qint32> exitCode,
                                         std::optional<QUuid> projectID)
{
    // One uninterrupted step: nothing below awaits, so no other caller runs in between.
    core::LogEntry entry{
        QUuid::createUuid(),
        QDateTime::currentDateTimeUtc(),
        severity,
        category,
        std::move(source),
        std::move(message),
        std::move(command),
        exitCode,
        projectID,
    };
    // Appending before trimming means a full log of 100 holds 101 for a moment and then drops its
    // oldest, so the new entry always stays.
    m_storedEntries.append(entry);
    trimStoredEntriesIfNeeded();
    // Persisting comes first, so a write failure's report reaches the system log ahead of the
    // entry itself.
    persistEntries();
    if (m_systemLog) {
        m_systemLog(m_subsystem,
                    systemLogLevel(entry.severity),
                    core::toText(entry.category),
                    formattedSystemMessage(entry));
    }
    co_return;
}

QCoro::Task<QList<core::LogEntry>> ApplicationLogger::entries()
{
    // Returns a copy, so later appends do not change a list the caller holds.
    co_return QList<core::LogEntry>(m_storedEntries);
}

QCoro::Task<QList<core::LogEntry>>
ApplicationLogger::entries(std::optional<core::LogCategory> category,
                           std::optional<core::LogSeverity> minimumSeverity)
{
    QList<core::LogEntry> selected;
    for (const core::LogEntry &entry : std::as_const(m_storedEntries)) {
        // An absent filter lets every entry through; severity is compared by the enumeration's
        // underlying order.
        if ((!category || entry.category == *category)
            && (!minimumSeverity || entry.severity >= *minimumSeverity)) {
            selected.append(entry);
        }
    }
    co_return selected;
}

QCoro::Task<void> ApplicationLogger::clear()
{
    m_storedEntries.clear();
    // Writes the now empty list, so the file is replaced by an empty one rather than removed.
    persistEntries();
    co_return;
}

void ApplicationLogger::trimStoredEntriesIfNeeded()
{
    // With 103 entries and a bound of 100 the surplus is 3, and the three oldest, at the front,
    // are removed; a surplus of zero or less leaves the list alone.
    const qsizetype surplus = m_storedEntries.size() - m_maximumEntryCount;
    if (surplus > 0) {
        m_storedEntries.remove(0, surplus);
    }
}

void ApplicationLogger::persistEntries()
{
    if (!m_storageURL) {
        return;
    }
    try {
        // Creates the folder with its parents and replaces the file whole.
        core::writeStoredList(
            core::storedFilePath(*m_storageURL), m_storedEntries, &core::LogEntry::toJson);
    } catch (const std::exception &failure) {
        // With no system writer the failure is reported nowhere.
        if (m_systemLog) {
            m_systemLog(m_subsystem,
                        core::SystemLogLevel::Error,
                        core::toText(core::LogCategory::Application),
                        QStringLiteral("Could not persist application logs: ")
                            + failureText(failure));
        }
    }
}

} // namespace tavolen::app
