/*
 * Drives the runtime service's development registration end to end on Linux. A temporary build
 * tree holds a copy of an idle program as the service executable, and DetachedProcessJobControl
 * starts, prints and boots out that job through a development folder under the data folder. The
 * tests read /proc to find the live processes whose executable is the service path, so a copy left
 * running after its file was replaced is still found. A decoy with the same file name in another
 * folder must survive every test. TearDown boots the job out and checks that no process still runs
 * the service executable.
 */
#include "core/CommandRunner.h"
#include "core/Files.h"
#include "core/Json.h"
#include "platform/linux/BuildTreeOrigin.h"
#include "platform/linux/DetachedProcessJobControl.h"
#include "protocol/RuntimeServiceAddress.h"
#include "servicelink/RuntimeServiceDevelopmentJob.h"
#include "servicelink/TavolenRuntimeServiceDevelopmentRegistration.h"
#include "servicelink/TavolenRuntimeServiceRegistration.h"

#include "support/FakeRegistrationSeams.h"
#include "support/Polling.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <memory>
#include <unistd.h>

namespace tavolen::platform {

namespace {

using servicelink::TavolenRuntimeServiceDevelopmentRegistration;

QString processEntry(qint64 pid, const char *entry)
{
    // For pid 42 and "exe" this gives /proc/42/exe.
    return QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(entry));
}

// Fields of /proc/<pid>/stat after the command name: [0] the state, [19] the start time.
QList<QByteArray> statFields(qint64 pid)
{
    QFile file(processEntry(pid, "stat"));
    if (!file.open(QIODevice::ReadOnly)) {
        // A process that is gone before the read has no stat file; the empty list makes isAlive
        // report false.
        return {};
    }
    const QByteArray stat = file.readAll();
    // The command name sits in parentheses and may itself hold spaces or ')', so the fields are
    // cut after the last ')'. simplified() collapses the whitespace so that split(' ') gives one
    // entry per field: "42 (a b) S 1 ..." yields ["S", "1", ...].
    return stat.mid(stat.lastIndexOf(')') + 1).simplified().split(' ');
}

bool isAlive(qint64 pid)
{
    const QList<QByteArray> fields = statFields(pid);
    // Zombie and dead states count as ended, because a child that has not been reaped still has a
    // /proc entry.
    return !fields.isEmpty() && fields[0] != "Z" && fields[0] != "X";
}

// Every live process whose executable is `path`, or was until the file was replaced.
QList<qint64> processesRunning(const QString &path)
{
    QList<qint64> found;
    // Entries such as self are not numbers, and the toLongLong check below skips them.
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool isNumber = false;
        const qint64 pid = entry.toLongLong(&isNumber);
        if (!isNumber || !isAlive(pid)) {
            continue;
        }
        const QString executable = QFile::symLinkTarget(processEntry(pid, "exe"));
        // Once the file at path has been renamed over, the kernel shows the old executable's link
        // with a " (deleted)" suffix. Both forms count, so a copy still running from before a
        // rebuild is found.
        if (executable == path || executable == path + QStringLiteral(" (deleted)")) {
            found.append(pid);
        }
    }
    return found;
}

