/*
 * Exercises the generator that prepares a project folder: it creates a hidden .tavolen workspace
 * folder and, when no start page exists, writes index.php from a fixed PHP template. The
 * environment's ID and its database and Node flags are filled into that template. The tests pin
 * the template's exact shape, check how the flags follow service IDs and that the ID stays inside
 * its PHP string. Existing start pages must be kept and odd folders refused with a typed error.
 * Switching environments rewrites index.php only when its bytes match a page the generator itself
 * would write. Each test works in its own TemporaryFolder.
 */
#include "app/ProjectWorkspaceGenerator.h"

#include "core/Files.h"

#include "support/CaseName.h"
#include "support/FileSizeLimit.h"
#include "support/PrintTo.h"
#include "support/TemporaryFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

namespace tavolen::app {

namespace {

using testing::TemporaryFolder;
using FileStatus = core::ProjectWorkspaceGenerationResult::FileStatus;
using ErrorCase = ProjectWorkspaceGenerator::Error::Case;

// Sets only the name and the folder as a local file URL; every other project field keeps its
// default.
core::Project projectIn(const QString &folder)
{
    core::Project project;
    project.name = QStringLiteral("Shop");
    project.directoryURL = QUrl::fromLocalFile(folder);
    return project;
}

// Builds one service per ID in the given order, each with only its ID set, so the flag tests can
// vary nothing but these IDs.
core::Environment environment(const QString &id, const QStringList &serviceIDs)
{
    core::Environment environment;
    environment.id = id;
    for (const QString &serviceID : serviceIDs) {
        core::EnvironmentService service;
        service.id = serviceID;
        environment.services.append(service);
    }
    return environment;
}

// Two environments with different IDs, so a page written for one never byte-matches the other; the
// switching tests always move from apache to nginx.
const core::Environment apache = environment(QStringLiteral("apache-php-8.4"),
                                             {QStringLiteral("apache"), QStringLiteral("php")});
const core::Environment nginx = environment(QStringLiteral("nginx-php-8.3"),
                                            {QStringLiteral("nginx"), QStringLiteral("php")});

// The page earlier versions wrote, which knew only Apache: today's page with its web server card
// put back as it was, spelled out here rather than taken from the generator.
QByteArray apacheOnlyPage(const core::Environment &environment)
{
    // Starts from the current page so that the result differs from it only in the two swapped
    // snippets.
    QByteArray page = ProjectWorkspaceGenerator::entryFileContents(environment);
    const QByteArray assignment = "$webServerVersion = function_exists('apache_get_version')\n"
                                  "    ? (apache_get_version() ?: 'Apache')\n"
                                  "    : ($_SERVER['SERVER_SOFTWARE'] ?? 'Unavailable');";
    const QByteArray card = "<div class=\"label\">Web server</div><div class=\"value\"><?= "
                            "escape($webServerVersion) ?></div>";
    // Each snippet must occur exactly once; otherwise a changed template would make a replace miss
    // or hit twice, and the helper would return a wrong page without any failure.
    EXPECT_EQ(page.count(assignment), 1);
    EXPECT_EQ(page.count(card), 1);
    return page.replace(assignment, "$apacheVersion = apache_get_version() ?: 'Unavailable';")
        .replace(card,
                 "<div class=\"label\">Apache</div><div class=\"value\"><?= escape($apacheVersion) "
                 "?></div>");
}

// Uses lstat so a link's own inode is read rather than its target's; status starts zeroed, so a
// failed call, already reported by the EXPECT, returns 0.
ino_t inodeOf(const QString &path)
{
    struct stat status
    {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &status), 0) << path.toStdString();
    return status.st_ino;
}

TEST(ProjectWorkspaceGenerator, TemplateIsTheExactPageOfSeventyNineAsciiLines)
{
    // The raw template before substitution: every byte must be a newline or printable ASCII, and
    // each placeholder must sit alone on its own assignment line.
    const QByteArrayView page = ProjectWorkspaceGenerator::entryFileTemplate();
    EXPECT_EQ(page.size(), 3515);
    EXPECT_EQ(page.count('\n'), 79);
    EXPECT_TRUE(page.endsWith('\n'));
    EXPECT_TRUE(page.startsWith("<?php\ndeclare(strict_types=1);\n"));
    EXPECT_TRUE(std::all_of(
        page.begin(), page.end(), [](char c) { return c == '\n' || (c >= ' ' && c <= '~'); }));
    // The ID placeholder sits inside single quotes, while the two flag placeholders are bare so
    // that they become PHP boolean literals.
    EXPECT_EQ(page.count("__TAVOLEN_ENVIRONMENT__"), 1);
    EXPECT_TRUE(page.contains("\n$environment = '__TAVOLEN_ENVIRONMENT__';\n"));
    EXPECT_TRUE(page.contains("\n$hasDatabase = __TAVOLEN_HAS_DATABASE__;\n"));
    EXPECT_TRUE(page.contains("\n$hasNode = __TAVOLEN_HAS_NODE__;\n"));
    EXPECT_TRUE(
        page.contains("\n        <div class=\"card\"><div class=\"label\">Web server</div>"
                      "<div class=\"value\"><?= escape($webServerVersion) ?></div></div>\n"));
    EXPECT_TRUE(page.contains("<title>Tavolen Environment</title>"));
    EXPECT_TRUE(page.contains("<h1>Tavolen project is ready</h1>"));
}

// One service list with the database and Node flags the page should carry for it; name labels the
// instance.
struct FlagCase
{
    std::string name;
    QStringList serviceIDs;
    bool database;
    bool node;
};

class EntryFileFlags : public ::testing::TestWithParam<FlagCase>
{};

// Besides the flags, the ID must be substituted as given and no placeholder prefix may survive
// anywhere in the finished page.
TEST_P(EntryFileFlags, FollowTheEnvironmentsServices)
{
    const FlagCase &param = GetParam();
    const QByteArray page = ProjectWorkspaceGenerator::entryFileContents(
        environment(QStringLiteral("custom-apache-php-8.4"), param.serviceIDs));
    const auto text = [](bool flag) { return QByteArray(flag ? "true" : "false"); };
    EXPECT_TRUE(page.contains("\n$environment = 'custom-apache-php-8.4';\n"));
    EXPECT_TRUE(page.contains("\n$hasDatabase = " + text(param.database) + ";\n"));
    EXPECT_TRUE(page.contains("\n$hasNode = " + text(param.node) + ";\n"));
    EXPECT_FALSE(page.contains("__TAVOLEN_"));
}

// The database flag is set by mariadb, mysql, postgresql or a service named database, and the Node
// flag by node. The last case shows matching is exact: capitals, nodejs or a plural set neither
// flag.
INSTANTIATE_TEST_SUITE_P(
    ProjectWorkspaceGenerator,
    EntryFileFlags,
    ::testing::Values(
        FlagCase{"PhpAndMariaDB", {"apache", "php", "mariadb"}, true, false},
        FlagCase{"PhpAndNode", {"apache", "php", "node"}, false, true},
        FlagCase{"AServiceNamedDatabase", {"apache", "php", "database"}, true, false},
        FlagCase{"PostgresAndNode", {"nginx", "php", "postgresql", "node"}, true, true},
        FlagCase{"MySQL", {"nginx", "php", "mysql"}, true, false},
        FlagCase{"NamesAreExact", {"php", "MariaDB", "nodejs", "databases"}, false, false}),
    testing::CaseName());

// Every single quote in the ID comes out as backslash-quote and the trailing backslash is doubled,
// so the whole value stays one PHP string literal; the expected text is written with C++ escaping.
TEST(ProjectWorkspaceGenerator, AnIdentifierCannotLeaveItsPhpString)
{
    const QByteArray page = ProjectWorkspaceGenerator::entryFileContents(
        environment(QStringLiteral("custom-php-8.4'; system('id'); '\\"), {}));
    EXPECT_TRUE(
        page.contains("\n$environment = 'custom-php-8.4\\'; system(\\'id\\'); \\'\\\\';\n"));
}

TEST(ProjectWorkspaceGenerator, AnEmptyFolderGetsTheWorkspaceAndThePageOnce)
{
    const TemporaryFolder folder;
    const ProjectWorkspaceGenerator generator;
    // The first run creates .tavolen and index.php holding the apache page, and reports Created.
    const core::ProjectWorkspaceGenerationResult first
        = generator.generateNative(projectIn(folder.path()), apache);

    EXPECT_TRUE(QFileInfo(folder.filePath(QStringLiteral(".tavolen"))).isDir());
    EXPECT_EQ(first.workspaceDirectoryURL,
              QUrl::fromLocalFile(folder.filePath(QStringLiteral(".tavolen"))));
    EXPECT_EQ(first.entryFileURL,
              QUrl::fromLocalFile(folder.filePath(QStringLiteral("index.php"))));
    EXPECT_EQ(first.entryFileStatus, FileStatus::Created);
    EXPECT_EQ(folder.read(QStringLiteral("index.php")),
              ProjectWorkspaceGenerator::entryFileContents(apache));

    // The second creation in the same folder finds the page and writes nothing.
    const ino_t written = inodeOf(folder.filePath(QStringLiteral("index.php")));
    // A trailing slash on the folder URL must resolve to the same page, and a different
    // environment must not overwrite it: the status is Unchanged, and both the inode and apache's
    // bytes are kept.
    const core::ProjectWorkspaceGenerationResult second
        = generator.generateNative(projectIn(folder.path() + QStringLiteral("/")), nginx);
    EXPECT_EQ(second.entryFileURL, first.entryFileURL);
    EXPECT_EQ(second.entryFileStatus, FileStatus::Unchanged);
    EXPECT_EQ(inodeOf(folder.filePath(QStringLiteral("index.php"))), written);
    EXPECT_EQ(folder.read(QStringLiteral("index.php")),
              ProjectWorkspaceGenerator::entryFileContents(apache));
}

struct StartPageCase
{
    std::string name;
    // Fills the folder before the run; expectedPage is the file name the result should point at.
    std::function<void(const TemporaryFolder &)> arrange;
    QString expectedPage;
};

class ExistingStartPage : public ::testing::TestWithParam<StartPageCase>
{};

TEST_P(ExistingStartPage, IsNamedAndLeftAlone)
{
    const StartPageCase &param = GetParam();
    const TemporaryFolder folder;
    param.arrange(folder);
    // The listing includes system and hidden entries so that every entry the arrange step made is
    // compared.
    const QStringList before
        = QDir(folder.path())
              .entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);

