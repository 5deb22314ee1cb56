#pragma once

#include "core/JsonCoding.h"

#include <QDateTime>
#include <QHashFunctions>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace tavolen::core {

// How serious a log entry is.
enum class LogSeverity { Trace, Debug, Info, Notice, Warning, Error, Critical };

[[nodiscard]] QString toText(LogSeverity severity);
[[nodiscard]] std::optional<LogSeverity> logSeverityFromText(QStringView text);
[[nodiscard]] QList<LogSeverity> allLogSeverities();
[[nodiscard]] LogSeverity logSeverityFromJson(const JsonDecoder &decoder);
[[nodiscard]] size_t qHash(LogSeverity severity, size_t seed = 0) noexcept;

// Which area of the system a log entry concerns; its text is also the category under which the
// entry is mirrored to the system log.
enum class LogCategory {
    Application,
    Setup,
    Components,
    Commands,
    Projects,
    WebServer,
    Php,
    Database,
    Https,
    Security,
};

[[nodiscard]] QString toText(LogCategory category);
[[nodiscard]] std::optional<LogCategory> logCategoryFromText(QStringView text);
[[nodiscard]] QList<LogCategory> allLogCategories();
[[nodiscard]] LogCategory logCategoryFromJson(const JsonDecoder &decoder);
[[nodiscard]] size_t qHash(LogCategory category, size_t seed = 0) noexcept;

// One record of the application log. Identity: `id`.
struct LogEntry
{
    QUuid id;
    QDateTime timestamp;
    LogSeverity severity = LogSeverity::Info;
    LogCategory category = LogCategory::Application;
    std::optional<QString> source;
    QString message;
    std::optional<QString> command;
    std::optional<qint32> exitCode;
    std::optional<QUuid> projectID;

    friend bool operator==(const LogEntry &, const LogEntry &) = default;

    // The timestamp takes the form of the document's style.
    [[nodiscard]] JsonValue toJson() const;
    [[nodiscard]] static LogEntry fromJson(const JsonDecoder &decoder);
};

// Over all nine fields, consistent with equality.
[[nodiscard]] size_t qHash(const LogEntry &entry, size_t seed = 0) noexcept;

} // namespace tavolen::core