// Puts a copy of the idle program at `path` the way a build does: a new file renamed over the
// old one, so a running copy keeps its own. `padding` changes the size.
void install(const QString &path, const QByteArray &padding = {})
{
    QByteArray program = core::readFile(QStringLiteral(TAVOLEN_IDLE_PROGRAM));
    program.append(padding);
    const QString temporary = path + QStringLiteral(".new");
    // The new file is written beside the destination, so the rename below stays on one file system
    // and swaps path in one step, while a running process keeps the old inode.
    core::writeFileAtomically(temporary, program);
    // An ASSERT here returns only from install; the calling test records the failure and goes on.
    ASSERT_TRUE(
        QFile::setPermissions(temporary, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    ASSERT_EQ(
        ::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()), 0);
}

// The development road for real: the application's build tree and data folder in a temporary
// folder, the service a copy of a program that idles until it is ended, and beside it another
// copy with the same file name that must never be touched.
class DevelopmentRoad : public ::testing::Test
{
protected:
    void SetUp() override
    {
        install(m_executable);
        install(m_folder.filePath(QStringLiteral("elsewhere/tavolen-runtime-service")));
        // The decoy has the same file name but runs from elsewhere/, so
        // processesRunning(m_executable) never counts it and any signal sent to it shows up in
        // isAlive.
        m_decoy.start(m_folder.filePath(QStringLiteral("elsewhere/tavolen-runtime-service")), {});
        ASSERT_TRUE(m_decoy.waitForStarted());
    }

    void TearDown() override
    {
        // Whatever job the test left is booted out before the decoy is killed. The final check
        // then fails if job control left a service process running.
        const auto ended = testing::runSync(m_jobControl->bootout(target()));
        EXPECT_EQ(ended.status, 0) << ended.message.toStdString();
        m_decoy.kill();
        m_decoy.waitForFinished();
        EXPECT_TRUE(processesRunning(m_executable).isEmpty());
    }

    [[nodiscard]] QString target() const
    {
        return TavolenRuntimeServiceDevelopmentRegistration::target(::getuid());
    }
    [[nodiscard]] QString developmentFolder() const
    {
        return TavolenRuntimeServiceDevelopmentRegistration::developmentFolder(m_supportFolder);
    }

    testing::TemporaryFolder m_folder;
    // Derived from m_folder, which is declared above and so is built first.
    const QString m_executable
        = m_folder.filePath(QStringLiteral("build/bin/tavolen-runtime-service"));
    const QString m_supportFolder = m_folder.filePath(QStringLiteral("data"));
    // Built during construction from developmentFolder(), which reads m_supportFolder, so this
    // member has to stay declared after it.
    std::shared_ptr<DetachedProcessJobControl> m_jobControl
        = std::make_shared<DetachedProcessJobControl>(
            std::make_shared<core::CommandRunner>(),
            DetachedProcessJobControl::Settings{developmentFolder(),
                                                ::getuid(),
                                                testing::generousDeadline,
                                                std::chrono::milliseconds(10)});
    QProcess m_decoy;
};

TEST_F(DevelopmentRoad, StartsTheServiceOnceAndRestartsItAfterARebuild)
{
    m_folder.write(QStringLiteral("build/bin/tavolen"), "the application");
    auto agent = std::make_shared<testing::FakeServiceAgent>();
    // With the agent reporting NotFound, the test expects registerIfNeeded to start the service
    // through the development registration given below.
    agent->agentStatus = servicelink::ServiceAgentStatus::NotFound;
    auto development = std::make_shared<TavolenRuntimeServiceDevelopmentRegistration>(
        TavolenRuntimeServiceDevelopmentRegistration::Collaborators{
            m_executable,
            m_supportFolder,
            ::getuid(),
            std::make_shared<servicelink::StatFileAttributeReader>(),
            m_jobControl});
    servicelink::TavolenRuntimeServiceRegistration registration(
        {agent,
         std::make_shared<BuildTreeOrigin>(m_folder.filePath(QStringLiteral("build/bin/tavolen")),
                                           m_folder.filePath(QStringLiteral("build"))),
         development});

    testing::runSync(registration.registerIfNeeded());
    const QList<qint64> first = processesRunning(m_executable);
    // The first registration must leave exactly one process running the executable, and print
    // succeeding shows that job control knows the job.
    ASSERT_EQ(first.size(), 1);
    EXPECT_EQ(testing::runSync(m_jobControl->print(target())).status, 0);
    // The fingerprint starts with the executable path and a colon; the rest of it must change when
    // the file is rebuilt.
    const QByteArray fingerprint
        = core::readFile(developmentFolder() + QStringLiteral("/helper-fingerprint"));
    EXPECT_TRUE(fingerprint.startsWith(m_executable.toUtf8() + ':')) << fingerprint.constData();

    testing::runSync(registration.registerIfNeeded());
    // A second call with the file unchanged must keep the same process rather than start another
    // one.
    EXPECT_EQ(processesRunning(m_executable), first) << "the same executable is not started again";

    // The padding changes the size and the rename makes a new file, as a rebuild does. The
    // registration must then end the old process and start one on the new file.
    install(m_executable, "rebuilt");
    testing::runSync(registration.registerIfNeeded());
    const QList<qint64> second = processesRunning(m_executable);
    ASSERT_EQ(second.size(), 1);
    EXPECT_NE(second, first);
    EXPECT_FALSE(isAlive(first.first()));
    // The new process runs the current file, so its exe link has no " (deleted)" suffix.
    EXPECT_EQ(QFile::symLinkTarget(processEntry(second.first(), "exe")), m_executable);
    EXPECT_NE(core::readFile(developmentFolder() + QStringLiteral("/helper-fingerprint")),
              fingerprint);
    EXPECT_TRUE(isAlive(m_decoy.processId())) << "a program of the same name is left alone";
}

TEST_F(DevelopmentRoad, ARecordOfAnotherProcessIsNeverActedOn)
{
    // A record naming the service's executable but a process that runs another file, as after
    // the service ended and its id went to another program.
    const QList<QByteArray> decoyStat = statFields(m_decoy.processId());
    // Field 19 after the command name is the start time, so at least 20 fields are needed.
    ASSERT_GT(decoyStat.size(), 19);
    // The decoy's real pid and start time are paired with the service's path, so the pid and start
    // time match a live process but the program does not.
    const QByteArray record
        = core::writeJson(core::JsonObjectBuilder()
                              .add(QStringLiteral("pid"), qint64(m_decoy.processId()))
                              .add(QStringLiteral("startTime"), decoyStat[19].toULongLong())
                              .add(QStringLiteral("program"), m_executable)
                              .build(),
                          core::JsonStyle::StoredFile);
    // The record goes under the service label with a .process suffix in the development folder.
    core::writeFileAtomically(developmentFolder() + QLatin1Char('/')
                                  + QLatin1String(protocol::runtimeServiceLabel)
                                  + QStringLiteral(".process"),
                              record);

    // print must fail because the recorded process runs another file.
    EXPECT_NE(testing::runSync(m_jobControl->print(target())).status, 0);
    // bootout still reports success, but it must not signal the decoy.
    EXPECT_EQ(testing::runSync(m_jobControl->bootout(target())).status, 0);
    EXPECT_TRUE(isAlive(m_decoy.processId()));
}

TEST_F(DevelopmentRoad, AJobThatCannotStartFailsWithTheReason)
{
    // The job's program is a path in the temporary folder that is never created.
    const QString jobFile = m_folder.write(
        QStringLiteral("job.json"),
        servicelink::RuntimeServiceDevelopmentJob{QLatin1String(protocol::runtimeServiceLabel),
                                                  {m_folder.filePath(QStringLiteral("missing"))}}
            .encode());
    // Bootstrap into this user's development domain must fail, and its message must name the
    // missing path.
    const servicelink::JobControlResult started = testing::runSync(m_jobControl->bootstrap(
        TavolenRuntimeServiceDevelopmentRegistration::domain(::getuid()), jobFile));
    EXPECT_NE(started.status, 0);
    EXPECT_TRUE(started.message.contains(QStringLiteral("missing")))
        << started.message.toStdString();
    // The failed start must leave no job behind that print could find.
    EXPECT_NE(testing::runSync(m_jobControl->print(target())).status, 0);

    const servicelink::JobControlResult otherDomain
        = testing::runSync(m_jobControl->bootstrap(QStringLiteral("user/0x"), jobFile));
    EXPECT_NE(otherDomain.status, 0);
}

} // namespace

} // namespace tavolen::platform
