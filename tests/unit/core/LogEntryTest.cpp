/*
 * Tests how a log entry writes itself to JSON and reads back through LogEntry::fromJson. Optional
 * fields are left out when absent and read as absent when null. Timestamps keep milliseconds only
 * in the ServiceMessage style. Any bad member refuses the whole entry with the matching
 * JsonDecodeError kind. Further tests check entry equality and hashing, and that the severity and
 * category vocabularies list each case in a fixed order and accept only their exact texts.
 */
#include "core/LogEntry.h"

#include "RecordPrinters.h"
#include "support/CaseName.h"
#include "support/PrintTo.h"

#include <QSet>

#include <gtest/gtest.h>

namespace tavolen::core {

namespace {

using Kind = JsonDecodeError::Kind;

// Sets only the five required members and leaves each optional one nullopt. Its timestamp has no
// milliseconds, so it survives StoredFile's whole seconds unchanged.
LogEntry requiredOnly()
{
    return LogEntry{
        QUuid::fromString(QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E")),
        QDateTime::fromMSecsSinceEpoch(Q_INT64_C(1772357400000), Qt::UTC),
        LogSeverity::Warning,
        LogCategory::WebServer,
        std::nullopt,
        QStringLiteral("Port 8080 is in use."),
        std::nullopt,
        std::nullopt,
        std::nullopt,
    };
}

// Adds 125 ms and fills every optional field; the exit code of -1 checks that negative codes
// survive.
LogEntry everyField()
{
    LogEntry entry = requiredOnly();
    entry.timestamp = entry.timestamp.addMSecs(125);
    entry.source = QStringLiteral("ProjectsViewModel");
    entry.command = QStringLiteral("/usr/bin/php -v");
    entry.exitCode = -1;
    entry.projectID = QUuid::fromString(QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
    return entry;
}

// Parses and decodes in one step, in StoredFile style unless a style is given.
LogEntry readEntry(const QByteArray &document, JsonStyle style = JsonStyle::StoredFile)
{
    return decodeJson(document, style, &LogEntry::fromJson);
}

TEST(LogEntry, RequiredFieldsAloneWriteFiveMembers)
{
    const QByteArray stored = writeJson(requiredOnly().toJson(), JsonStyle::StoredFile);
    const JsonValue parsed = parseJson(stored);
    QStringList keys;
    for (const JsonMember &member : parsed.get<JsonObject>()->members()) {
        keys.append(member.key);
    }
    // The keys come out sorted because StoredFile sorts them, and no optional key is written when
    // its value is absent.
    EXPECT_EQ(keys.join(u','), QStringLiteral("category,id,message,severity,timestamp"));
    EXPECT_TRUE(stored.contains(R"("timestamp" : "2026-03-01T09:30:00Z")")) << stored.toStdString();
    EXPECT_EQ(readEntry(stored), requiredOnly());
}

TEST(LogEntry, EveryFieldRoundTripsInBothStyles)
{
    const LogEntry entry = everyField();
    const QByteArray message = writeJson(entry.toJson(), JsonStyle::ServiceMessage);
    EXPECT_TRUE(message.contains(R"("exitCode":-1)")) << message.toStdString();
    EXPECT_TRUE(message.contains(R"("projectID":"6F9619FF-8B86-D011-B42D-00C04FC964FF")"));
    EXPECT_EQ(readEntry(message, JsonStyle::ServiceMessage), entry);

    LogEntry wholeSeconds = entry;
    // StoredFile drops the 125 ms, so the expected entry is the same entry at the whole second.
    wholeSeconds.timestamp = entry.timestamp.addMSecs(-125);
    EXPECT_EQ(readEntry(writeJson(entry.toJson(), JsonStyle::StoredFile)), wholeSeconds)
        << "stored files keep whole seconds";
}

TEST(LogEntry, NullOptionalsReadAsAbsent)
{
    // Unknown members such as extra are ignored, null optionals read as absent and the lower-case
    // id still reads equal.
    const LogEntry entry = readEntry(
        R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","timestamp":"2026-03-01T09:30:00Z",)"
        R"("severity":"warning","category":"webServer","message":"Port 8080 is in use.",)"
        R"("source":null,"command":null,"exitCode":null,"projectID":null,"extra":[1]})");
    EXPECT_EQ(entry, requiredOnly());
}

struct BadEntry
{
    const char *name;
    QByteArray document;
    Kind kind;
};

class LogEntryRefuses : public ::testing::TestWithParam<BadEntry>
{};

TEST_P(LogEntryRefuses, TheWholeDocument)
{
    try {
        (void)readEntry(GetParam().document);
        FAIL() << "read";
    } catch (const JsonDecodeError &error) {
        EXPECT_EQ(error.kind(), GetParam().kind) << error.description().toStdString();
    }
}

// An entry document: id and timestamp, then `rest`.
QByteArray entryWith(const char *rest)
{
    return QByteArray(R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E",)"
                      R"("timestamp":"2026-03-01T09:30:00Z",)")
           + rest;
}

// Texts are matched exactly, so a category in another letter case is DataCorrupted like an unknown
// severity. A quoted exit code is TypeMismatch, while an exit code one past the int32 maximum is
// DataCorrupted. A missing message is KeyNotFound and a null severity is ValueNotFound.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    LogEntryRefuses,
    ::testing::Values(
        BadEntry{"unknownSeverity",
                 entryWith(R"("severity":"fatal","category":"php","message":"m"})"),
                 Kind::DataCorrupted},
        BadEntry{"categoryInOtherLetterCase",
                 entryWith(R"("severity":"info","category":"WebServer","message":"m"})"),
                 Kind::DataCorrupted},
        BadEntry{
            "exitCodePastInt32",
            entryWith(R"("severity":"info","category":"php","message":"m","exitCode":2147483648})"),
            Kind::DataCorrupted},
        BadEntry{"exitCodeAsText",
                 entryWith(R"("severity":"info","category":"php","message":"m","exitCode":"1"})"),
                 Kind::TypeMismatch},
        BadEntry{
            "malformedProjectID",
            entryWith(
                R"("severity":"info","category":"php","message":"m","projectID":"{0F8FAD5B}"})"),
            Kind::DataCorrupted},
        BadEntry{
            "noMessage", entryWith(R"("severity":"info","category":"php"})"), Kind::KeyNotFound},
        BadEntry{"nullSeverity",
                 entryWith(R"("severity":null,"category":"php","message":"m"})"),
                 Kind::ValueNotFound}),
    testing::CaseName());

TEST(LogEntry, EqualEntriesHashAlikeAndAbsentDiffersFromEmpty)
{
    LogEntry emptySource = requiredOnly();
    // An empty source string is a present value, so this entry differs from one with no source.
    emptySource.source = QString();
    EXPECT_NE(emptySource, requiredOnly());

    const LogEntry copy = everyField();
    EXPECT_EQ(qHash(copy, 3), qHash(everyField(), 3));
    // Of four insertions, copy equals everyField and hashes alike, so the set holds three entries.
    const QSet<LogEntry> entries{requiredOnly(), emptySource, everyField(), copy};
    EXPECT_EQ(entries.size(), 3);
    EXPECT_TRUE(entries.contains(emptySource));
}

TEST(LogVocabularies, ListAllCasesInOrderAndReadTheirTextsExactly)
{
    QStringList severities;
    for (const auto severity : allLogSeverities()) {
        severities.append(toText(severity));
        EXPECT_EQ(logSeverityFromText(toText(severity)), severity);
    }
    EXPECT_EQ(severities.join(u','),
              QStringLiteral("trace,debug,info,notice,warning,error,critical"));

    QStringList categories;
    for (const auto category : allLogCategories()) {
        categories.append(toText(category));
        EXPECT_EQ(logCategoryFromText(toText(category)), category);
    }
    EXPECT_EQ(categories.join(u','),
              QStringLiteral("application,setup,components,commands,projects,webServer,php,"
                             "database,https,security"));

    // Texts are case-sensitive: Error and webserver name no case.
    EXPECT_EQ(logSeverityFromText(u"Error"), std::nullopt);
    EXPECT_EQ(logCategoryFromText(u"webserver"), std::nullopt);
    const QList<LogCategory> all = allLogCategories();
    // Putting the list into a set checks that the ten categories are all distinct.
    EXPECT_EQ(QSet<LogCategory>(all.begin(), all.end()).size(), 10);
}

} // namespace

} // namespace tavolen::core
