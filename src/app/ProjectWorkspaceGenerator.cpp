#include "app/ProjectWorkspaceGenerator.h"

#include "core/Files.h"
#include "runtime/TavolenDatabaseConfiguration.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QUrl>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <sys/stat.h>

namespace tavolen::app {

namespace {

using Error = ProjectWorkspaceGenerator::Error;

// The managed page. Its first placeholder sits inside a single-quoted PHP string, the other two
// stand bare so that the page receives PHP booleans.
constexpr char entryFileTemplateText[] = R"php(<?php
declare(strict_types=1);

function escape(string $text): string
{
    return htmlspecialchars($text, ENT_QUOTES | ENT_SUBSTITUTE, 'UTF-8');
}

function environmentValue(string $name, string $default): string
{
    $value = getenv($name);
    return $value === false || $value === '' ? $default : $value;
}

$environment = '__TAVOLEN_ENVIRONMENT__';
$webServerVersion = function_exists('apache_get_version')
    ? (apache_get_version() ?: 'Apache')
    : ($_SERVER['SERVER_SOFTWARE'] ?? 'Unavailable');
$hasDatabase = __TAVOLEN_HAS_DATABASE__;
$databaseName = environmentValue('DB_DISPLAY_NAME', 'Database');
$driver = environmentValue('DB_DRIVER', 'mysql');
$databaseVersion = 'Not included';
$databaseStatus = 'Not included in this environment';
$hasNode = __TAVOLEN_HAS_NODE__;
$nodeVersion = 'Not included';

if ($hasNode) {
    $nodeFile = __DIR__ . '/.tavolen/node-version';
    $nodeVersion = is_readable($nodeFile) ? trim((string) file_get_contents($nodeFile)) : 'Starting or unavailable';
}

if ($hasDatabase) {
    try {
        $host = environmentValue('DB_HOST', 'database');
        $port = environmentValue('DB_PORT', $driver === 'postgresql' ? '5432' : '3306');
        $dbname = environmentValue('DB_DATABASE', 'tavolen');
        $dsn = $driver === 'postgresql' ? 'pgsql:host=%s;port=%s;dbname=%s' : 'mysql:host=%s;port=%s;dbname=%s;charset=utf8mb4';
        $user = environmentValue('DB_USERNAME', 'tavolen');
        $password = environmentValue('DB_PASSWORD', 'quelbar');
        $options = [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION];
        $db = new PDO(sprintf($dsn, $host, $port, $dbname), $user, $password, $options);
        $databaseVersion = (string) $db->query('SELECT VERSION()')->fetchColumn();
        $databaseStatus = 'Connected';
    } catch (Throwable $error) {
        $databaseVersion = 'Starting or unavailable';
        $databaseStatus = $error->getMessage();
    }
}
?>
<!DOCTYPE html>
<html lang="en">
<head>
    <meta charset="utf-8">
    <meta name="viewport" content="width=device-width, initial-scale=1">
    <title>Tavolen Environment</title>
    <style>
        :root { color-scheme: light dark; font-family: system-ui, sans-serif; }
        main { max-width: 760px; margin: 64px auto; padding: 0 24px; }
        .grid { display: grid; grid-template-columns: repeat(auto-fill, minmax(210px, 1fr)); gap: 14px; }
        .card { border: 1px solid rgba(128, 128, 128, 0.25); border-radius: 12px; padding: 18px; }
        .label { color: gray; font-size: 13px; margin-bottom: 6px; }
        .value { font-family: ui-monospace, monospace; overflow-wrap: anywhere; }
        .ok { color: #35a853; }
    </style>
</head>
<body>
<main>
    <h1>Tavolen project is ready</h1>
    <p><?= escape($environment) ?></p>
    <div class="grid">
        <div class="card"><div class="label">PHP</div><div class="value"><?= escape(PHP_VERSION) ?></div></div>
        <div class="card"><div class="label">Web server</div><div class="value"><?= escape($webServerVersion) ?></div></div>
        <div class="card"><div class="label"><?= escape($databaseName) ?></div><div class="value"><?= escape($databaseVersion) ?></div></div>
        <div class="card"><div class="label"><?= escape($databaseName) ?> status</div><div class="value<?= $databaseStatus === 'Connected' ? ' ok' : '' ?>"><?= escape($databaseStatus) ?></div></div>
        <div class="card"><div class="label">Node.js</div><div class="value"><?= escape($nodeVersion) ?></div></div>
    </div>
</main>
</body>
</html>
)php";

constexpr std::array startPageNames{u"index.php", u"index.html", u"index.htm"};

// The three-line web-server assignment and the web-server card, and what the older Apache-only
// page had in their place.
constexpr auto webServerAssignment = "$webServerVersion = function_exists('apache_get_version')\n"
                                     "    ? (apache_get_version() ?: 'Apache')\n"
                                     "    : ($_SERVER['SERVER_SOFTWARE'] ?? 'Unavailable');";
constexpr auto apacheAssignment = "$apacheVersion = apache_get_version() ?: 'Unavailable';";
constexpr auto webServerCard = "<div class=\"label\">Web server</div><div class=\"value\">"
                               "<?= escape($webServerVersion) ?></div>";
constexpr auto apacheCard = "<div class=\"label\">Apache</div><div class=\"value\">"
                            "<?= escape($apacheVersion) ?></div>";

QString errorText(Error::Case errorCase)
{
    switch (errorCase) {
    case Error::Case::InvalidProjectDirectory:
        return QStringLiteral("The project folder does not exist or is not a folder.");
    case Error::Case::InvalidWorkspaceDirectory:
        return QStringLiteral("The project folder holds a \".tavolen\" item that is not a folder.");
    }
    return {};
}

// What is at `path` itself, a link not followed; nothing when nothing is there.
std::optional<struct stat> linkStatus(const QString &path)
{
    struct stat status
    {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
        return std::nullopt;
    }
    return status;
}

// The local path of the project folder's URL; throws for a URL that names no local path.
QString projectDirectoryPath(const core::Project &project)
{
    const QUrl &url = project.directoryURL;
    const QString path = url.toLocalFile();
    if (!url.isLocalFile() || !url.host().isEmpty() || !path.startsWith(u'/')) {
        throw Error(Error::Case::InvalidProjectDirectory);
    }
    return QDir::cleanPath(path);
}

void createWorkspaceDirectoryIfNeeded(const QString &path)
{
    // A link named ".tavolen" is refused even when it leads to a folder: the runtime would write
    // through it to wherever it points.
    if (const auto status = linkStatus(path)) {
        if (!S_ISDIR(status->st_mode)) {
            throw Error(Error::Case::InvalidWorkspaceDirectory);
        }
        return;
    }
    if (::mkdir(QFile::encodeName(path).constData(), 0777) == 0) {
        return;
    }
    const int failure = errno;
    if (failure == EEXIST) {
        // Made by someone else in the meantime: judged like one found at the start.
        const auto status = linkStatus(path);
        if (status && S_ISDIR(status->st_mode)) {
            return;
        }
        throw Error(Error::Case::InvalidWorkspaceDirectory);
    }
    throw core::FileError(path, core::systemReason(failure));
}

// The first start page in the folder that exists (a dangling link counts: it is the user's) and
// is not a folder.
std::optional<QString> existingIndexFile(const QString &directory)
{
    for (const char16_t *name : startPageNames) {
        QString path = directory + QLatin1Char('/') + QString::fromUtf16(name);
        if (linkStatus(path) && !QFileInfo(path).isDir()) {
            return path;
        }
    }
    return std::nullopt;
}

// The text of a single-quoted PHP string: only the backslash and the quote are special there.
QString phpSingleQuotedText(QString text)
{
    return text.replace(QLatin1Char('\\'), QStringLiteral("\\\\"))
        .replace(QLatin1Char('\''), QStringLiteral("\\'"));
}

bool hasDatabase(const core::Environment &environment)
{
    const QSet<QString> &databases = runtime::DatabaseComponentID::all();
    return std::any_of(environment.services.cbegin(),
                       environment.services.cend(),
                       [&databases](const core::EnvironmentService &service) {
                           return databases.contains(service.id) || service.id == u"database";
                       });
}

bool hasNode(const core::Environment &environment)
{
    return std::any_of(
        environment.services.cbegin(),
        environment.services.cend(),
        [](const core::EnvironmentService &service) { return service.id == u"node"; });
}

QByteArray apacheOnlyForm(QByteArray rendering)
{
    return rendering.replace(webServerAssignment, apacheAssignment)
        .replace(webServerCard, apacheCard);
}

} // namespace

ProjectWorkspaceGenerator::Error::Error(Case errorCase)
    : core::Error(errorText(errorCase))
    , m_case(errorCase)
{}

QByteArrayView ProjectWorkspaceGenerator::entryFileTemplate()
{
    return QByteArrayView(entryFileTemplateText, qsizetype(sizeof entryFileTemplateText) - 1);
}

QByteArray ProjectWorkspaceGenerator::entryFileContents(const core::Environment &environment)
{
    const auto flag
        = [](bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); };
    // The identifier is escaped for its string, so that no identifier can end the string and
    // become code; ordinary identifiers hold neither character and stand unchanged.
    QString text = QString::fromLatin1(entryFileTemplate());
    text.replace(QStringLiteral("__TAVOLEN_ENVIRONMENT__"), phpSingleQuotedText(environment.id))
        .replace(QStringLiteral("__TAVOLEN_HAS_DATABASE__"), flag(hasDatabase(environment)))
        .replace(QStringLiteral("__TAVOLEN_HAS_NODE__"), flag(hasNode(environment)));
    return text.toUtf8();
}