    const core::ProjectWorkspaceGenerationResult result
        = ProjectWorkspaceGenerator().generateNative(projectIn(folder.path()), apache);

    EXPECT_EQ(result.entryFileURL, QUrl::fromLocalFile(folder.filePath(param.expectedPage)));
    EXPECT_EQ(result.entryFileStatus, FileStatus::Unchanged);
    EXPECT_TRUE(QFileInfo(folder.filePath(QStringLiteral(".tavolen"))).isDir());
    QStringList after
        = QDir(folder.path())
              .entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    // Only .tavolen may be added: once it is removed, the after-listing must equal the one taken
    // before.
    after.removeOne(QStringLiteral(".tavolen"));
    EXPECT_EQ(after, before);
}

// The cases show the search order and what counts as a page. index.php wins over index.html, and a
// folder named index.php is skipped in favour of index.htm. A dangling link named index.php is
// still taken as the user's page and kept.
INSTANTIATE_TEST_SUITE_P(
    ProjectWorkspaceGenerator,
    ExistingStartPage,
    ::testing::Values(StartPageCase{"IndexHtml",
                                    [](const TemporaryFolder &folder) {
                                        folder.write(QStringLiteral("index.html"), "<p>mine</p>\n");
                                    },
                                    QStringLiteral("index.html")},
                      StartPageCase{"IndexHtm",
                                    [](const TemporaryFolder &folder) {
                                        folder.write(QStringLiteral("index.htm"), "<p>mine</p>\n");
                                    },
                                    QStringLiteral("index.htm")},
                      StartPageCase{"PhpBeforeHtml",
                                    [](const TemporaryFolder &folder) {
                                        folder.write(QStringLiteral("index.html"), "<p>mine</p>\n");
                                        folder.write(QStringLiteral("index.php"),
                                                     "<?php echo 1;\n");
                                    },
                                    QStringLiteral("index.php")},
                      StartPageCase{"AFolderIsNoPage",
                                    [](const TemporaryFolder &folder) {
                                        QDir(folder.path()).mkdir(QStringLiteral("index.php"));
                                        folder.write(QStringLiteral("index.htm"), "<p>mine</p>\n");
                                    },
                                    QStringLiteral("index.htm")},
                      StartPageCase{"ADanglingLinkIsTheUsers",
                                    [](const TemporaryFolder &folder) {
                                        QFile::link(folder.filePath(QStringLiteral("gone.php")),
                                                    folder.filePath(QStringLiteral("index.php")));
                                    },
                                    QStringLiteral("index.php")}),
    testing::CaseName());

