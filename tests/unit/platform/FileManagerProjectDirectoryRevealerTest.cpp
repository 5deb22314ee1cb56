/*
 * Tests the revealer that shows a project folder. With a file-manager service on a private message
 * bus started for each test, the revealer must send one ShowItems call carrying the folder's
 * encoded file URL and run no command. With no such service, it falls back to an xdg-open script
 * placed alone in PATH and run through the real command runner, and the test checks both the
 * outcome and what the script recorded. Each fixture owns the bus, the object that records calls,
 * a temporary folder and a fake runner. serveFileManager must run before reveal for the bus route
 * to exist. Paths that are not folders must give Missing and call nothing.
 */
#include "platform/linux/FileManagerProjectDirectoryRevealer.h"

#include "core/CommandRunner.h"

#include "support/CaseName.h"
#include "support/FakeCommandRunner.h"
#include "support/HostProbes.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/ScopedVariable.h"
#include "support/TemporaryFolder.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <ostream>

namespace tavolen::platform {

namespace {

using namespace std::chrono_literals;

// A message bus of the test's own, ended with the test.
class PrivateBus
{
public:
    PrivateBus()
    {
        // --print-address=1 makes the daemon write its address to file descriptor 1, which the
        // constructor reads back. --nofork keeps the daemon as this QProcess's own child, so the
        // destructor's terminate reaches it.
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--session"),
                        QStringLiteral("--nofork"),
                        QStringLiteral("--nopidfile"),
                        QStringLiteral("--print-address=1")});
        EXPECT_TRUE(m_daemon.waitForStarted());
        // Loops until a whole line is buffered, because the address may arrive over several reads.
        // It stops after a 60 s wait with no new data; the address then stays empty and the
        // expectation below fails.
        while (!m_daemon.canReadLine() && m_daemon.waitForReadyRead(60000)) {
        }
        m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        EXPECT_FALSE(m_address.isEmpty()) << "dbus-daemon printed no address";
    }
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;
    ~PrivateBus()
    {
        // waitForFinished blocks until the daemon has exited, so one test's bus is gone before the
        // next test starts its own.
        m_daemon.terminate();
        m_daemon.waitForFinished();
    }

    [[nodiscard]] const QString &address() const { return m_address; }

private:
    QProcess m_daemon;
    QString m_address;
};

// The file manager on the bus: records the items each ShowItems call asks it to show.
class FakeFileManager final : public QDBusVirtualObject
{
public:
    QList<QStringList> shown;

    // Returns no introspection data: callers only invoke ShowItems and never ask the object to
    // describe itself.
    [[nodiscard]] QString introspect(const QString &) const override { return {}; }

    // Accepts only FileManager1.ShowItems calls that carry at least one argument; returning false
    // for anything else leaves the call unhandled. The first argument is the list of URIs to show.
    // The empty reply lets the caller's call complete as a success.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        if (message.interface() != QLatin1String("org.freedesktop.FileManager1")
            || message.member() != QLatin1String("ShowItems") || message.arguments().isEmpty()) {
            return false;
        }
        shown.append(message.arguments().first().toStringList());
        return connection.send(message.createReply());
    }
};

