// Prints what one application log entry costs when the log is full: the logger keeps 5000
// entries and rewrites its whole file, synced to disk, after every entry. Also prints the start
// of a logger that loads a full file, and the file's size.

#include "app/ApplicationLogger.h"
#include "core/StoredList.h"
#include "core/SystemLog.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

using tavolen::app::ApplicationLogger;
using tavolen::core::LogCategory;
using tavolen::core::LogEntry;
using tavolen::core::LogSeverity;

// The file is filled with exactly this many entries and each logger gets the same capacity, so
// every entry logged below lands in a log that is already full.
constexpr int capacity = 5000;
// Each round builds a new logger from the file and logs one entry into it, so the figures come
// from 50 separate loads and 50 separate appends.
constexpr int rounds = 50;

double millisecondsOf(const QElapsedTimer &timer)
{
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

void printFigures(const char *what, std::vector<double> milliseconds)
{
    // Sorting puts the median at index size()/2; with 50 figures that is index 25, the upper of
    // the two middle values.
    std::sort(milliseconds.begin(), milliseconds.end());
    std::printf("%-44s median %8.2f ms  min %8.2f ms  max %8.2f ms  (%zu rounds)\n",
                what,
                milliseconds[milliseconds.size() / 2],
                milliseconds.front(),
                milliseconds.back(),
                milliseconds.size());
}

// The logger's operations finish without suspending, so starting the task runs it whole.
void logOne(ApplicationLogger &logger, int number)
{
    // The returned task is only held and then dropped at the end of this function, so the timing
    // covers the whole log call, including the rewrite of the file.
    QCoro::Task<void> task = logger.log(LogSeverity::Info,
                                        LogCategory::Projects,
                                        QStringLiteral("Project started %1").arg(number),
                                        QStringLiteral("ProjectsViewModel"),
                                        QStringLiteral("/usr/bin/true"),
                                        0,
                                        QUuid::createUuid());
    (void)task;
}

} // namespace

int main(int argc, char *argv[])
{
    const QCoreApplication application(argc, argv);
    const QTemporaryDir folder;
    const QUrl storage = QUrl::fromLocalFile(folder.filePath(QStringLiteral("logs.json")));
    // This system-log callback drops every message, so the program prints only its figures.
    const auto quiet
        = [](const QString &, tavolen::core::SystemLogLevel, const QString &, const QString &) {};
    QList<LogEntry> full;
    for (int i = 0; i < capacity; ++i) {
        full.append(LogEntry{QUuid::createUuid(),
                             QDateTime::currentDateTimeUtc(),
                             LogSeverity::Info,
                             LogCategory::Projects,
                             QStringLiteral("ProjectsViewModel"),
                             QStringLiteral("Project started %1").arg(i),
                             QStringLiteral("/usr/bin/true"),
                             0,
                             QUuid::createUuid()});
    }
    // The full log is written once, before any logger exists, so the first round already loads
    // 5000 entries.
    tavolen::core::writeStoredList(storage.toLocalFile(), full, &LogEntry::toJson);

    std::vector<double> appends;
    std::vector<double> starts;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        // The load figure is the constructor alone, which reads the file that the previous round
        // left full.
        ApplicationLogger logger(QStringLiteral("bench"), capacity, storage, quiet);
        starts.push_back(millisecondsOf(timer));
        timer.restart();
        logOne(logger, round);
        appends.push_back(millisecondsOf(timer));
    }
    printFigures("load a full log (5000 entries)", starts);
    printFigures("log one entry into a full log", appends);
    // The size is read after the last round, when the file again holds a full log.
    std::printf("log file size: %lld bytes\n",
                static_cast<long long>(QFileInfo(storage.toLocalFile()).size()));
    return 0;
}