struct RefusalCase
{
    std::string name;
    // Arranges the folder and gives the project's folder URL.
    std::function<QUrl(const TemporaryFolder &)> arrange;
    ErrorCase expected;
};

class RefusedFolder : public ::testing::TestWithParam<RefusalCase>
{};

TEST_P(RefusedFolder, ThrowsItsCaseAndWritesNoPage)
{
    const RefusalCase &param = GetParam();
    const TemporaryFolder folder;
    core::Project project = projectIn(folder.path());
    project.directoryURL = param.arrange(folder);
    const QStringList before
        = QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

    // A normal return is itself a failure; the thrown Error must carry the expected case and a
    // non-empty description.
    try {
        (void)ProjectWorkspaceGenerator().generateNative(project, apache);
        ADD_FAILURE() << "no error";
    } catch (const ProjectWorkspaceGenerator::Error &error) {
        EXPECT_EQ(error.errorCase(), param.expected);
        EXPECT_FALSE(error.description().isEmpty());
    }
    // The listing is unchanged and elsewhere stays empty, so nothing was created in the folder or
    // written through a .tavolen link.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              before);
    EXPECT_TRUE(QDir(folder.filePath(QStringLiteral("elsewhere")))
                    .entryList(QDir::AllEntries | QDir::NoDotAndDotDot)
                    .isEmpty());
}