class FileManagerRevealer : public ::testing::Test
{
protected:
    // Puts the file manager on the bus under its well-known name.
    void serveFileManager()
    {
        // Uses the connection name "file-manager" so TearDown can close exactly this connection.
        // Qt returns an existing connection of the same name, so without TearDown a later test
        // could get one tied to an ended daemon.
        QDBusConnection connection
            = QDBusConnection::connectToBus(m_bus.address(), QStringLiteral("file-manager"));
        ASSERT_TRUE(connection.isConnected());
        ASSERT_TRUE(connection.registerVirtualObject(
            QStringLiteral("/org/freedesktop/FileManager1"), &m_fileManager));
        ASSERT_TRUE(connection.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    }

    void TearDown() override { QDBusConnection::disconnectFromBus(QStringLiteral("file-manager")); }

    // The revealer uses the fake runner, so any fallback to a command shows up in m_runner->calls.
    // The 60 s call timeout only bounds the bus call.
    [[nodiscard]] FileManagerProjectDirectoryRevealer revealer()
    {
        FileManagerProjectDirectoryRevealer::Settings settings;
        settings.busAddress = m_bus.address();
        settings.callTimeout = 60s;
        return FileManagerProjectDirectoryRevealer(m_runner, m_access, settings);
    }

    // Declared first, so it is destroyed last, after the service object and connection users are
    // gone.
    PrivateBus m_bus;
    FakeFileManager m_fileManager;
    testing::TemporaryFolder m_folder;
    std::shared_ptr<testing::FakeCommandRunner> m_runner
        = std::make_shared<testing::FakeCommandRunner>();
    std::shared_ptr<app::PathTokenProjectDirectoryAccess> m_access
        = std::make_shared<app::PathTokenProjectDirectoryAccess>();
};

TEST_F(FileManagerRevealer, AsksTheFileManagerToShowTheFolder)
{
    serveFileManager();
    const QString folder = m_folder.filePath(QStringLiteral("My Site"));
    QDir().mkpath(folder);

    // "My Site" must reach the file manager fully encoded, as a file URL with "My%20Site", and
    // alone in the list. The empty runner call list shows the bus route was enough.
    EXPECT_EQ(testing::runSync(revealer().reveal(QUrl::fromLocalFile(folder)), 60s),
              app::ProjectDirectoryRevealOutcome::Shown);
    ASSERT_EQ(m_fileManager.shown.size(), 1);
    EXPECT_EQ(m_fileManager.shown.first(),
              QStringList{QUrl::fromLocalFile(folder).toString(QUrl::FullyEncoded)});
    EXPECT_TRUE(m_runner->calls.isEmpty());
}

struct OpenerCase
{
    std::string name;
    // What the stand-in opener does once it recorded the folder and its process; absent: no
    // opener in PATH.
    std::optional<QString> then;
    // Passed to the revealer as openerGrace. pastTheWait makes the outcome depend on how the
    // opener exits. The 500 ms of the foreground case lets the reveal finish while the opener
    // still runs.
    std::chrono::milliseconds grace;
    app::ProjectDirectoryRevealOutcome outcome;
    // It stays in the foreground, as a browser does with the window it opened: it must be left
    // running past the reveal and the revealer.
    bool staysRunning = false;

