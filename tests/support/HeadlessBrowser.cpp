/*
 * Starts the browser up to `runs` times and keeps the first run whose standard output holds more
 * than whitespace. A run that fails to start, or does not end in time, ends the loop at once. Each
 * empty run adds how it ended and the tail of its error output to `failure`. The caller reads that
 * when `page` is empty.
 */
#include "support/HeadlessBrowser.h"

#include <QProcess>

namespace tavolen::testing {

namespace {

// Enough of a browser's error output to say why it printed nothing.
constexpr qsizetype keptErrorOutput = 4000;

} // namespace

PrintedPage printPage(const QString &program,
                      const QStringList &arguments,
                      const QProcessEnvironment &environment,
                      std::chrono::milliseconds perRun,
                      int runs)
{
    PrintedPage printed;
    // With `runs` of zero or less, the loop never runs and both fields come back empty.
    for (int run = 1; run <= runs; ++run) {
        QProcess browser;
        browser.setProcessEnvironment(environment);
        browser.start(program, arguments);
        if (!browser.waitForStarted()) {
            printed.failure += QStringLiteral("run %1: %2 did not start: %3\n")
                                   .arg(run)
                                   .arg(program, browser.errorString());
            return printed;
        }
        // The kill and the wait after it let the process end before its error output is read.
        if (!browser.waitForFinished(int(perRun.count()))) {
            browser.kill();
            browser.waitForFinished();
            // Only the last keptErrorOutput bytes of error output are kept, so a long log does not
            // swamp the message.
            printed.failure
                += QStringLiteral("run %1: did not end within %2 ms; its error output:\n%3\n")
                       .arg(run)
                       .arg(perRun.count())
                       .arg(QString::fromLocal8Bit(
                           browser.readAllStandardError().right(keptErrorOutput)));
            return printed;
        }
        printed.page = browser.readAllStandardOutput();
        // Output of whitespace alone counts as nothing printed. Any other output is returned
        // untrimmed.
        if (!printed.page.trimmed().isEmpty()) {
            return printed;
        }
        // Cleared so whitespace-only output is not left behind as the page after the last run.
        printed.page.clear();
        const QString ending = browser.exitStatus() == QProcess::NormalExit
                                   ? QStringLiteral("exit code %1").arg(browser.exitCode())
                                   : QStringLiteral("crashed");
        printed.failure += QStringLiteral("run %1: printed nothing (%2); its error output:\n%3\n")
                               .arg(run)
                               .arg(ending,
                                    QString::fromLocal8Bit(
                                        browser.readAllStandardError().right(keptErrorOutput)));
    }
    return printed;
}

} // namespace tavolen::testing
