// The user's-path test's browser step over a stand-in browser: a shell script that plays, run by
// run, what a headless browser does (prints nothing, prints a page, hangs).
#include "support/HeadlessBrowser.h"

#include "support/CaseName.h"
#include "support/PrintTo.h"
#include "support/TemporaryFolder.h"

#include <QFile>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace tavolen::testing {
namespace {

using namespace std::chrono_literals;

// Run N does what the Nth word of $PLAN says; each run leaves a line in $RUNS.
constexpr const char *standInBrowser = R"(#!/bin/sh
echo run >> "$RUNS"
n=$(wc -l < "$RUNS")
what=$(echo "$PLAN" | cut -d, -f"$n")
case "$what" in
nothing) echo "run $n: the renderer went away" >&2; exit 1 ;;
blank) echo; echo "run $n: blank" >&2 ;;
page) echo '<html><head><title>Shop</title></head></html>' ;;
warning) echo '<html><body>Your connection is not private</body></html>' ;;
hang) echo "run $n: waiting" >&2; exec sleep 30 ;;
esac
)";

struct BrowserCase
{
    std::string name;
    // Comma-separated words, one per run, picked by the script's cut from the run number.
    QString plan;
    QByteArray page;                  // what the step gets; empty: nothing
    int runs = 0;                     // how often the browser ran
    std::vector<QString> explanation; // what the failure text says
};

// Names each case in gtest's output by its name rather than by a dump of its bytes.
void PrintTo(const BrowserCase &browserCase, std::ostream *out)
{
    *out << browserCase.name;
}

class HeadlessBrowserTest : public ::testing::TestWithParam<BrowserCase>
{};

TEST_P(HeadlessBrowserTest, RunsAgainOnlyWhileNothingIsPrinted)
{
    const BrowserCase &browserCase = GetParam();
    const TemporaryFolder folder;
    // The script counts its runs as lines in $RUNS, so each test's fresh folder starts it at run
    // 1.
    const QString program = folder.write(QStringLiteral("browser"), standInBrowser);
    ASSERT_TRUE(QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PLAN"), browserCase.plan);
    environment.insert(QStringLiteral("RUNS"), folder.filePath(QStringLiteral("runs")));

    // Each run is given 2 s. The hang case's sleep 30 is cut off there and reported as "did not
    // end within 2000 ms".
    const PrintedPage printed = printPage(program, {QStringLiteral("--dump-dom")}, environment, 2s);

    // trimmed() removes the newline that echo adds after the page.
    EXPECT_EQ(printed.page.trimmed(), browserCase.page);
    // Each run adds one line, so the count of newlines is the number of runs.
    EXPECT_EQ(folder.read(QStringLiteral("runs")).count('\n'), browserCase.runs);
    for (const QString &said : browserCase.explanation) {
        EXPECT_TRUE(printed.failure.contains(said)) << printed.failure.toStdString();
    }
}

// The same text the script prints for page and warning.
const QByteArray site = "<html><head><title>Shop</title></head></html>";
const QByteArray warningPage = "<html><body>Your connection is not private</body></html>";

// The cases set out the rule. A run is repeated only when it printed nothing, and a blank line
// counts as nothing whatever the exit code. Any page ends the runs, a certificate warning
// included. A hang also ends them, with no retry. At most three runs are made, so the fourth word
// of the third plan is never reached.
INSTANTIATE_TEST_SUITE_P(
    Runs,
    HeadlessBrowserTest,
    ::testing::Values(
        BrowserCase{"ThePageAfterRunsThatPrintedNothing",
                    QStringLiteral("nothing,blank,page"),
                    site,
                    3,
                    {QStringLiteral("run 1: printed nothing (exit code 1)"),
                     QStringLiteral("run 1: the renderer went away"),
                     QStringLiteral("run 2: printed nothing (exit code 0)"),
                     QStringLiteral("run 2: blank")}},
        BrowserCase{
            "ACertificateWarningAsItCame", QStringLiteral("warning,page"), warningPage, 1, {}},
        BrowserCase{"NothingAfterEveryRunWithWhatEachSaid",
                    QStringLiteral("nothing,nothing,nothing,page"),
                    {},
                    3,
                    {QStringLiteral("run 1: the renderer went away"),
                     QStringLiteral("run 3: printed nothing (exit code 1)"),
                     QStringLiteral("run 3: the renderer went away")}},
        BrowserCase{"ABrowserThatHangsOnce",
                    QStringLiteral("hang,page"),
                    {},
                    1,
                    {QStringLiteral("run 1: did not end within 2000 ms"),
                     QStringLiteral("run 1: waiting")}}),
    CaseName());

} // namespace
} // namespace tavolen::testing
