/*
 * Checks the index.php that ProjectWorkspaceGenerator::generateNative writes, by running it with
 * the PHP command-line interpreter. For each parameter case, the test builds a project in a
 * temporary folder and an environment from the case's environment and service identifiers. It may
 * add a Node version file, then runs the page with all errors shown and a small set of environment
 * variables. The run must exit with 0 and print no warning, notice, deprecation or error. It must
 * show the page heading and every fragment the case lists. The test skips when no php executable
 * is on the search path.
 */
#include "app/ProjectWorkspaceGenerator.h"

#include "support/CaseName.h"
#include "support/Polling.h"
#include "support/PrintTo.h"
#include "support/TemporaryFolder.h"

#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <optional>

namespace tavolen::app {

namespace {

// One card of the page, its label and its value.
QByteArray card(const char *label, const char *value)
{
    // Builds the exact label and value markup that the page prints, so a case can look for a whole
    // card.
    return QByteArray("<div class=\"label\">") + label + "</div><div class=\"value\">" + value
           + "</div>";
}

// The generated page run by the PHP command-line interpreter, the way the project's PHP
// container serves it: every notice shown, the database variables the runtime sets.
struct PageCase
{
    std::string name;
    // Printed on the page as its heading paragraph, and escaped as HTML when it is.
    QString environmentID;
    // Only the identifiers are set; each service is otherwise default-constructed.
    QStringList serviceIDs;
    // Written to .tavolen/node-version after generation when set. When empty, the page has no Node
    // version to read.
    std::optional<QByteArray> nodeVersionFile;
    // Added after the defaults, so a case can override DB_HOST and DB_PORT or add others.
    QMap<QString, QString> variables;
    // Fragments that must each appear somewhere in the output.
    QList<QByteArray> shown;
};

class EntryPage : public ::testing::TestWithParam<PageCase>
{};

TEST_P(EntryPage, RendersTheEnvironmentWithoutANotice)
{
    const QString php = QStandardPaths::findExecutable(QStringLiteral("php"));
    if (php.isEmpty()) {
        GTEST_SKIP() << "php-cli is not installed";
    }
    const PageCase &param = GetParam();
    const testing::TemporaryFolder folder;
    core::Project project;
    project.directoryURL = QUrl::fromLocalFile(folder.path());
    core::Environment environment;
    environment.id = param.environmentID;
    for (const QString &id : param.serviceIDs) {
        core::EnvironmentService service;
        service.id = id;
        environment.services.append(service);
    }
    (void)ProjectWorkspaceGenerator().generateNative(project, environment);
    if (param.nodeVersionFile) {
        // Written after generation, so this file is the one the page reads.
        folder.write(QStringLiteral(".tavolen/node-version"), *param.nodeVersionFile);
    }

    QProcessEnvironment variables;
    variables.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    // The database, when one is asked for, is looked for on loopback only.
    variables.insert(QStringLiteral("DB_HOST"), QStringLiteral("127.0.0.1"));
    // Port 1 on loopback. A case that asks for a database expects it to be shown as unreachable.
    variables.insert(QStringLiteral("DB_PORT"), QStringLiteral("1"));
    for (auto it = param.variables.cbegin(); it != param.variables.cend(); ++it) {
        variables.insert(it.key(), it.value());
    }
    QProcess process;
    process.setProcessEnvironment(variables);
    // Merged channels put anything PHP prints to stderr into the checked output too.
    process.setProcessChannelMode(QProcess::MergedChannels);
    // error_reporting=-1 reports every error level, and display_errors=1 prints them, so any
    // notice becomes visible text.
    process.start(php,
                  {QStringLiteral("-d"),
                   QStringLiteral("error_reporting=-1"),
                   QStringLiteral("-d"),
                   QStringLiteral("display_errors=1"),
                   folder.filePath(QStringLiteral("index.php"))});
    ASSERT_TRUE(process.waitForFinished(int(testing::generousDeadline.count())));
    const QByteArray output = process.readAll();
    EXPECT_EQ(process.exitCode(), 0) << output.toStdString();
    // A match on any of these markers fails the case, even when the exit code is 0.
    for (const char *problem :
         {"Warning:", "Notice:", "Deprecated:", "Fatal error", "Parse error"}) {
        EXPECT_FALSE(output.contains(problem)) << output.toStdString();
    }
    EXPECT_TRUE(output.contains("<h1>Tavolen project is ready</h1>")) << output.toStdString();
    for (const QByteArray &text : param.shown) {
        EXPECT_TRUE(output.contains(text)) << text.toStdString() << "\n" << output.toStdString();
    }
}

// Fragments worth noting: " v24.1.0\n" must show as "v24.1.0", since the page trims the file. An
// empty DB_DISPLAY_NAME falls back to the "Database" label. In the hostile identifier, single
// quotes and angle brackets come out as HTML entities and the backslash stays as it is.
INSTANTIATE_TEST_SUITE_P(
    ProjectWorkspaceGenerator,
    EntryPage,
    ::testing::Values(
        PageCase{"NeitherDatabaseNorNode",
                 QStringLiteral("nginx-php-8.3"),
                 {QStringLiteral("nginx"), QStringLiteral("php")},
                 std::nullopt,
                 {},
                 {"<p>nginx-php-8.3</p>",
                  card("Web server", "Unavailable"),
                  card("Database", "Not included"),
                  card("Database status", "Not included in this environment"),
                  card("Node.js", "Not included")}},
        PageCase{"NodeVersionFromTheWorkspaceTrimmed",
                 QStringLiteral("custom-apache-node-24"),
                 {QStringLiteral("apache"), QStringLiteral("node")},
                 QByteArray(" v24.1.0\n"),
                 {},
                 {card("Node.js", "v24.1.0")}},
        PageCase{"NodeNotStartedYet",
                 QStringLiteral("custom-apache-node-24"),
                 {QStringLiteral("apache"), QStringLiteral("node")},
                 std::nullopt,
                 {},
                 {card("Node.js", "Starting or unavailable")}},
        PageCase{"UnreachableDatabaseShowsItsFailure",
                 QStringLiteral("apache-php-8.4-mariadb"),
                 {QStringLiteral("apache"), QStringLiteral("php"), QStringLiteral("mariadb")},
                 std::nullopt,
                 {{QStringLiteral("DB_DISPLAY_NAME"), QStringLiteral("MariaDB")}},
                 {card("MariaDB", "Starting or unavailable"),
                  "<div class=\"label\">MariaDB status</div><div class=\"value\">"}},
        PageCase{"EmptyVariablesCountAsAbsent",
                 QStringLiteral("apache-php-8.4-mysql"),
                 {QStringLiteral("apache"), QStringLiteral("php"), QStringLiteral("mysql")},
                 std::nullopt,
                 {{QStringLiteral("DB_DISPLAY_NAME"), QString()}},
                 {"<div class=\"label\">Database status</div>"}},
        PageCase{"AHostileIdentifierIsOnlyText",
                 QStringLiteral("x'; echo 'injected'; '<b>\\"),
                 {QStringLiteral("php")},
                 std::nullopt,
                 {},
                 {"<p>x&#039;; echo &#039;injected&#039;; &#039;&lt;b&gt;\\</p>"}}),
    testing::CaseName());

} // namespace

} // namespace tavolen::app