// A missing folder, a regular file or a non-file URL is an invalid project folder. A file or link
// named .tavolen is an invalid workspace folder, even when the link leads to a real folder.
INSTANTIATE_TEST_SUITE_P(
    ProjectWorkspaceGenerator,
    RefusedFolder,
    ::testing::Values(RefusalCase{"MissingFolder",
                                  [](const TemporaryFolder &folder) {
                                      return QUrl::fromLocalFile(
                                          folder.filePath(QStringLiteral("missing")));
                                  },
                                  ErrorCase::InvalidProjectDirectory},
                      RefusalCase{"AFileInPlaceOfTheFolder",
                                  [](const TemporaryFolder &folder) {
                                      return QUrl::fromLocalFile(
                                          folder.write(QStringLiteral("shop"), "not a folder\n"));
                                  },
                                  ErrorCase::InvalidProjectDirectory},
                      RefusalCase{"NotAFileURL",
                                  [](const TemporaryFolder &) {
                                      return QUrl(QStringLiteral("https://example.com/shop"));
                                  },
                                  ErrorCase::InvalidProjectDirectory},
                      RefusalCase{"AFileNamedTavolen",
                                  [](const TemporaryFolder &folder) {
                                      folder.write(QStringLiteral(".tavolen"), "");
                                      return QUrl::fromLocalFile(folder.path());
                                  },
                                  ErrorCase::InvalidWorkspaceDirectory},
                      RefusalCase{"ALinkNamedTavolenToAFolder",
                                  [](const TemporaryFolder &folder) {
                                      QDir(folder.path()).mkdir(QStringLiteral("elsewhere"));
                                      QFile::link(folder.filePath(QStringLiteral("elsewhere")),
                                                  folder.filePath(QStringLiteral(".tavolen")));
                                      return QUrl::fromLocalFile(folder.path());
                                  },
                                  ErrorCase::InvalidWorkspaceDirectory}),
    testing::CaseName());

struct UpdateCase
{
    std::string name;
    // The bytes of "index.php" before the switch from apache to nginx.
    std::function<QByteArray()> page;
    bool rewritten;
};

class SwitchingEnvironment : public ::testing::TestWithParam<UpdateCase>
{};

TEST_P(SwitchingEnvironment, RewritesOnlyAManagedPage)
{
    const UpdateCase &param = GetParam();
    const TemporaryFolder folder;
    const QByteArray before = param.page();
    folder.write(QStringLiteral("index.php"), before);

    // The return value says which of the two outcomes happened: the file holds exactly the nginx
    // page, or exactly its old bytes.
    EXPECT_EQ(ProjectWorkspaceGenerator().updateEntryFileIfManaged(
                  projectIn(folder.path()), apache, nginx),
              param.rewritten);
    EXPECT_EQ(folder.read(QStringLiteral("index.php")),
              param.rewritten ? ProjectWorkspaceGenerator::entryFileContents(nginx) : before);
}