core::ProjectWorkspaceGenerationResult
ProjectWorkspaceGenerator::generateNative(const core::Project &project,
                                          const core::Environment &environment) const
{
    const QString directory = projectDirectoryPath(project);
    if (!QFileInfo(directory).isDir()) {
        throw Error(Error::Case::InvalidProjectDirectory);
    }
    const QString workspace = directory + QStringLiteral("/.tavolen");
    createWorkspaceDirectoryIfNeeded(workspace);

    core::ProjectWorkspaceGenerationResult result;
    result.workspaceDirectoryURL = QUrl::fromLocalFile(workspace);
    if (const auto existing = existingIndexFile(directory)) {
        result.entryFileURL = QUrl::fromLocalFile(*existing);
        result.entryFileStatus = core::ProjectWorkspaceGenerationResult::FileStatus::Unchanged;
        return result;
    }
    const QString page = directory + QStringLiteral("/index.php");
    core::writeFileAtomically(page, entryFileContents(environment));
    result.entryFileURL = QUrl::fromLocalFile(page);
    result.entryFileStatus = core::ProjectWorkspaceGenerationResult::FileStatus::Created;
    return result;
}

bool ProjectWorkspaceGenerator::updateEntryFileIfManaged(
    const core::Project &project,
    const core::Environment &previousEnvironment,
    const core::Environment &newEnvironment) const
{
    const QString page = projectDirectoryPath(project) + QStringLiteral("/index.php");
    // This program writes a regular file; a link, a folder or a pipe by that name is the user's
    // own and is neither read nor replaced.
    const auto status = linkStatus(page);
    if (!status || !S_ISREG(status->st_mode)) {
        return false;
    }
    const QByteArray current = entryFileContents(previousEnvironment);
    const QByteArray older = apacheOnlyForm(current);
    // A page of another size cannot be either rendering; it is not read.
    if (status->st_size != current.size() && status->st_size != older.size()) {
        return false;
    }
    const QByteArray bytes = core::readFile(page);
    if (bytes != current && bytes != older) {
        return false;
    }
    core::writeFileAtomically(page, entryFileContents(newEnvironment));
    return true;
}

} // namespace tavolen::app
