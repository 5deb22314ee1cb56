/*
 * Gives log severities and categories their text forms through tables of case and text pairs, and
 * encodes, decodes and hashes a log entry. An entry's JSON stores its severity and category as
 * those texts, and fromJson reads them back through the matching parsers. The entry's hash mixes
 * in the required fields first, then each optional field with a marker of presence, so that it
 * agrees with the defaulted equality.
 */
#include "core/LogEntry.h"

#include "core/CaseTexts.h"

#include <array>

namespace tavolen::core {

namespace {

// Every severity function here reads this table, and its texts are what an entry's JSON stores, so
// renaming one changes what fromJson accepts for entries already stored.
constexpr std::array severityTexts{
    std::pair{LogSeverity::Trace, u"trace"},
    std::pair{LogSeverity::Debug, u"debug"},
    std::pair{LogSeverity::Info, u"info"},
    std::pair{LogSeverity::Notice, u"notice"},
    std::pair{LogSeverity::Warning, u"warning"},
    std::pair{LogSeverity::Error, u"error"},
    std::pair{LogSeverity::Critical, u"critical"},
};

// Read the same way as the severity table; these texts are also what an entry's JSON stores for
// its category.
constexpr std::array categoryTexts{
    std::pair{LogCategory::Application, u"application"},
    std::pair{LogCategory::Setup, u"setup"},
    std::pair{LogCategory::Components, u"components"},
    std::pair{LogCategory::Commands, u"commands"},
    std::pair{LogCategory::Projects, u"projects"},
    std::pair{LogCategory::WebServer, u"webServer"},
    std::pair{LogCategory::Php, u"php"},
    std::pair{LogCategory::Database, u"database"},
    std::pair{LogCategory::Https, u"https"},
    std::pair{LogCategory::Security, u"security"},
};

// Absent and present values must hash apart, as they compare apart.
template<typename T>
size_t hashOptional(const std::optional<T> &value, size_t seed)
{
    // For example, an absent source mixes in only 0, while a present empty string mixes in 1 and
    // then the string, so the two feed different inputs to the hash.
    return value ? qHashMulti(seed, 1, *value) : qHashMulti(seed, 0);
}

} // namespace

QString toText(LogSeverity severity)
{
    return caseText(severityTexts, severity);
}

std::optional<LogSeverity> logSeverityFromText(QStringView text)
{
    return caseFromText(severityTexts, text);
}

QList<LogSeverity> allLogSeverities()
{
    return allCases(severityTexts);
}

LogSeverity logSeverityFromJson(const JsonDecoder &decoder)
{
    return decoder.textValue(logSeverityFromText, QStringLiteral("LogSeverity"));
}

size_t qHash(LogSeverity severity, size_t seed) noexcept
{
    // Hashes the underlying integer, so equal cases always hash equally for the same seed.
    return ::qHash(int(severity), seed);
}

QString toText(LogCategory category)
{
    return caseText(categoryTexts, category);
}

std::optional<LogCategory> logCategoryFromText(QStringView text)
{
    return caseFromText(categoryTexts, text);
}

QList<LogCategory> allLogCategories()
{
    return allCases(categoryTexts);
}

LogCategory logCategoryFromJson(const JsonDecoder &decoder)
{
    return decoder.textValue(logCategoryFromText, QStringLiteral("LogCategory"));
}

size_t qHash(LogCategory category, size_t seed) noexcept
{
    return ::qHash(int(category), seed);
}

JsonValue LogEntry::toJson() const
{
    // The exit code is widened to qint64 for its JSON value, and fromJson reads it back through
    // int32.
    return JsonObjectBuilder()
        .add(QStringLiteral("id"), jsonUuid(id))
        .add(QStringLiteral("timestamp"), jsonDate(timestamp))
        .add(QStringLiteral("severity"), toText(severity))
        .add(QStringLiteral("category"), toText(category))
        .addOptional(QStringLiteral("source"), source)
        .add(QStringLiteral("message"), message)
        .addOptional(QStringLiteral("command"), command)
        .addOptional(QStringLiteral("exitCode"),
                     exitCode,
                     [](qint32 code) { return JsonValue(qint64(code)); })
        .addOptional(QStringLiteral("projectID"), projectID, jsonUuid)
        .build();
}

LogEntry LogEntry::fromJson(const JsonDecoder &decoder)
{
    const JsonObjectReader object = decoder.object();
    // Aggregate initialization fills fields in declaration order, so these nine reads must stay in
    // the order of LogEntry's fields.
    return LogEntry{
        object.required(QStringLiteral("id"), &JsonDecoder::uuid),
        object.required(QStringLiteral("timestamp"), &JsonDecoder::date),
        object.required(QStringLiteral("severity"), logSeverityFromJson),
        object.required(QStringLiteral("category"), logCategoryFromJson),
        object.optional(QStringLiteral("source"), &JsonDecoder::string),
        object.required(QStringLiteral("message"), &JsonDecoder::string),
        object.optional(QStringLiteral("command"), &JsonDecoder::string),
        object.optional(QStringLiteral("exitCode"), &JsonDecoder::int32),
        object.optional(QStringLiteral("projectID"), &JsonDecoder::uuid),
    };
}

size_t qHash(const LogEntry &entry, size_t seed) noexcept
{
    seed = qHashMulti(
        seed, entry.id, entry.timestamp, entry.severity, entry.category, entry.message);
    // Each optional is chained onto the previous result, so the order here fixes the hash; every
    // field compared by == takes part.
    seed = hashOptional(entry.source, seed);
    seed = hashOptional(entry.command, seed);
    seed = hashOptional(entry.exitCode, seed);
    return hashOptional(entry.projectID, seed);
}

} // namespace tavolen::core
