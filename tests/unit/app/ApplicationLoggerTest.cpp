/*
 * Exercises ApplicationLogger against expectations for several behaviours. These include the
 * minimum entry bound, trimming an overlong stored file to its newest entries, and keeping every
 * field across a restart. They also cover recovery from a malformed or unwritable file, use with
 * no file at all, filtering and clearing, and the text mirrored to the system log. The fixture
 * builds each logger with a recorder that appends each system-log call to m_lines, so tests
 * compare exactly what was mirrored and in what order. Storage is pellwick/logs.json inside a
 * temporary folder, and runSync drives each coroutine to completion before the next assertion.
 */
#include "app/ApplicationLogger.h"

#include "core/JsonCoding.h"
#include "core/StoredList.h"

#include "support/CaseName.h"
#include "support/FileSizeLimit.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/ScopedVariable.h"
#include "support/TemporaryFolder.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace tavolen::app {

namespace {

using core::LogCategory;
using core::LogEntry;
using core::LogSeverity;
using core::SystemLogLevel;
using testing::runSync;
using testing::TemporaryFolder;

// What the logger sent to the system log.
struct SystemLine
{
    QString identity;
    SystemLogLevel level;
    QString category;
    QString message;

    // The defaulted equality compares all four fields, so EXPECT_EQ on a list checks both content
    // and order.
    friend bool operator==(const SystemLine &, const SystemLine &) = default;
};

// gtest finds this by argument-dependent lookup to print mismatching lines; the level is printed
// as its integer value.
void PrintTo(const SystemLine &line, std::ostream *out)
{
    *out << line.identity.toStdString() << ' ' << int(line.level) << ' '
         << line.category.toStdString() << ": " << line.message.toStdString();
}

class ApplicationLoggerTest : public ::testing::Test
{
protected:
    // The lambda captures this, so the writer must not outlive the fixture; each call appends one
    // SystemLine.
    ApplicationLogger::SystemLogWriter recorder()
    {
        return [this](const QString &identity,
                      SystemLogLevel level,
                      const QString &category,
                      const QString &message) {
            m_lines.append(SystemLine{identity, level, category, message});
        };
    }

    // Every logger gets the same identity string; a nullopt storage means the logger has no file.
    ApplicationLogger logger(qsizetype maximum, std::optional<QUrl> storage)
    {
        return ApplicationLogger(
            QStringLiteral("com.brelkand.pellwick"), maximum, std::move(storage), recorder());
    }

    [[nodiscard]] QUrl storage() const
    {
        return QUrl::fromLocalFile(m_folder.filePath(QStringLiteral("pellwick/logs.json")));
    }

    [[nodiscard]] QList<LogEntry> storedFile() const
    {
        // Reads the file directly rather than through the logger, so assertions check what was
        // persisted and not what is held in memory.
        return core::readStoredList(storage().toLocalFile(), &LogEntry::fromJson);
    }