    friend void PrintTo(const OpenerCase &c, std::ostream *out) { *out << c.name; }
};

// Longer than the test waits for the reveal: one that ends saw the opener end.
constexpr std::chrono::milliseconds pastTheWait = 10min;

class RevealThroughTheOpener
    : public FileManagerRevealer
    , public ::testing::WithParamInterface<OpenerCase>
{};

// No file manager is on the bus: the folder goes to the opener of that name found in PATH, run
// by the real runner.
TEST_P(RevealThroughTheOpener, SaysWhetherTheFolderWasOpened)
{
    // Holds the script, the file the script writes its argument into, and the file holding its
    // process ID.
    const testing::TemporaryFolder programs;
    const QString record = programs.filePath(QStringLiteral("opened"));
    const QString idFile = programs.filePath(QStringLiteral("id"));
    if (GetParam().then) {
        // The script writes its first argument to record and its shell PID ($$) to idFile, then
        // runs the case's command. With exec, sleep keeps that same PID, so idFile names the
        // long-lived process.
        const QString opener = programs.write(
            QStringLiteral("xdg-open"),
            QStringLiteral("#!/bin/sh\nprintf '%s' \"$1\" > '%1'\necho $$ > '%2'\n%3\n")
                .arg(record, idFile, *GetParam().then)
                .toUtf8());
        // Owner read and execute only: enough for the runner to find the script in PATH and start
        // it.
        ASSERT_TRUE(QFile::setPermissions(opener, QFile::ReadOwner | QFile::ExeOwner));
    }
    // PATH holds only this folder, so no installed opener can be found; in the NoOpener case the
    // lookup fails outright.
    const testing::ScopedVariable path("PATH", programs.path().toUtf8());
    const QString folder = m_folder.filePath(QStringLiteral("My Site"));
    QDir().mkpath(folder);

    FileManagerProjectDirectoryRevealer::Settings settings;
    settings.busAddress = m_bus.address();
    settings.callTimeout = 60s;
    settings.openerGrace = GetParam().grace;
    // Allocated on the heap so it can be destroyed right after the reveal; the foreground case
    // then checks that the opener outlives the revealer.
    auto revealer = std::make_unique<FileManagerProjectDirectoryRevealer>(
        std::make_shared<core::CommandRunner>(), m_access, settings);

    EXPECT_EQ(testing::runSync(revealer->reveal(QUrl::fromLocalFile(folder)), 60s),
              GetParam().outcome);
    // No file manager was served in this test, so only the opener could have acted.
    revealer.reset();
    if (!GetParam().then) {
        EXPECT_FALSE(QFileInfo::exists(record));
        return;
    }
    // The opener's process, once it wrote it: one left running may not have yet.
    qint64 opener = 0;
    // Re-reads idFile until it holds a positive PID. A value of 0 means the file is not written
    // yet or cannot be read.
    ASSERT_TRUE(testing::pollUntil([&idFile, &opener] {
        QFile written(idFile);
        opener = written.open(QIODevice::ReadOnly) ? written.readAll().trimmed().toLongLong() : 0;
        return opener > 0;
    }));
    QFile opened(record);
    ASSERT_TRUE(opened.open(QIODevice::ReadOnly));
    // The opener receives the plain local path, not a URL.
    EXPECT_EQ(QString::fromUtf8(opened.readAll()), folder);
    if (GetParam().staysRunning) {
        // The sleep must still run after the revealer is gone; it is then killed so it does not
        // outlive the test.
        EXPECT_FALSE(testing::processGone(opener)) << "the opener was ended";
        ::kill(static_cast<pid_t>(opener), SIGKILL);
    }
}

// Exit 0 gives Shown; exit 4 gives NotOpened; no opener gives NotOpened and no record file. The
// foreground case expects Shown while its 600 s sleep is still running.
INSTANTIATE_TEST_SUITE_P(
    Revealer,
    RevealThroughTheOpener,
    ::testing::Values(OpenerCase{"Opened",
                                 QStringLiteral("exit 0"),
                                 pastTheWait,
                                 app::ProjectDirectoryRevealOutcome::Shown},
                      OpenerCase{"OpenerStaysInTheForeground",
                                 QStringLiteral("exec /bin/sleep 600"),
                                 500ms,
                                 app::ProjectDirectoryRevealOutcome::Shown,
                                 true},
                      OpenerCase{"OpenerFailed",
                                 QStringLiteral("exit 4"),
                                 pastTheWait,
                                 app::ProjectDirectoryRevealOutcome::NotOpened},
                      OpenerCase{"NoOpener",
                                 std::nullopt,
                                 pastTheWait,
                                 app::ProjectDirectoryRevealOutcome::NotOpened}),
    testing::CaseName());

struct NotAFolderCase
{
    std::string name;
    QString entry; // below the test's folder
    bool isFile;
};

class RevealNotAFolder
    : public FileManagerRevealer
    , public ::testing::WithParamInterface<NotAFolderCase>
{};

TEST_P(RevealNotAFolder, ShowsNothing)
{
    serveFileManager();
    // A file makes the path exist without being a folder; the Missing case creates nothing at
    // "gone".
    if (GetParam().isFile) {
        m_folder.write(GetParam().entry, "text");
    }
    // Both cases expect Missing, with neither the bus nor the runner used.
    EXPECT_EQ(testing::runSync(
                  revealer().reveal(QUrl::fromLocalFile(m_folder.filePath(GetParam().entry))), 60s),
              app::ProjectDirectoryRevealOutcome::Missing);
    EXPECT_TRUE(m_fileManager.shown.isEmpty());
    EXPECT_TRUE(m_runner->calls.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Revealer,
                         RevealNotAFolder,
                         ::testing::Values(NotAFolderCase{"Missing", QStringLiteral("gone"), false},
                                           NotAFolderCase{
                                               "File", QStringLiteral("index.php"), true}),
                         testing::CaseName());

} // namespace

} // namespace tavolen::platform