// Only two inputs count as managed: the current apache page and its older apache-only form. An
// extra byte, a one-byte change, an edited older form, the target environment's own page or an
// empty file are all left as they are.
INSTANTIATE_TEST_SUITE_P(
    ProjectWorkspaceGenerator,
    SwitchingEnvironment,
    ::testing::Values(
        UpdateCase{"UntouchedPage",
                   [] { return ProjectWorkspaceGenerator::entryFileContents(apache); },
                   true},
        UpdateCase{
            "UntouchedPageInTheOlderApacheOnlyForm", [] { return apacheOnlyPage(apache); }, true},
        UpdateCase{"OneAddedBlankLine",
                   [] { return ProjectWorkspaceGenerator::entryFileContents(apache) + '\n'; },
                   false},
        UpdateCase{"OneChangedByte",
                   [] {
                       QByteArray page = ProjectWorkspaceGenerator::entryFileContents(apache);
                       // Flipping between x and y makes sure byte 100 really changes, whatever it
                       // held.
                       page[100] = page[100] == 'x' ? 'y' : 'x';
                       return page;
                   },
                   false},
        UpdateCase{"EditedOlderForm",
                   [] { return apacheOnlyPage(apache).replace("Unavailable", "Unknown!!!!"); },
                   false},
        UpdateCase{"PageOfAnotherEnvironment",
                   [] { return ProjectWorkspaceGenerator::entryFileContents(nginx); },
                   false},
        UpdateCase{"EmptyPage", [] { return QByteArray(); }, false}),
    testing::CaseName());

TEST(ProjectWorkspaceGenerator, SwitchingWithoutIndexPhpWritesNothing)
{
    const TemporaryFolder folder;
    // A managed page under another name never takes part.
    folder.write(QStringLiteral("index.html"),
                 ProjectWorkspaceGenerator::entryFileContents(apache));
    const ProjectWorkspaceGenerator generator;

    // Neither a folder without index.php nor a missing folder is an error: both return false, and
    // nothing is created.
    EXPECT_FALSE(generator.updateEntryFileIfManaged(projectIn(folder.path()), apache, nginx));
    EXPECT_FALSE(generator.updateEntryFileIfManaged(
        projectIn(folder.filePath(QStringLiteral("missing"))), apache, nginx));
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("index.html")});
    EXPECT_EQ(folder.read(QStringLiteral("index.html")),
              ProjectWorkspaceGenerator::entryFileContents(apache));
}

TEST(ProjectWorkspaceGenerator, SwitchingNeverReadsOrReplacesAnythingButARegularFile)
{
    const TemporaryFolder folder;
    const QByteArray managed = ProjectWorkspaceGenerator::entryFileContents(apache);
    // The link's target holds a byte-exact managed page, so only refusing to follow links keeps it
    // from being rewritten.
    const QString target = folder.write(QStringLiteral("elsewhere/page.php"), managed);
    const QString link = folder.filePath(QStringLiteral("linked/index.php"));
    QDir().mkpath(QFileInfo(link).path());
    ASSERT_TRUE(QFile::link(target, link));
    const QString pipe = folder.filePath(QStringLiteral("piped/index.php"));
    QDir().mkpath(QFileInfo(pipe).path());
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    const ProjectWorkspaceGenerator generator;

    // A pipe would block a reader for good.
    EXPECT_FALSE(generator.updateEntryFileIfManaged(
        projectIn(folder.filePath(QStringLiteral("piped"))), apache, nginx));
    EXPECT_FALSE(generator.updateEntryFileIfManaged(
        projectIn(folder.filePath(QStringLiteral("linked"))), apache, nginx));
    // The link stays a link, and its target still holds the apache page.
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(folder.read(QStringLiteral("elsewhere/page.php")), managed);
}

TEST(ProjectWorkspaceGenerator, AFailedRewriteThrowsAndKeepsTheOldPage)
{
    const TemporaryFolder folder;
    const QByteArray managed = ProjectWorkspaceGenerator::entryFileContents(apache);
    folder.write(QStringLiteral("index.php"), managed);
    {
        // The limit object lives only in this block, so the reads after it are not affected by it.
        const testing::FileSizeLimit limit(100);
        EXPECT_THROW((void)ProjectWorkspaceGenerator().updateEntryFileIfManaged(
                         projectIn(folder.path()), apache, nginx),
                     core::FileError);
    }
    EXPECT_EQ(folder.read(QStringLiteral("index.php")), managed);
    // The old page survives intact and no other file is left beside it.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("index.php")});
}

} // namespace

} // namespace tavolen::app
