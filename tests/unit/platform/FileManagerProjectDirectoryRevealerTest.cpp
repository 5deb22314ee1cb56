#include "platform/linux/FileManagerProjectDirectoryRevealer.h"

#include "support/CaseName.h"
#include "support/FakeCommandRunner.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>

#include <gtest/gtest.h>

#include <memory>

namespace tavolen::platform {

namespace {

using namespace std::chrono_literals;

// A message bus of the test's own, ended with the test.
class PrivateBus
{
public:
    PrivateBus()
    {
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--session"),
                        QStringLiteral("--nofork"),
                        QStringLiteral("--nopidfile"),
                        QStringLiteral("--print-address=1")});
        EXPECT_TRUE(m_daemon.waitForStarted());
        while (!m_daemon.canReadLine() && m_daemon.waitForReadyRead(5000)) {
        }
        m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        EXPECT_FALSE(m_address.isEmpty()) << "dbus-daemon printed no address";
    }
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;
    ~PrivateBus()
    {
        m_daemon.terminate();
        m_daemon.waitForFinished();
    }

    [[nodiscard]] const QString &address() const { return m_address; }

private:
    QProcess m_daemon;
    QString m_address;
};

// The file manager's bus object: records what it was asked to show.
class FakeFileManager : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    QList<QStringList> shown;

public slots:
    void ShowItems(const QStringList &uris, const QString &startupId)
    {
        Q_UNUSED(startupId);
        shown.append(uris);
    }
};

class FileManagerRevealer : public ::testing::Test
{
protected:
    // Puts the file manager on the bus under its well-known name.
    void serveFileManager()
    {
        QDBusConnection connection
            = QDBusConnection::connectToBus(m_bus.address(), QStringLiteral("file-manager"));
        ASSERT_TRUE(connection.isConnected());
        ASSERT_TRUE(connection.registerObject(QStringLiteral("/org/freedesktop/FileManager1"),
                                              &m_fileManager,
                                              QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(connection.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    }

    void TearDown() override
    {
        QDBusConnection::disconnectFromBus(QStringLiteral("file-manager"));
    }

    [[nodiscard]] FileManagerProjectDirectoryRevealer revealer()
    {
        FileManagerProjectDirectoryRevealer::Settings settings;
        settings.busAddress = m_bus.address();
        settings.callTimeout = 2s;
        return FileManagerProjectDirectoryRevealer(m_runner, m_access, settings);
    }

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

    EXPECT_TRUE(testing::runSync(revealer().reveal(QUrl::fromLocalFile(folder)), 5s));
    ASSERT_EQ(m_fileManager.shown.size(), 1);
    EXPECT_EQ(m_fileManager.shown.first(),
              QStringList{QUrl::fromLocalFile(folder).toString(QUrl::FullyEncoded)});
    EXPECT_TRUE(m_runner->calls.isEmpty());
}

TEST_F(FileManagerRevealer, OpensTheFolderWhenNoFileManagerAnswers)
{
    const QString folder = m_folder.filePath(QStringLiteral("site"));
    QDir().mkpath(folder);

    EXPECT_TRUE(testing::runSync(revealer().reveal(QUrl::fromLocalFile(folder)), 5s));
    ASSERT_EQ(m_runner->calls.size(), 1);
    EXPECT_EQ(m_runner->calls.first().executablePath, QStringLiteral("xdg-open"));
    EXPECT_EQ(m_runner->calls.first().arguments, QStringList{folder});
    EXPECT_TRUE(m_runner->calls.first().options.deadline.has_value());

    m_runner->answer(QStringLiteral("xdg-open"), 4, QStringLiteral("no application"));
    EXPECT_FALSE(testing::runSync(revealer().reveal(QUrl::fromLocalFile(folder)), 5s));
}

struct NotAFolderCase
{
    std::string name;
    QString entry; // below the test's folder
    bool isFile;
};

class RevealNotAFolder : public FileManagerRevealer,
                         public ::testing::WithParamInterface<NotAFolderCase>
{};

TEST_P(RevealNotAFolder, ShowsNothing)
{
    serveFileManager();
    if (GetParam().isFile) {
        m_folder.write(GetParam().entry, "text");
    }
    EXPECT_FALSE(testing::runSync(
        revealer().reveal(QUrl::fromLocalFile(m_folder.filePath(GetParam().entry))), 5s));
    EXPECT_TRUE(m_fileManager.shown.isEmpty());
    EXPECT_TRUE(m_runner->calls.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Revealer,
                         RevealNotAFolder,
                         ::testing::Values(NotAFolderCase{"Missing", QStringLiteral("gone"), false},
                                           NotAFolderCase{"File", QStringLiteral("index.php"), true}),
                         testing::CaseName());

} // namespace

} // namespace tavolen::platform

#include "FileManagerProjectDirectoryRevealerTest.moc"
