/*
 * Tests RuncContainer without running any container: a FakeCommandRunner records each runc call
 * and answers it through a responder. The responder can write console output to the descriptor the
 * container hands over, and it can report errors in runc's JSON log format. The boot log cases
 * plant a link, a hard link, a FIFO or a folder where the boot log goes. create must then either
 * make a new log or refuse before calling runc, and the planted victim file must keep its content.
 * The fixture cases check the exact runc command lines, the 60 second deadline, how states are
 * read and how runc's own error message reaches RuncError.
 */
#include "containers/RuncContainer.h"

#include "core/Files.h"

#include "support/FakeCommandRunner.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace tavolen::containers {

namespace {

struct BootLogCase
{
    const char *name;
    // Puts something in place of bootlog.log in the container directory.
    std::function<void(const testing::TemporaryFolder &, const QString &bootLog)> plant;
    // Whether runc runs: what is not a folder is replaced by a new log.
    bool runs;
};

class RuncContainerBootLog : public ::testing::TestWithParam<BootLogCase>
{};

// The container directory belongs to the user; the root service must not write through what a
// user puts there, only into a log it made itself.
TEST_P(RuncContainerBootLog, IsMadeNewAndNeverOpenedThroughALinkOrASpecialFile)
{
    // Only /usr/sbin and /usr/bin are searched; RuncProgram::resolve needs a real file even though
    // the fake runner never starts it.
    const QString runc = QStandardPaths::findExecutable(
        QStringLiteral("runc"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
    ASSERT_FALSE(runc.isEmpty()) << "runc is needed (scripts/packages.txt)";
    const testing::TemporaryFolder folder;
    const QString directory = folder.filePath(QStringLiteral("container"));
    QDir().mkpath(directory);
    const QString victim = folder.write(QStringLiteral("victim"), "precious\n");
    const auto runner = std::make_shared<testing::FakeCommandRunner>();
    // Every call succeeds and, when the container passed an output descriptor, gets eight bytes of
    // console output written into it.
    runner->responder = [](const testing::FakeCommandRunner::Call &call) {
        core::CommandResult result;
        result.terminationStatus = 0;
        if (call.options.outputDescriptor) {
            EXPECT_EQ(::write(*call.options.outputDescriptor, "console\n", 8), 8);
        }
        return result;
    };
    RuncContainer container(runner,
                            RuncProgram::resolve(runc),
                            folder.filePath(QStringLiteral("state")),
                            QStringLiteral("tavolen-boot-log"),
                            directory);
    // Planted after the RuncContainer is made and before create, so create meets it at the boot
    // log path.
    GetParam().plant(folder, container.bootLogPath());

    if (GetParam().runs) {
        testing::runSync(container.create());
        // The console output went into the log that create prepared.
        EXPECT_TRUE(core::readFile(container.bootLogPath()).endsWith("console\n"));
        struct stat log
        {};
        struct stat kept
        {};
        ASSERT_EQ(::lstat(QFile::encodeName(container.bootLogPath()).constData(), &log), 0);
        ASSERT_EQ(::stat(QFile::encodeName(victim).constData(), &kept), 0);
        // Different inodes: in the hard link case this shows the log path no longer names the
        // victim's file.
        EXPECT_NE(log.st_ino, kept.st_ino);
        // Exactly one runc call, the create.
        EXPECT_EQ(runner->calls.size(), 1);
    } else {
        EXPECT_THROW(testing::runSync(container.create()), RuncError);
        // A folder in the log's place stops create before runc is asked anything.
        EXPECT_TRUE(runner->calls.isEmpty()) << "runc never runs";
    }
    // In every case the victim still holds what was written at the start.
    EXPECT_EQ(core::readFile(victim), QByteArray("precious\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    RuncContainerBootLog,
    ::testing::Values(
        BootLogCase{"LinkToAFile",
                    [](const auto &folder, const QString &bootLog) {
                        // A symbolic link at the boot log path that points at the victim.
                        QFile::link(folder.filePath(QStringLiteral("victim")), bootLog);
                    },
                    true},
        BootLogCase{
            "HardLinkToAFile",
            [](const auto &folder, const QString &bootLog) {
                ::link(QFile::encodeName(folder.filePath(QStringLiteral("victim"))).constData(),
                       QFile::encodeName(bootLog).constData());
            },
            true},
        BootLogCase{"Fifo",
                    [](const auto &, const QString &bootLog) {
                        ::mkfifo(QFile::encodeName(bootLog).constData(), 0600);
                    },
                    true},
        BootLogCase{
            "Folder", [](const auto &, const QString &bootLog) { QDir().mkpath(bootLog); }, false}),
    [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

TEST(RuncContainer, RefusesIdentifiersThatAreNoNames)
{
    const QString runc = QStandardPaths::findExecutable(
        QStringLiteral("runc"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
    ASSERT_FALSE(runc.isEmpty());
    // Empty, dot-dot, names with a slash, a name starting with a dash and a name with a space must
    // all be refused by the constructor itself.
    for (const char *id : {"", "..", "../etc", "a/b", "-rf", "tavolen x"}) {
        EXPECT_THROW(RuncContainer(std::make_shared<testing::FakeCommandRunner>(),
                                   RuncProgram::resolve(runc),
                                   QStringLiteral("/run/tavolen"),
                                   QString::fromUtf8(id),
                                   QStringLiteral("/tmp/x")),
                     RuncError)
            << id;
    }
}

// runc as the container's commands would meet it, recorded; nothing is run. The state each
// `runc state` reports comes from `m_states`, one per call, the last one repeated.
class RuncContainerCommands : public ::testing::Test
{
protected:
    RuncContainerCommands()
    {
        QDir().mkpath(m_folder.filePath(QStringLiteral("container")));
        m_runner->responder = [this](const testing::FakeCommandRunner::Call &call) {
            core::CommandResult result;
            result.executablePath = call.executablePath;
            result.arguments = call.arguments;
            result.terminationStatus = 0;
            const QString operation = call.arguments.value(4) == QLatin1String("--log")
                                          ? call.arguments.value(6)
                                          : call.arguments.value(4);
            if (operation == QLatin1String("state")) {
                // While more than one state is queued the first is taken; the last one is then
                // read without being removed, and value(0) on an empty list gives an empty array.
                const QByteArray state
                    = m_states.size() > 1 ? m_states.takeFirst() : m_states.value(0);
                // An empty state is answered the way runc answers for an unknown container: exit
                // status 1 and its JSON error on standard error.
                if (state.isEmpty()) {
                    result.terminationStatus = 1;
                    result.errorOutput = QStringLiteral(
                        R"({"level":"error","msg":"container does not exist","time":"now"})");
                } else {
                    result.output = QString::fromUtf8(state);
                }
            } else if (operation == m_failing) {
                result.terminationStatus = 1;
                // A warning line and then the error line, so the container must pick runc's error
                // message, "cannot <operation> it", over the warning.
                const QByteArray line = R"({"level":"warning","msg":"ignored"})"
                                        "\n"
                                        R"({"level":"error","msg":"cannot )"
                                        + m_failing.toUtf8()
                                        + R"( it","time":"now"})"
                                          "\n";
                // Index 5 is the value of --log, which the create call carries alongside its
                // redirected console.
                if (call.options.outputDescriptor) {
                    // runc writes its errors to the --log file while the console is redirected.
                    QFile log(call.arguments.value(5));
                    EXPECT_TRUE(log.open(QIODevice::Append));
                    log.write(line);
                } else {
                    // Without a log file the lines come back as standard error, trimmed of the
                    // final newline.
                    result.errorOutput = QString::fromUtf8(line).trimmed();
                }
            }
            // Every call that hands over a descriptor gets console output, whether it fails or
            // not.
            if (call.options.outputDescriptor) {
                // What the container's first process prints.
                EXPECT_EQ(::write(*call.options.outputDescriptor, "console\n", 8), 8);
            }
            return result;
        };
    }

    // A new object for id web on each call, all sharing the one fake runner, so every call lands
    // in the same record.
    [[nodiscard]] RuncContainer container() const
    {
        return RuncContainer(m_runner,
                             RuncProgram::resolve(runcPath()),
                             m_folder.filePath(QStringLiteral("state")),
                             QStringLiteral("web"),
                             m_folder.filePath(QStringLiteral("container")));
    }

    // The arguments of each call after the global options, "--log" being one of those.
    [[nodiscard]] QStringList operations() const
    {
        QStringList lines;
        for (const auto &call : std::as_const(m_runner->calls)) {
            // Every call must run the canonical runc path, start with the same four global options
            // and carry a 60 second deadline.
            EXPECT_EQ(call.executablePath, runcPath());
            EXPECT_EQ(call.arguments.mid(0, 4),
                      (QStringList{QStringLiteral("--root"),
                                   m_folder.filePath(QStringLiteral("state")),
                                   QStringLiteral("--log-format"),
                                   QStringLiteral("json")}));
            EXPECT_EQ(call.options.deadline, std::chrono::seconds(60));
            const qsizetype first = call.arguments.value(4) == QLatin1String("--log") ? 6 : 4;
            lines << call.arguments.mid(first).join(u' ');
        }
        return lines;
    }

    // Canonical, because the recorded executable path is compared with it and resolve gives the
    // path with the links followed.
    static QString runcPath()
    {
        return QFileInfo(QStandardPaths::findExecutable(
                             QStringLiteral("runc"),
                             {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")}))
            .canonicalFilePath();
    }

    testing::TemporaryFolder m_folder;
    std::shared_ptr<testing::FakeCommandRunner> m_runner
        = std::make_shared<testing::FakeCommandRunner>();
    // One running state, repeated for every state call until a test replaces the list.
    QList<QByteArray> m_states{R"({"id":"web","status":"running","pid":0})"};
    // Empty by default, which no operation name matches, so no call fails.
    QString m_failing;
};

TEST_F(RuncContainerCommands, CreateSendsTheConsoleToTheBootLogAndTheErrorsToALogFile)
{
    RuncContainer web = container();
    testing::runSync(web.create());
    // With the --log pair set aside, create reads: create --bundle <folder>/container --pid-file
    // <folder>/container/init.pid web.
    EXPECT_EQ(operations(),
              QStringList{QStringLiteral("create --bundle %1 --pid-file %1/init.pid web")
                              .arg(m_folder.filePath(QStringLiteral("container")))});
    const auto &call = m_runner->calls.first();
    EXPECT_TRUE(
        call.arguments.value(5).startsWith(m_folder.filePath(QStringLiteral("state/.runc-"))));
    // The boot log holds exactly the console output and nothing else.
    EXPECT_EQ(core::readFile(web.bootLogPath()), QByteArray("console\n"));
    EXPECT_FALSE(QFileInfo::exists(call.arguments.value(5))) << "the error log is removed";
}

TEST_F(RuncContainerCommands, LifecycleRunsTheseCommands)
{
    RuncContainer web = container();
    testing::runSync(web.start());
    EXPECT_EQ(testing::runSync(web.state()), RuncContainerState::Running);
    // signal passes the signal's number, so SIGHUP shows as kill web 1.
    testing::runSync(web.signal(SIGHUP));
    m_states = {R"({"id":"web","status":"stopped","pid":0})"};
    // stop sends SIGTERM, kill web 15; with the stopped state now queued, its state checks end at
    // once and the container is deleted with --force.
    testing::runSync(web.stop(std::chrono::milliseconds(10)));
    m_states = {{}};
    testing::runSync(web.remove()); // absent: nothing to delete

    EXPECT_EQ(operations(),
              (QStringList{QStringLiteral("start web"),
                           QStringLiteral("state web"),
                           QStringLiteral("kill web 1"),
                           QStringLiteral("kill web 15"),
                           QStringLiteral("state web"),
                           QStringLiteral("state web"),
                           QStringLiteral("delete --force web"),
                           QStringLiteral("state web")}));
}

TEST_F(RuncContainerCommands, FailuresCarryRuncsOwnMessage)
{
    // Each case sets m_failing to its operation, so the responder fails exactly that call.
    struct
    {
        QString operation;
        std::function<QCoro::Task<>(RuncContainer &)> run;
    } cases[] = {
        {QStringLiteral("start"), [](RuncContainer &c) { return c.start(); }},
        {QStringLiteral("create"), [](RuncContainer &c) { return c.create(); }},
    };
    // start gets its error back on standard error, while create, with its console redirected, gets
    // it through the --log file; both must give the same description.
    for (const auto &c : cases) {
        m_failing = c.operation;
        RuncContainer web = container();
        try {
            testing::runSync(c.run(web));
            ADD_FAILURE() << c.operation.toStdString() << " failed";
        } catch (const RuncError &error) {
            // For start this reads "The container runtime could not start container web: cannot
            // start it", without the warning line.
            EXPECT_EQ(
                error.description(),
                QStringLiteral("The container runtime could not %1 container web: cannot %1 it")
                    .arg(c.operation));
        }
    }

    // A runc that never ran, or ran out of time, is not taken for a missing container.
    m_runner->responder = nullptr;
    // With no result at all for runc, state and remove both throw instead of taking the container
    // for absent.
    m_runner->answer(runcPath(), std::nullopt);
    RuncContainer web = container();
    EXPECT_THROW(testing::runSync(web.state()), RuncError);
    EXPECT_THROW(testing::runSync(web.remove()), RuncError);
}

} // namespace

} // namespace tavolen::containers