    // A file of `count` entries whose messages are their numbers, oldest first.
    void writeFileOf(int count) const
    {
        // Timestamps start from a fixed second count and rise by one per entry, so time order
        // matches index order and message "i" is the i-th oldest.
        QList<LogEntry> entries;
        for (int i = 0; i < count; ++i) {
            entries.append(LogEntry{QUuid::createUuid(),
                                    QDateTime::fromSecsSinceEpoch(1'700'000'000 + i, Qt::UTC),
                                    LogSeverity::Info,
                                    LogCategory::Projects,
                                    std::nullopt,
                                    QString::number(i),
                                    std::nullopt,
                                    std::nullopt,
                                    std::nullopt});
        }
        // Written without a logger, so the test controls the exact on-disk content, including more
        // entries than the bound.
        core::writeStoredList(storage().toLocalFile(), entries, &LogEntry::toJson);
    }

    static void info(ApplicationLogger &logger, const QString &message)
    {
        // runSync finishes the write, including any save, before returning.
        runSync(logger.info(LogCategory::Application, message));
    }

    static QStringList messages(const QList<LogEntry> &entries)
    {
        QStringList result;
        for (const LogEntry &entry : entries) {
            result.append(entry.message);
        }
        return result;
    }

    // Half-open range: numbers(1, 101) gives "1" through "100", which is 100 strings.
    static QStringList numbers(int from, int to)
    {
        QStringList result;
        for (int i = from; i < to; ++i) {
            result.append(QString::number(i));
        }
        return result;
    }

    TemporaryFolder m_folder;
    QList<SystemLine> m_lines;
};

TEST_F(ApplicationLoggerTest, ATinyBoundIsRaisedToOneHundredAndTheOldestEntryGoesFirst)
{
    // Bounds below 100, here 10 and -1, are expected to be raised to 100; a larger bound such as
    // 5000 is kept.
    EXPECT_EQ(logger(10, std::nullopt).maximumEntryCount(), 100);
    EXPECT_EQ(logger(-1, std::nullopt).maximumEntryCount(), 100);
    EXPECT_EQ(logger(5000, std::nullopt).maximumEntryCount(), 5000);

    ApplicationLogger log = logger(10, std::nullopt);
    // 101 entries against a bound of 100 must drop only "0", the oldest.
    for (int i = 0; i < 101; ++i) {
        info(log, QString::number(i));
    }
    EXPECT_EQ(messages(runSync(log.entries())), numbers(1, 101));
}

TEST_F(ApplicationLoggerTest, AnOverlongFileKeepsItsNewestEntriesAndTheNextEntryWritesTheBound)
{
    writeFileOf(6000);
    ApplicationLogger log = logger(5000, storage());
    // 6000 stored entries with a bound of 5000 load as the newest 5000, "1000" through "5999".
    EXPECT_EQ(messages(runSync(log.entries())), numbers(1000, 6000));

    info(log, QStringLiteral("new"));
    // The new entry evicts "1000", leaving 4999 old entries plus "new", which is exactly 5000.
    const QStringList expected = numbers(1001, 6000) << QStringLiteral("new");
    EXPECT_EQ(messages(runSync(log.entries())), expected);
    // The file is expected to shrink to the bound on this write, not stay at 6000 entries.
    EXPECT_EQ(messages(storedFile()), expected);
}

TEST_F(ApplicationLoggerTest, EntriesSurviveARestartWithEveryField)
{
    const QUuid project = QUuid::fromString(QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
    {
        // The inner scope destroys the first logger, so the second one can only learn the entries
        // from the file.
        ApplicationLogger log = logger(5000, storage());
        // Argument order is severity, category, message, source, command, exit code and project; a
        // negative exit code must round-trip.
        runSync(log.log(LogSeverity::Warning,
                        LogCategory::Commands,
                        QStringLiteral("Exited"),
                        QStringLiteral("Runner"),
                        QStringLiteral("ls -l"),
                        -2,
                        project));
        info(log, QStringLiteral("Application launched"));
    }
    const QList<LogEntry> loaded = runSync(logger(5000, storage()).entries());
    ASSERT_EQ(loaded.size(), 2);
    EXPECT_EQ(loaded[0].severity, LogSeverity::Warning);
    EXPECT_EQ(loaded[0].category, LogCategory::Commands);
    EXPECT_EQ(loaded[0].source, QStringLiteral("Runner"));
    EXPECT_EQ(loaded[0].command, QStringLiteral("ls -l"));
    EXPECT_EQ(loaded[0].exitCode, -2);
    EXPECT_EQ(loaded[0].projectID, project);
    EXPECT_EQ(loaded[1].message, QStringLiteral("Application launched"));
    // An absent source must come back as nullopt rather than as an empty string.
    EXPECT_EQ(loaded[1].source, std::nullopt);
    EXPECT_NE(loaded[0].id, loaded[1].id);
}

TEST_F(ApplicationLoggerTest, AMalformedFileStartsAnEmptyLogThatTheNextEntryReplaces)
{
    // A truncated JSON array: the logger is expected to start empty instead of throwing.
    m_folder.write(QStringLiteral("pellwick/logs.json"), "[{\"id\": 1}");
    ApplicationLogger log = logger(5000, storage());
    EXPECT_TRUE(runSync(log.entries()).isEmpty());

    info(log, QStringLiteral("after"));
    // The next save replaces the malformed content entirely.
    EXPECT_EQ(messages(storedFile()), QStringList{QStringLiteral("after")});
}

TEST_F(ApplicationLoggerTest, WithoutAStorageURLEntriesStayInMemory)
{
    // XDG_DATA_HOME points at the temporary folder, so any fallback to a default location would
    // leave files there; the check below requires the folder to stay empty.
    const testing::ScopedVariable dataHome("XDG_DATA_HOME", QFile::encodeName(m_folder.path()));
    ApplicationLogger log = logger(5000, std::nullopt);
    info(log, QStringLiteral("one"));
    info(log, QStringLiteral("two"));

    EXPECT_EQ(messages(runSync(log.entries())),
              (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
    EXPECT_TRUE(
        QDir(m_folder.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    // Mirroring to the system log still happens without storage, one line per entry.
    EXPECT_EQ(m_lines.size(), 2);
}

TEST_F(ApplicationLoggerTest, EachEntryIsMirroredUnderItsCategoryAtItsLevel)
{
    ApplicationLogger log = logger(5000, std::nullopt);
    // A source becomes a bracketed prefix on the mirrored message.
    runSync(log.info(LogCategory::Application,
                     QStringLiteral("Application launched"),
                     QStringLiteral("AppShellView")));
    runSync(log.log(LogSeverity::Error,
                    LogCategory::WebServer,
                    QStringLiteral("Down"),
                    std::nullopt,
                    std::nullopt,
                    std::nullopt,
                    std::nullopt));
    // Trace is expected to map to the Debug system level. Format characters must pass through
    // unchanged, since the message is not used as a format string.
    runSync(log.log(LogSeverity::Trace,
                    LogCategory::Https,
                    QStringLiteral("%s%n%x"),
                    std::nullopt,
                    std::nullopt,
                    std::nullopt,
                    std::nullopt));

    const QString identity = QStringLiteral("com.brelkand.pellwick");
    EXPECT_EQ(
        m_lines,
        (QList<SystemLine>{
            {identity,
             SystemLogLevel::Info,
             QStringLiteral("application"),
             QStringLiteral("[AppShellView] Application launched")},
            {identity, SystemLogLevel::Error, QStringLiteral("webServer"), QStringLiteral("Down")},
            {identity, SystemLogLevel::Debug, QStringLiteral("https"), QStringLiteral("%s%n%x")},
        }));
}

struct MessageCase
{
    std::string name;
    std::optional<QString> source;
    QString message;
    std::optional<QString> command;
    std::optional<qint32> exitCode;
    std::optional<QUuid> projectID;
    QString expected;
};

class FormattedSystemMessage : public ::testing::TestWithParam<MessageCase>
{};

// Only the fields the formatter reads are set. Expected layout is "[source] message command=…
// exitCode=… projectID=…", with absent or empty parts left out.
TEST_P(FormattedSystemMessage, JoinsThePresentPartsWithBlanks)
{
    const MessageCase &param = GetParam();
    LogEntry entry;
    entry.source = param.source;
    entry.message = param.message;
    entry.command = param.command;
    entry.exitCode = param.exitCode;
    entry.projectID = param.projectID;
    EXPECT_EQ(ApplicationLogger::formattedSystemMessage(entry), param.expected);
}

// Cases: all parts present; message only; empty source and command dropped while exit code 0 is
// kept because it is present; a lower-case project id printed in upper case without braces;
// percent signs kept literally.
INSTANTIATE_TEST_SUITE_P(
    ApplicationLogger,
    FormattedSystemMessage,
    ::testing::Values(MessageCase{"SourceCommandAndExitCode",
                                  QStringLiteral("AppShellView"),
                                  QStringLiteral("Listed"),
                                  QStringLiteral("ls"),
                                  2,
                                  std::nullopt,
                                  QStringLiteral("[AppShellView] Listed command=ls exitCode=2")},
                      MessageCase{"MessageOnly",
                                  std::nullopt,
                                  QStringLiteral("Application launched"),
                                  std::nullopt,
                                  std::nullopt,
                                  std::nullopt,
                                  QStringLiteral("Application launched")},
                      MessageCase{"EmptySourceAndCommandAreLeftOut",
                                  QString(),
                                  QStringLiteral("Stopped"),
                                  QString(),
                                  0,
                                  std::nullopt,
                                  QStringLiteral("Stopped exitCode=0")},
                      MessageCase{
                          "NegativeExitCodeAndUpperCaseProject",
                          std::nullopt,
                          QStringLiteral("Failed"),
                          QStringLiteral("/usr/bin/certutil -A"),
                          -1,
                          QUuid::fromString(QStringLiteral("6f9619ff-8b86-d011-b42d-00c04fc964ff")),
                          QStringLiteral("Failed command=/usr/bin/certutil -A exitCode=-1 "
                                         "projectID=6F9619FF-8B86-D011-B42D-00C04FC964FF")},
                      MessageCase{"FormatCharactersStandAsThemselves",
                                  QStringLiteral("%s"),
                                  QStringLiteral("100% %n"),
                                  std::nullopt,
                                  std::nullopt,
                                  std::nullopt,
                                  QStringLiteral("[%s] 100% %n")}),
    testing::CaseName());

TEST_F(ApplicationLoggerTest, AFailedSaveIsReportedNotThrownAndTheEntryIsSavedLater)
{
    ApplicationLogger log = logger(5000, storage());
    info(log, QStringLiteral("first"));
    // The bytes after the first successful save, used to show that the failed save left the file
    // untouched.
    const QByteArray saved = m_folder.read(QStringLiteral("pellwick/logs.json"));
    // Cleared so that m_lines holds only what the second entry produces.
    m_lines.clear();
    {
        // Within this scope the second save is expected to fail; the entry must still be kept in
        // memory and no exception may escape.
        const testing::FileSizeLimit limit(64);
        EXPECT_NO_THROW(info(log, QStringLiteral("second")));
    }
    EXPECT_EQ(messages(runSync(log.entries())),
              (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
    EXPECT_EQ(m_folder.read(QStringLiteral("pellwick/logs.json")), saved);
    // The error report is mirrored before the entry itself, at Error level under the application
    // category.
    ASSERT_EQ(m_lines.size(), 2);
    EXPECT_EQ(m_lines[0].level, SystemLogLevel::Error);
    EXPECT_EQ(m_lines[0].category, QStringLiteral("application"));
    EXPECT_TRUE(
        m_lines[0].message.startsWith(QStringLiteral("Could not persist application logs: ")))
        << m_lines[0].message.toStdString();
    EXPECT_EQ(m_lines[1].message, QStringLiteral("second"));

    // Once the scope has ended, the next save writes all three entries, so the unsaved "second" is
    // persisted later.
    info(log, QStringLiteral("third"));
    EXPECT_EQ(
        messages(storedFile()),
        (QStringList{QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third")}));
}

TEST_F(ApplicationLoggerTest, ASaveBlockedByAFileInPlaceOfTheFolderIsReported)
{
    // A plain file sits where the pellwick folder must go, so the folder cannot be created and the
    // save fails.
    m_folder.write(QStringLiteral("pellwick"), "a file\n");
    ApplicationLogger log = logger(5000, storage());
    EXPECT_NO_THROW(info(log, QStringLiteral("kept")));
    EXPECT_EQ(messages(runSync(log.entries())), QStringList{QStringLiteral("kept")});
    ASSERT_FALSE(m_lines.isEmpty());
    EXPECT_EQ(m_lines[0].level, SystemLogLevel::Error);
}

TEST_F(ApplicationLoggerTest, FilteringAndClearing)
{
    ApplicationLogger log = logger(5000, storage());
    // Three severities times two categories gives six entries, with messages such as
    // "https-warning".
    for (const LogSeverity severity :
         {LogSeverity::Debug, LogSeverity::Warning, LogSeverity::Error}) {
        for (const LogCategory category : {LogCategory::Projects, LogCategory::Https}) {
            runSync(log.log(severity,
                            category,
                            core::toText(category) + QLatin1Char('-') + core::toText(severity),
                            std::nullopt,
                            std::nullopt,
                            std::nullopt,
                            std::nullopt));
        }
    }
    // The severity filter acts as a minimum: Warning keeps warning and error and drops debug; the
    // category filter keeps only https.
    EXPECT_EQ(messages(runSync(log.entries(LogCategory::Https, LogSeverity::Warning))),
              (QStringList{QStringLiteral("https-warning"), QStringLiteral("https-error")}));
    EXPECT_EQ(runSync(log.entries(std::nullopt, std::nullopt)).size(), 6);
    // Error alone matches two entries, one per category.
    EXPECT_EQ(runSync(log.entries(std::nullopt, LogSeverity::Error)).size(), 2);

    runSync(log.clear());
    EXPECT_TRUE(runSync(log.entries()).isEmpty());
    EXPECT_TRUE(storedFile().isEmpty());
    // Clearing writes an empty list; the file must still exist afterwards.
    EXPECT_TRUE(QFileInfo::exists(storage().toLocalFile()));
}

// The default location is pellwick/logs.json under XDG_DATA_HOME, which here points at a fresh
// temporary folder.
TEST(ApplicationLoggerDefaults, StorageIsLogsJsonInTheApplicationDataFolder)
{
    const TemporaryFolder folder;
    const testing::ScopedVariable dataHome("XDG_DATA_HOME", QFile::encodeName(folder.path()));
    EXPECT_EQ(ApplicationLogger::defaultStorageURL(),
              QUrl::fromLocalFile(folder.filePath(QStringLiteral("pellwick/logs.json"))));
}

} // namespace

} // namespace tavolen::app
