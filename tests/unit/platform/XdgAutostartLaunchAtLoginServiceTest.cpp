/*
 * Exercises the XDG autostart launch-at-login service against a temporary config folder. Each test
 * builds a service for a program path, with the autostart folder inside that temporary folder, and
 * then checks the entry file the service writes or leaves alone and the status it reports. Entries
 * are read back through readDesktopEntry and desktopEntryExecArguments, so an Exec line is judged
 * by the arguments a desktop would run and not only by its text. The status cases expect Enabled
 * only for an entry that is not hidden, carries the X-Tavolen-LaunchAtLogin marker in its Desktop
 * Entry group, and runs exactly this program. Separate suites pin how the autostart folder is
 * chosen and how Exec values are split into arguments.
 */
#include "platform/linux/XdgAutostartLaunchAtLoginService.h"

#include "platform/linux/DesktopEntry.h"

#include "support/CaseName.h"
#include "support/PrintTo.h"
#include "support/TemporaryFolder.h"

#include <QFile>

#include <gtest/gtest.h>

namespace tavolen::platform {

namespace {

using app::LaunchAtLoginStatus;

// gtest builds a new fixture for each test, so each test gets its own TemporaryFolder as the
// config home, and every path helper below is derived from it.
class AutostartTest : public ::testing::Test
{
protected:
    [[nodiscard]] QString autostart() const
    {
        return m_config.filePath(QStringLiteral("autostart"));
    }
    [[nodiscard]] QString entry() const { return autostart() + QStringLiteral("/tavolen.desktop"); }
    // Gives an empty array when the entry can't be opened, for example when no file exists at the
    // entry's path.
    [[nodiscard]] QByteArray entryBytes() const
    {
        QFile file(entry());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The service receives the fixture's autostart folder together with the program it should
    // register, so its status and the helpers here look at the same file.
    [[nodiscard]] XdgAutostartLaunchAtLoginService service(const QString &program) const
    {
        return XdgAutostartLaunchAtLoginService({autostart(), program});
    }

    // The program the entry's Exec line runs, read back as a desktop would.
    [[nodiscard]] std::optional<QStringList> entryArguments() const
    {
        const auto values = readDesktopEntry(entryBytes());
        // A file that doesn't parse or has no Exec key gives nullopt, which never equals an
        // expected argument list.
        if (!values || !values->contains(QStringLiteral("Exec"))) {
            return std::nullopt;
        }
        // This is also nullopt when the value can't be split, for example when a quote is left
        // unterminated.
        return desktopEntryExecArguments(values->value(QStringLiteral("Exec")));
    }

    testing::TemporaryFolder m_config;
};

// One Exec quoting example: the program path and the exact bytes expected after Exec= in the
// written file.
struct QuotingCase
{
    const char *name;
    QString program;
    // The Exec line as it stands in the file.
    QByteArray execLine;
};

class AutostartQuoting
    : public AutostartTest
    , public ::testing::WithParamInterface<QuotingCase>
{};

TEST_P(AutostartQuoting, WritesAnExecLineThatRunsTheProgramBack)
{
    const QuotingCase &c = GetParam();
    XdgAutostartLaunchAtLoginService login = service(c.program);
    ASSERT_EQ(login.status(), LaunchAtLoginStatus::NotRegistered);
    login.registerLoginItem();

    EXPECT_EQ(login.status(), LaunchAtLoginStatus::Enabled);
    // The expected text is wrapped in newlines, so it must match a whole line and not just part of
    // one.
    EXPECT_TRUE(entryBytes().contains("\nExec=" + c.execLine + "\n")) << entryBytes().toStdString();
    // The parsed result must be exactly one argument, the program itself, so a stray split at a
    // space or a lost escape fails here even when the literal line looks right.
    EXPECT_EQ(entryArguments(), QStringList{c.program});
}

// Quotes are added only when needed: Plain and NonAscii stay bare, while a space, a quote or a
// line break makes the path quoted. Inside quotes, only the quote, backquote, dollar and backslash
// get a backslash, and the string escape then doubles it; the other shell characters stay as they
// are. A percent sign is doubled whether or not the path is quoted, so a path containing %f is not
// taken as a field code. A line break and a tab are written as the escapes \n and \t.
INSTANTIATE_TEST_SUITE_P(
    Programs,
    AutostartQuoting,
    ::testing::Values(
        QuotingCase{"Plain", QStringLiteral("/usr/bin/tavolen"), "/usr/bin/tavolen"},
        QuotingCase{"Spaces",
                    QStringLiteral("/home/a user/Tavolen App/tavolen"),
                    "\"/home/a user/Tavolen App/tavolen\""},
        QuotingCase{"Quotes",
                    QStringLiteral("/opt/it's \"here\"/tavolen"),
                    R"("/opt/it's \\"here\\"/tavolen")"},
        // The string escape doubles the backslash that the quoting rule put before it.
        QuotingCase{"Backslash", QStringLiteral("/opt/a\\b/tavolen"), R"("/opt/a\\\\b/tavolen")"},
        QuotingCase{"ShellCharacters",
                    QStringLiteral("/opt/$HOME`id`;|&<>*?#()~/tavolen"),
                    R"("/opt/\\$HOME\\`id\\`;|&<>*?#()~/tavolen")"},
        QuotingCase{"Percent", QStringLiteral("/opt/100%/tavolen"), "/opt/100%%/tavolen"},
        QuotingCase{
            "PercentQuoted", QStringLiteral("/opt/100 %f/tavolen"), "\"/opt/100 %%f/tavolen\""},
        QuotingCase{
            "LineBreakAndTab", QStringLiteral("/opt/a\nb\tc/tavolen"), R"("/opt/a\nb\tc/tavolen")"},
        QuotingCase{"NonAscii",
                    QStringLiteral("/home/олена/Програми/tavolen"),
                    "/home/олена/Програми/tavolen"}),
    testing::CaseName());

// One status case: the bytes placed at the entry's path before the service is asked, and the
// status it should then report.
struct AutostartStatusCase
{
    const char *name;
    // The file at the entry's path; absent for none.
    std::optional<QByteArray> entry;
    LaunchAtLoginStatus expected;
};

class AutostartStatus
    : public AutostartTest
    , public ::testing::WithParamInterface<AutostartStatusCase>
{};

// Every case uses the same program path, so the expected status depends only on the file's
// content.
TEST_P(AutostartStatus, IsEnabledOnlyForOurEntryRunningThisProgram)
{
    const AutostartStatusCase &c = GetParam();
    if (c.entry) {
        m_config.write(QStringLiteral("autostart/tavolen.desktop"), *c.entry);
    }
    EXPECT_EQ(service(QStringLiteral("/opt/Tavolen/tavolen")).status(), c.expected);
}

// Ours shows that the reader accepts a comment before the group, CRLF line ends and spaces around
// the equals sign. A marked entry that runs another path, passes extra arguments, or has an Exec
// that doesn't parse gives NotFound. Hidden, no marker, the marker in another group, bytes that
// aren't UTF-8, and an empty file all give NotRegistered.
INSTANTIATE_TEST_SUITE_P(
    Entries,
    AutostartStatus,
    ::testing::Values(
        AutostartStatusCase{"Missing", std::nullopt, LaunchAtLoginStatus::NotRegistered},
        AutostartStatusCase{"Ours",
                            "# kept\n[Desktop Entry]\r\nExec = /opt/Tavolen/tavolen\r\n"
                            "X-Tavolen-LaunchAtLogin=true\n",
                            LaunchAtLoginStatus::Enabled},
        AutostartStatusCase{"OursForAnotherCopy",
                            "[Desktop Entry]\nExec=/old/tavolen\nX-Tavolen-LaunchAtLogin=true\n",
                            LaunchAtLoginStatus::NotFound},
        AutostartStatusCase{
            "OursWithArguments",
            "[Desktop Entry]\nExec=/opt/Tavolen/tavolen --x\nX-Tavolen-LaunchAtLogin=true\n",
            LaunchAtLoginStatus::NotFound},
        AutostartStatusCase{
            "OursWithBrokenQuoting",
            "[Desktop Entry]\nExec=\"/opt/Tavolen/tavolen\nX-Tavolen-LaunchAtLogin=true\n",
            LaunchAtLoginStatus::NotFound},
        AutostartStatusCase{"OursHidden",
                            "[Desktop Entry]\nExec=/opt/Tavolen/tavolen\nHidden=true\n"
                            "X-Tavolen-LaunchAtLogin=true\n",
                            LaunchAtLoginStatus::NotRegistered},
        AutostartStatusCase{"AnotherProgramsEntryRunningThisProgram",
                            "[Desktop Entry]\nType=Application\nExec=/opt/Tavolen/tavolen\n",
                            LaunchAtLoginStatus::NotRegistered},
        AutostartStatusCase{"MarkerInAnotherGroup",
                            "[Desktop Entry]\nExec=/opt/Tavolen/tavolen\n[Other]\n"
                            "X-Tavolen-LaunchAtLogin=true\n",
                            LaunchAtLoginStatus::NotRegistered},
        AutostartStatusCase{
            "NotUtf8",
            "[Desktop Entry]\nExec=/opt/Tavolen/tavolen\xff\nX-Tavolen-LaunchAtLogin=true\n",
            LaunchAtLoginStatus::NotRegistered},
        AutostartStatusCase{"Empty", "", LaunchAtLoginStatus::NotRegistered}),
    testing::CaseName());

// An entry that is already Enabled is not rewritten, so the user's comment in it survives byte for
// byte.
TEST_F(AutostartTest, RegisteringWhenEnabledLeavesTheEntryAsItIs)
{
    const QByteArray mine = "[Desktop Entry]\nExec=/opt/Tavolen/tavolen\n# a note of the user's\n"
                            "X-Tavolen-LaunchAtLogin=true\n";
    m_config.write(QStringLiteral("autostart/tavolen.desktop"), mine);
    service(QStringLiteral("/opt/Tavolen/tavolen")).registerLoginItem();
    EXPECT_EQ(entryBytes(), mine);
}

// Both a marked entry for another path and a hidden marked entry are replaced, and afterwards the
// entry reports Enabled and runs this program.
TEST_F(AutostartTest, RegisteringRewritesOurStaleOrHiddenEntry)
{
    for (const QByteArray &stale :
         {QByteArray("[Desktop Entry]\nExec=/old/tavolen\nX-Tavolen-LaunchAtLogin=true\n"),
          QByteArray("[Desktop Entry]\nExec=/opt/Tavolen/tavolen\nHidden=true\n"
                     "X-Tavolen-LaunchAtLogin=true\n")}) {
        // Each round writes its own starting file over whatever the previous round left, so the
        // two rounds don't depend on each other.
        m_config.write(QStringLiteral("autostart/tavolen.desktop"), stale);
        XdgAutostartLaunchAtLoginService login = service(QStringLiteral("/opt/Tavolen/tavolen"));
        login.registerLoginItem();
        EXPECT_EQ(login.status(), LaunchAtLoginStatus::Enabled) << stale.toStdString();
        EXPECT_EQ(entryArguments(), QStringList{QStringLiteral("/opt/Tavolen/tavolen")});
    }
}

// An unmarked file at the entry's path makes registration throw an error that names the path, and
// unregister leaves that file as it was.
TEST_F(AutostartTest, AnotherFileInTheWayIsRefusedAndKept)
{
    const QByteArray theirs = "[Desktop Entry]\nExec=/usr/bin/tavolen --minimised\n";
    m_config.write(QStringLiteral("autostart/tavolen.desktop"), theirs);
    XdgAutostartLaunchAtLoginService login = service(QStringLiteral("/opt/Tavolen/tavolen"));
    try {
        login.registerLoginItem();
        FAIL() << "another program's entry was overwritten";
    } catch (const LaunchAtLoginError &error) {
        EXPECT_EQ(error.description(),
                  QStringLiteral("The autostart entry %1 was not written by Tavolen. Remove or "
                                 "rename it to let Tavolen start at login.")
                      .arg(entry()));
    }
    // On a foreign file, unregister neither throws nor removes anything.
    login.unregister();
    EXPECT_EQ(entryBytes(), theirs);

    // A link in the entry's place is not ours either, even when it leads to our own entry.
    ASSERT_TRUE(QFile::remove(entry()));
    service(QStringLiteral("/opt/Tavolen/tavolen")).registerLoginItem();
    ASSERT_TRUE(QFile::rename(entry(), m_config.filePath(QStringLiteral("elsewhere.desktop"))));
    ASSERT_TRUE(QFile::link(m_config.filePath(QStringLiteral("elsewhere.desktop")), entry()));
    // The link is still judged not ours, even though its target would pass every content check.
    EXPECT_EQ(login.status(), LaunchAtLoginStatus::NotRegistered);
    EXPECT_THROW(login.registerLoginItem(), LaunchAtLoginError);
    login.unregister();
    // The link stays in place and is not replaced by a regular file.
    EXPECT_TRUE(QFileInfo(entry()).isSymLink());
}

// A program path containing = is refused: registration throws and no entry file is left behind.
TEST_F(AutostartTest, AProgramPathWithAnEqualsSignCannotBeNamed)
{
    XdgAutostartLaunchAtLoginService login = service(QStringLiteral("/opt/a=b/tavolen"));
    EXPECT_THROW(login.registerLoginItem(), LaunchAtLoginError);
    EXPECT_FALSE(QFileInfo::exists(entry()));
}

TEST_F(AutostartTest, UnregisteringRemovesOnlyOurEntry)
{
    XdgAutostartLaunchAtLoginService login = service(QStringLiteral("/opt/Tavolen/tavolen"));
    login.unregister(); // nothing registered: nothing to do
    login.registerLoginItem();
    // Unregistering after a successful registration deletes the file and returns the status to
    // NotRegistered.
    login.unregister();
    EXPECT_FALSE(QFileInfo::exists(entry()));
    EXPECT_EQ(login.status(), LaunchAtLoginStatus::NotRegistered);

    // Ours, for a copy of the program that is gone.
    m_config.write(QStringLiteral("autostart/tavolen.desktop"),
                   "[Desktop Entry]\nExec=/old/tavolen\nX-Tavolen-LaunchAtLogin=true\n");
    // A marked entry for another path still counts as ours, so unregister removes it even though
    // its status would be NotFound.
    login.unregister();
    EXPECT_FALSE(QFileInfo::exists(entry()));
}

// Registration goes through a symbolic link and the status is asked with the real path, so the
// comparison follows the file that is reached and not the text of the path.
TEST_F(AutostartTest, AProgramReachedThroughALinkCountsAsThisProgram)
{
    // write returns the created file's path, which then serves as the real program that the link
    // points to.
    const QString program = m_config.write(QStringLiteral("bin/tavolen"), "#!/bin/sh\n");
    const QString link = m_config.filePath(QStringLiteral("tavolen-link"));
    ASSERT_TRUE(QFile::link(program, link));
    service(link).registerLoginItem();
    EXPECT_EQ(service(program).status(), LaunchAtLoginStatus::Enabled);
}

// autostartDirectory takes the XDG_CONFIG_HOME value and the home folder. An absolute value gets
// /autostart appended, while an empty or relative value falls back to .config/autostart under the
// home folder.
TEST(AutostartDirectory, FollowsXdgConfigHomeOnlyWhenItIsAbsolute)
{
    const QString home = QStringLiteral("/home/olena");
    EXPECT_EQ(XdgAutostartLaunchAtLoginService::autostartDirectory(QStringLiteral("/cfg"), home),
              QStringLiteral("/cfg/autostart"));
    EXPECT_EQ(XdgAutostartLaunchAtLoginService::autostartDirectory(QString(), home),
              QStringLiteral("/home/olena/.config/autostart"));
    EXPECT_EQ(XdgAutostartLaunchAtLoginService::autostartDirectory(QStringLiteral("cfg"), home),
              QStringLiteral("/home/olena/.config/autostart"));
}

// One Exec value and the arguments it should split into; nullopt means the value must be rejected.
struct ExecCase
{
    const char *name;
    QString exec;
    std::optional<QStringList> arguments;
};

class DesktopEntryExecArguments : public ::testing::TestWithParam<ExecCase>
{};

TEST_P(DesktopEntryExecArguments, FollowTheQuotingRules)
{
    EXPECT_EQ(desktopEntryExecArguments(GetParam().exec), GetParam().arguments);
}

// A run of spaces separates words without making empty arguments, while an empty pair of quotes
// gives one empty argument. Inside quotes, a backslash before a quote, backquote, dollar or
// backslash stands for that character, and any other escape such as \b is rejected. A field code
// like %f is rejected, and an empty value gives an empty list rather than nullopt.
INSTANTIATE_TEST_SUITE_P(
    ExecValues,
    DesktopEntryExecArguments,
    ::testing::Values(ExecCase{"Words",
                               QStringLiteral("tavolen  --a b"),
                               QStringList{QStringLiteral("tavolen"),
                                           QStringLiteral("--a"),
                                           QStringLiteral("b")}},
                      ExecCase{"EmptyQuoted",
                               QStringLiteral("tavolen \"\""),
                               QStringList{QStringLiteral("tavolen"), QString()}},
                      ExecCase{"QuotedEscapes",
                               QStringLiteral(R"("a \" \` \$ \\ b")"),
                               QStringList{QStringLiteral(R"(a " ` $ \ b)")}},
                      ExecCase{"FieldCode", QStringLiteral("tavolen %f"), std::nullopt},
                      ExecCase{"UnknownEscapeInQuotes", QStringLiteral(R"("a\b")"), std::nullopt},
                      ExecCase{"UnterminatedQuote", QStringLiteral("\"tavolen"), std::nullopt},
                      ExecCase{"Nothing", QString(), QStringList()}),
    testing::CaseName());

} // namespace

} // namespace tavolen::platform
