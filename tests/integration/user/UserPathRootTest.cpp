// What a user does, end to end: the projects page over the application's composition on a
// virtual desktop, driven through its widgets, with the real service program running the
// project's containers from the test images, the real hosts helper on /etc/hosts and certutil on
// a temporary home, all inside a network and a mount namespace of the test's own; a stand-in
// desktop opener shows the project's folder in a window, and Chromium opens the site. Each step
// leaves a screenshot in the test's output folder.
#include "app/AppConstants.h"
#include "app/AppSettings.h"
#include "app/ApplicationLogger.h"
#include "app/EnvironmentPreparationActivity.h"
#include "app/InterfaceLanguage.h"
#include "app/LocalEnvironmentPreparationService.h"
#include "app/ProjectWorkspaceGenerator.h"
#include "composition/ApplicationComposition.h"
#include "composition/ShellComposition.h"
#include "core/EnvironmentDefinitionCatalog.h"
#include "ui/AlertBox.h"
#include "ui/MainWindow.h"
#include "ui/ProjectRowView.h"
#include "ui/ProjectsView.h"
#include "ui/TavolenApp.h"

#include "ClientWindows.h"
#include "WindowsOnScreen.h"
#include "support/HeadlessBrowser.h"
#include "support/Polling.h"
#include "support/PrintTo.h"
#include "support/ProcessTable.h"
#include "support/RunSync.h"
#include "support/RuntimeTestbed.h"
#include "support/ScopedVariable.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScopeGuard>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <unistd.h>

namespace tavolen::testing {
// Empty when the virtual desktop is available; otherwise it holds the reason SetUp skips with.
extern QString desktopUnavailable;
} // namespace tavolen::testing

namespace tavolen::composition {
namespace {

// File system calls of this thread made with the user's identity, as the application makes them.
class ActingAsUser
{
public:
    // Only file system permission checks of the calling thread change, so other threads keep root.
    // The user's id is used as the group id too, and the destructor restores the two in the
    // reverse order.
    explicit ActingAsUser(uid_t user)
    {
        ::setfsgid(user);
        ::setfsuid(user);
    }
    ~ActingAsUser()
    {
        ::setfsuid(0);
        ::setfsgid(0);
    }
    // Neither copyable nor movable, so root is restored exactly once, when the one instance ends.
    ActingAsUser(const ActingAsUser &) = delete;
    ActingAsUser &operator=(const ActingAsUser &) = delete;
    ActingAsUser(ActingAsUser &&) = delete;
    ActingAsUser &operator=(ActingAsUser &&) = delete;
};

using namespace std::chrono_literals;
using testing::RuntimeTestbed;

// Five minutes to get a project running; two minutes for stop, removal and each browser run.
constexpr int startMilliseconds = 300000;
constexpr int stepMilliseconds = 120000;
// What the test waits for at most for a window, a sheet, a row or the service's socket: ended
// as soon as it is there.
constexpr int waitMilliseconds = int(testing::generousDeadline.count());

// The test runs the service itself, so the application registers nothing.
class RunningService final : public servicelink::TavolenRuntimeServiceRegistering
{
public:
    // Finishes at once: startService runs the service, and the application must not register one
    // of its own.
    QCoro::Task<void> registerIfNeeded() override { co_return; }
};

// Runs a program to its end; its exit code, -1 when it did not finish.
int runProgram(const QString &program,
               const QStringList &arguments,
               QByteArray *output = nullptr,
               const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
               int milliseconds = 60000)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    // On a timeout the process is killed and reaped, so no child outlives the call. A crash also
    // yields -1, while a nonzero exit code is returned as it is.
    if (!process.waitForFinished(milliseconds)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    if (output) {
        *output = process.readAllStandardOutput();
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // A missing or unreadable file reads as empty, which the id parse in the opener's guard treats
    // as no window.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The visible top-level dialog with this object name.
template<typename Widget>
Widget *openSheet(const QString &name)
{
    // The first match in topLevelWidgets order wins, and hidden dialogs with the same name are
    // passed over.
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        auto *sheet = qobject_cast<Widget *>(widget);
        if (sheet && widget->objectName() == name && widget->isVisible()) {
            return sheet;
        }
    }
    return nullptr;
}

template<typename Widget>
Widget *waitForSheet(const QString &name)
{
    Widget *sheet = nullptr;
    (void)QTest::qWaitFor([&] { return (sheet = openSheet<Widget>(name)) != nullptr; },
                          waitMilliseconds);
    return sheet;
}

class UserPathRootTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!testing::desktopUnavailable.isEmpty()) {
            GTEST_SKIP() << "no virtual desktop: " << testing::desktopUnavailable.toStdString();
        }
        if (const std::optional<QString> reason = RuntimeTestbed::unavailableReason()) {
            GTEST_SKIP() << reason->toStdString();
        }
        for (const char *program : {"/usr/bin/certutil", "/usr/bin/chromium", "/usr/bin/php"}) {
            if (!QFileInfo(QString::fromLatin1(program)).isExecutable()) {
                GTEST_SKIP() << program << " is missing";
            }
        }
        ASSERT_TRUE(m_folder.isValid());
        QDir().mkpath(screenshots());
        // The testbed is set up before the mount namespace is entered.
        m_testbed.emplace(testing::TestImages::PhpPages::Interpreted);
        // The namespace is entered before the service starts, so the service, and the hosts helper
        // it launches, see the overlaid /etc.
        enterMountNamespace();
        // An address on the namespace's own network, for the LAN sheet.
        for (const QString &command : {QStringLiteral("link add lan0 type veth peer name lan1"),
                                       QStringLiteral("addr add 192.168.77.2/24 dev lan0"),
                                       QStringLiteral("link set lan1 up"),
                                       QStringLiteral("link set lan0 up")}) {
            // Arguments are split on single spaces. One end of a veth pair gets the address and
            // both ends are brought up, which gives the LAN sheet an address on a network.
            ASSERT_EQ(runProgram(QStringLiteral("ip"), command.split(u' ')), 0)
                << command.toStdString();
        }
        // Read after /etc is overlaid. Removing the project must bring the file back to exactly
        // these bytes.
        m_originalHosts = readFile(QStringLiteral("/etc/hosts"));
        startService();

        ApplicationSettings settings;
        settings.runtimePaths = m_testbed->paths();
        settings.applicationSupportFolder = m_folder.filePath(QStringLiteral("data"));
        settings.serviceSocket = socketPath();
        settings.serviceRegistration = std::make_shared<RunningService>();
        // The application's user owns the runtime directory, as on a desktop.
        settings.userID = m_testbed->userId();
        settings.runsAsRoot = true;
        settings.projectsFile
            = QUrl::fromLocalFile(m_folder.filePath(QStringLiteral("data/projects.json")));
        settings.environmentDefinitionsFile = QUrl::fromLocalFile(
            m_folder.filePath(QStringLiteral("data/environment-definitions.json")));
        settings.hostsFileMapping.helperProgram = QStringLiteral(TAVOLEN_HOSTS_HELPER);
        settings.hostsFileMapping.hostsFile = QStringLiteral("/etc/hosts");
        settings.hostsFileMapping.runsAsRoot = true;
        settings.certificateTrust.homeDirectory = home();
        settings.certificateTrust.certificateWait = 120s;
        // No socket is behind this bus address, so no file manager answers and revealing a folder
        // has to use the opener found in PATH.
        settings.directoryRevealer.busAddress = QStringLiteral("unix:path=/nonexistent");
        settings.refreshInterval = 2s;
        m_logger = std::make_shared<app::ApplicationLogger>(
            app::AppConstants::bundleIdentifier(),
            5000,
            QUrl::fromLocalFile(m_folder.filePath(QStringLiteral("data/log.json"))));
        m_composition.emplace(std::move(settings), m_logger);

        // The built-in environment is ready made on this machine, as the environments page
        // leaves it: prepared once through the service.
        const QString preparationFolder
            = m_testbed->scratchFolder() + QStringLiteral("/preparation");
        QDir().mkpath(preparationFolder);
        ASSERT_EQ(::chown(QFile::encodeName(preparationFolder).constData(),
                          m_testbed->userId(),
                          m_testbed->userId()),
                  0);
        // The last candidate with the testbed's id wins; the ASSERT fails if the built-in catalog
        // has none.
        std::optional<core::EnvironmentDefinition> definition;
        const core::BuiltInEnvironmentDefinitionCatalog catalog;
        for (const core::EnvironmentDefinition &candidate : catalog.definitions()) {
            if (candidate.id == QLatin1String(RuntimeTestbed::environmentID)) {
                definition = candidate;
            }
        }
        ASSERT_TRUE(definition.has_value());
        app::LocalEnvironmentPreparationService preparation(
            makeForwardingRuntime(m_composition->settings()),
            app::ProjectWorkspaceGenerator(),
            app::EnvironmentPreparationActivity::shared(),
            preparationFolder);
        {
            // Its throw-away project folder is made by the application, which runs as the user.
            ASSERT_EQ(::chmod(QFile::encodeName(m_folder.path()).constData(), 0755), 0);
            // The scope ends before the shell is built, so everything after it runs with root's
            // file rights again.
            const ActingAsUser asUser(m_testbed->userId());
            testing::runSync(preparation.prepare(*definition), 300s);
        }

        // The shell as the program builds it, with its stored settings in the test's folder.
        m_settings.emplace(std::make_unique<QSettings>(
            m_folder.filePath(QStringLiteral("data/settings.ini")), QSettings::IniFormat));
        // Fixes the interface language, so the qtTrId texts compared below are the ones the
        // widgets show.
        m_settings->setLanguageRawValue(QStringLiteral("english"));
        const ui::ShellServices services = makeShellServices(*m_composition, *m_settings);
        m_shell.emplace(services);
        m_shell->start();
        // Waits for a first main window that already holds its ProjectsView.
        ASSERT_TRUE(QTest::qWaitFor(
            [this] {
                return !m_shell->mainWindows().isEmpty()
                       && m_shell->mainWindows().first()->findChild<ui::ProjectsView *>();
            },
            waitMilliseconds));
        m_window = m_shell->mainWindows().first();
        // A fixed size, so the screenshots of each run have the same layout.
        m_window->resize(1000, 620);
        m_page = m_window->findChild<ui::ProjectsView *>();
    }

    void TearDown() override
    {
        // The raw widget pointers are cleared before the shell that owns the windows goes.
        m_page = nullptr;
        m_window = nullptr;
        m_shell.reset();
        // m_projectID is cleared only at the end of a passing test, so this cleanup runs only
        // after a failure part way through.
        if (m_composition && !m_projectID.isNull()) {
            // After a failure part way: what still runs or is kept of the project goes.
            for (const core::Project &project : m_composition->projectsViewModel().projects()) {
                const std::shared_ptr<runtime::DevelopmentRuntime> runtime
                    = makeForwardingRuntime(m_composition->settings());
                try {
                    testing::runSync(runtime->stop(project), 120s);
                    testing::runSync(runtime->removeResources(project), 120s);
                } catch (const std::exception &error) {
                    ADD_FAILURE() << "tear down: " << error.what();
                }
            }
        }
        // The composition goes before the service, so nothing talks to the socket while the
        // service ends.
        m_composition.reset();
        if (m_service.state() != QProcess::NotRunning) {
            // SIGTERM first, with 30 s to end, then a kill that is waited for.
            m_service.terminate();
            if (!m_service.waitForFinished(30000)) {
                m_service.kill();
                m_service.waitForFinished();
            }
        }
        if (m_testbed) {
            // Mounts under the state directory go before the /etc overlay is undone.
            testing::unmountBelow(m_testbed->stateDirectory());
        }
        leaveMountNamespace();
        m_testbed.reset();
    }

    // A private mount namespace for this thread and the programs it starts, with /etc overlaid
    // by a layer in memory: the hosts helper replaces /etc/hosts by renaming, which a file
    // mounted over it would refuse.
    void enterMountNamespace()
    {
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        // Every mount is made private, recursively, so the mounts below do not propagate to the
        // namespace the test came from.
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        const QByteArray layer = QFile::encodeName(m_folder.filePath(QStringLiteral("etc-layer")));
        QDir().mkpath(QString::fromLocal8Bit(layer));
        // Overlayfs needs its upper and work directories on one file system; a tmpfs holds both.
        ASSERT_EQ(::mount("tmpfs", layer.constData(), "tmpfs", 0, "mode=0755"), 0);
        QDir().mkpath(QString::fromLocal8Bit(layer + "/upper"));
        QDir().mkpath(QString::fromLocal8Bit(layer + "/work"));
        // For example:
        // lowerdir=/etc,upperdir=<folder>/etc-layer/upper,workdir=<folder>/etc-layer/work.
        const QByteArray options
            = "lowerdir=/etc,upperdir=" + layer + "/upper,workdir=" + layer + "/work";
        ASSERT_EQ(::mount("overlay", "/etc", "overlay", 0, options.constData()), 0)
            << std::strerror(errno);
        // Set only after every mount has succeeded, so leaveMountNamespace undoes only a complete
        // overlay.
        m_etcOverlaid = true;
    }

    // Threads started since share this thread's file system attributes, so it cannot go back to
    // its earlier namespace; what the test mounted goes instead, and the rest dies with the
    // process.
    void leaveMountNamespace()
    {
        if (!m_etcOverlaid) {
            return;
        }
        // /etc comes first because the overlay sits on the layer's tmpfs. MNT_DETACH lets each go
        // even while files are still open.
        EXPECT_EQ(::umount2("/etc", MNT_DETACH), 0) << std::strerror(errno);
        EXPECT_EQ(
            ::umount2(QFile::encodeName(m_folder.filePath(QStringLiteral("etc-layer"))).constData(),
                      MNT_DETACH),
            0)
            << std::strerror(errno);
        m_etcOverlaid = false;
    }

    void startService()
    {
        QDir().mkpath(QFileInfo(socketPath()).absolutePath());
        m_service.setProgram(QStringLiteral(TAVOLEN_SERVICE_PROGRAM));
        m_service.setArguments({QStringLiteral("--user"),
                                QString::number(m_testbed->userId()),
                                QStringLiteral("--socket"),
                                socketPath(),
                                QStringLiteral("--runtime-directory"),
                                m_testbed->paths().root,
                                QStringLiteral("--trusted-file-system-anchor"),
                                m_testbed->trustedFolder(),
                                QStringLiteral("--application-folder"),
                                QCoreApplication::applicationDirPath()});
        // The service's output goes straight into the test's output.
        m_service.setProcessChannelMode(QProcess::ForwardedChannels);
        m_service.start();
        ASSERT_TRUE(m_service.waitForStarted());
        // The socket must be listened on by this service's pid, so a stale socket file from
        // another process does not count.
        ASSERT_TRUE(QTest::qWaitFor(
            [this] { return testing::unixSocketListens(m_service.processId(), socketPath()); },
            waitMilliseconds))
            << "the service did not listen";
    }

    [[nodiscard]] QString socketPath() const
    {
        return m_folder.filePath(QStringLiteral("service/runtime.sock"));
    }
    [[nodiscard]] QString home() const { return m_folder.filePath(QStringLiteral("home")); }
    [[nodiscard]] static QString screenshots() { return QStringLiteral(TAVOLEN_SCREENSHOTS); }

    void screenshot(const char *name) const
    {
        // Waits for the windows to be drawn, then grabs the whole primary screen.
        EXPECT_TRUE(testing::waitForWindowsOnScreen()) << name;
        const QPixmap desktop = QGuiApplication::primaryScreen()->grabWindow(0);
        EXPECT_TRUE(
            desktop.save(screenshots() + u'/' + QLatin1String(name) + QStringLiteral(".png")))
            << name;
    }

    [[nodiscard]] app::ProjectsViewModel &model() const
    {
        return m_composition->projectsViewModel();
    }
    [[nodiscard]] std::optional<core::Project> project() const
    {
        // Empty once the project has been removed or before it exists.
        for (const core::Project &candidate : model().projects()) {
            if (candidate.id == m_projectID) {
                return candidate;
            }
        }
        return std::nullopt;
    }
    [[nodiscard]] bool projectIs(core::ProjectState::Case state) const
    {
        const std::optional<core::Project> current = project();
        return current && current->state.kind() == state;
    }
    [[nodiscard]] std::string described() const
    {
        return model().lifecycleErrorMessage().value_or(QStringLiteral("no error")).toStdString();
    }
    // Null until the page has a row for m_projectID.
    [[nodiscard]] ui::ProjectRowView *row() const { return m_page->row(m_projectID); }
    template<typename Widget>
    [[nodiscard]] Widget *inRow(const char *name) const
    {
        return row() ? row()->findChild<Widget *>(QString::fromLatin1(name)) : nullptr;
    }

    std::optional<RuntimeTestbed> m_testbed;
    // QTemporaryDir removes the folder and everything in it when the fixture ends.
    QTemporaryDir m_folder;
    bool m_etcOverlaid = false;
    QByteArray m_originalHosts;
    QProcess m_service;
    std::optional<ApplicationComposition> m_composition;
    std::shared_ptr<app::ApplicationLogger> m_logger;
    std::optional<app::AppSettings> m_settings;
    std::optional<ui::TavolenApp> m_shell;
    ui::MainWindow *m_window = nullptr;
    ui::ProjectsView *m_page = nullptr;
    // Null whenever no project needs cleaning up in TearDown.
    QUuid m_projectID;
};

TEST_F(UserPathRootTest, CreatesStartsBrowsesSharesStopsAndRemovesAProject)
{
    // 1. A new project in an empty folder, with a built-in environment.
    const QString folder = m_testbed->scratchFolder() + QStringLiteral("/Shop");
    ASSERT_TRUE(QDir().mkpath(folder));
    // The application creates the project's files as the user, so the folder belongs to the user.
    ASSERT_EQ(
        ::chown(QFile::encodeName(folder).constData(), m_testbed->userId(), m_testbed->userId()),
        0);
    auto *newProject = m_page->findChild<QAbstractButton *>(QStringLiteral("new-project"));
    ASSERT_NE(newProject, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return newProject->isVisible() && newProject->isEnabled(); },
                                waitMilliseconds));
    QTest::mouseClick(newProject, Qt::LeftButton);
    auto *create = waitForSheet<QDialog>(QStringLiteral("create-project"));
    ASSERT_NE(create, nullptr);
    auto *name = create->findChild<QLineEdit *>(QStringLiteral("name"));
    QTest::keyClicks(name, QStringLiteral("Shop"));
    auto *domain = create->findChild<QLineEdit *>(QStringLiteral("domain"));
    EXPECT_EQ(domain->text(), QString::fromLatin1(RuntimeTestbed::localDomain));
    QTest::mouseClick(create->findChild<QAbstractButton *>(QStringLiteral("choose-folder")),
                      Qt::LeftButton);
    auto *folderDialog = create->findChild<QFileDialog *>(QStringLiteral("folder-dialog"));
    ASSERT_NE(folderDialog, nullptr);
    folderDialog->setDirectory(QFileInfo(folder).absolutePath());
    folderDialog->selectFile(folder);
    // QFileDialog::accept is protected. Calling it through QDialog reaches the same override,
    // which takes the selected folder.
    static_cast<QDialog *>(folderDialog)->accept();
    auto *environment = create->findChild<QComboBox *>(QStringLiteral("environment"));
    const int builtIn = environment->findData(QString::fromLatin1(RuntimeTestbed::environmentID));
    QStringList offered;
    for (int index = 0; index < environment->count(); ++index) {
        offered.append(environment->itemData(index).toString());
    }
    // On failure, the message lists the environment ids the sheet offered.
    ASSERT_GE(builtIn, 0) << offered.join(u' ').toStdString();
    environment->setCurrentIndex(builtIn);
    screenshot("1-create-project");
    auto *createButton = create->findChild<QAbstractButton *>(QStringLiteral("create"));
    ASSERT_TRUE(createButton->isEnabled());
    QTest::mouseClick(createButton, Qt::LeftButton);
    ASSERT_TRUE(
        QTest::qWaitFor([this] { return model().projects().size() == 1; }, waitMilliseconds));
    m_projectID = model().projects().first().id;
    EXPECT_EQ(project()->directoryURL, QUrl::fromLocalFile(folder));
    // index.php shows that creating the project generated its workspace in the chosen folder.
    EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/index.php")));

    // Its folder, shown without a file manager on the bus: the opener found in PATH opens a
    // window and stays in the foreground with it, as a browser does. Nothing may then say that the
    // folder was not opened, while the project starts and after.
    QStringList lifecycleMessages;
    // Owns the connection, so the lambda stops being called when this object leaves scope at the
    // end of the test.
    QObject listening;
    QObject::connect(&model(),
                     &app::ProjectsViewModel::lifecycleErrorMessageChanged,
                     &listening,
                     [this, &lifecycleMessages] {
                         if (const std::optional<QString> message
                             = model().lifecycleErrorMessage()) {
                             lifecycleMessages.append(*message);
                         }
                     });
    const QString opener = m_folder.filePath(QStringLiteral("opener"));
    const QString openerTitle = QStringLiteral("Folder shown by the opener");
    // The script execs xmessage, so the pid it wrote is the window's process. Any return from the
    // test sends it SIGTERM.
    const auto closeOpener = qScopeGuard([&opener] {
        const qint64 window = readFile(opener + QStringLiteral("/id")).trimmed().toLongLong();
        if (window > 0) {
            ::kill(static_cast<pid_t>(window), SIGTERM);
        }
    });
    QDeadlineTimer quiet;
    {
        ASSERT_TRUE(QDir().mkpath(opener));
        QFile script(opener + QStringLiteral("/xdg-open"));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        // The script records the argument it got and its own pid, then replaces itself with an
        // xmessage window titled openerTitle.
        script.write(
            QStringLiteral("#!/bin/sh\nprintf '%s' \"$1\" > '%1/opened'\necho $$ > '%1/id'\n"
                           "exec xmessage -title '%2' \"$1\"\n")
                .arg(opener, openerTitle)
                .toUtf8());
        script.close();
        ASSERT_TRUE(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // PATH is changed only for this block, which lasts until the opener's window is up.
        const testing::ScopedVariable path("PATH",
                                           QFile::encodeName(opener) + ':' + qgetenv("PATH"));
        ASSERT_TRUE(QTest::qWaitFor([this] { return inRow<QAbstractButton>("reveal") != nullptr; },
                                    waitMilliseconds));
        QTest::mouseClick(inRow<QAbstractButton>("reveal"), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor(
            [&openerTitle] { return !testing::windowsNamed(openerTitle).isEmpty(); },
            waitMilliseconds))
            << "the opener opened no window";
        // The 40 s during which no "not opened" message may appear start when the opener's window
        // appears.
        quiet.setRemainingTime(40s);
    }
    EXPECT_EQ(readFile(opener + QStringLiteral("/opened")), QFile::encodeName(folder));
    screenshot("1-folder-opened");

    ASSERT_TRUE(QTest::qWaitFor([this] { return inRow<QAbstractButton>("start") != nullptr; },
                                waitMilliseconds));
    QTest::mouseClick(inRow<QAbstractButton>("start"), Qt::LeftButton);
    const QString runningText = qtTrId("project.state.running");
    // Both the model state and the row's label must show running.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return projectIs(core::ProjectState::Case::Running)
                   && inRow<QLabel>("state")->text() == runningText;
        },
        startMilliseconds))
        << described();
    // The trust of the proxy's authority is announced once; the user acknowledges it.
    QMessageBox *alert = nullptr;
    // An EXPECT, so the test goes on without the alert and only the screenshot and click are
    // skipped.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            alert = m_page->findChild<QMessageBox *>(QStringLiteral("projects-alert"));
            return alert && alert->isVisible();
        },
        waitMilliseconds));
    if (alert) {
        EXPECT_EQ(ui::AlertBox::message(*alert), qtTrId("project.certificate.success.message"));
        screenshot("2-certificate-trusted");
        QTest::mouseClick(alert->buttons().constFirst(), Qt::LeftButton);
    }
    screenshot("2-running");
    // Not in the 40 s after the opener's window opened either.
    const QString notOpened = qtTrId("project.folder.error.notOpened");
    // Waits out the rest of the 40 s, and any "not opened" message in that time fails the test. A
    // timer never set reports -1, which max turns into a wait of 0.
    EXPECT_FALSE(QTest::qWaitFor(
        [&] {
            auto *box = m_page->findChild<QMessageBox *>(QStringLiteral("projects-alert"));
            return lifecycleMessages.contains(notOpened)
                   || (box && box->isVisible() && ui::AlertBox::message(*box) == notOpened);
        },
        int(std::max<qint64>(quiet.remainingTime(), 0))))
        << "the folder was said not to be opened";
    EXPECT_EQ(testing::windowsNamed(openerTitle).size(), 1) << "the opener's window was closed";

    // 2. The hosts line, by the hosts helper, and the proxy's authority in the home's database.
    const QString host = project()->runtimeHost.value_or(QString());
    // Such as "<host>\t<domain>\t# Tavolen:<lowercase id>", which must be a whole line of
    // /etc/hosts.
    const QByteArray line = host.toUtf8() + '\t' + RuntimeTestbed::localDomain + "\t# Tavolen:"
                            + m_projectID.toString(QUuid::WithoutBraces).toLower().toUtf8();
    EXPECT_TRUE(readFile(QStringLiteral("/etc/hosts")).contains(line + '\n'))
        << readFile(QStringLiteral("/etc/hosts")).constData();
    QByteArray certificates;
    // Lists the NSS database in the temporary home. The exit code is not checked; a failure shows
    // as output without the authority.
    runProgram(QStringLiteral("/usr/bin/certutil"),
               {QStringLiteral("-L"),
                QStringLiteral("-d"),
                QStringLiteral("sql:") + home() + QStringLiteral("/.pki/nssdb")},
               &certificates);
    EXPECT_TRUE(certificates.contains("Tavolen Root CA")) << certificates.constData();

    // 3. Chromium with that home opens the site without a certificate error.
    QProcessEnvironment browserEnvironment = QProcessEnvironment::systemEnvironment();
    browserEnvironment.insert(QStringLiteral("HOME"), home());
    // Chromium refuses to run as root unless --no-sandbox is given. The HOME set above points it
    // at the NSS database where the authority was added.
    const QStringList browser{QStringLiteral("--headless"),
                              QStringLiteral("--no-sandbox"),
                              QStringLiteral("--disable-gpu"),
                              QStringLiteral("--no-first-run"),
                              QStringLiteral("--user-data-dir=") + home()
                                  + QStringLiteral("/chromium")};
    const QString site
        = QStringLiteral("https://") + QString::fromLatin1(RuntimeTestbed::localDomain) + u'/';
    // The proxy serves the page once it has made the site's certificate.
    QString failure;
    // The proxy must serve the page over HTTPS before Chromium is run, so a certificate still
    // being made does not fail the browser step.
    EXPECT_TRUE(m_testbed->waitForHttpsPage(host, "/", testing::generousDeadline, &failure)
                    .contains("Tavolen Environment"))
        << failure.toStdString();
    // Chromium now and then ends without printing anything: that run alone is made again.
    const testing::PrintedPage printed
        = testing::printPage(QStringLiteral("/usr/bin/chromium"),
                             browser + QStringList{QStringLiteral("--dump-dom"), site},
                             browserEnvironment,
                             std::chrono::milliseconds(stepMilliseconds));
    EXPECT_TRUE(printed.page.contains("<title>Tavolen Environment</title>"))
        << printed.page.constData() << printed.failure.toStdString();
    // Only a screenshot; its exit code is ignored.
    runProgram(QStringLiteral("/usr/bin/chromium"),
               browser
                   + QStringList{QStringLiteral("--window-size=1000,800"),
                                 QStringLiteral("--screenshot=") + screenshots()
                                     + QStringLiteral("/3-site-in-chromium.png"),
                                 site},
               nullptr,
               browserEnvironment,
               stepMilliseconds);

    // 4. The logs sheet shows the application's log.
    QTest::mouseClick(inRow<QAbstractButton>("logs"), Qt::LeftButton);
    auto *logs = waitForSheet<QDialog>(QStringLiteral("project-logs"));
    ASSERT_NE(logs, nullptr);
    auto *logText = logs->findChild<QPlainTextEdit *>(QStringLiteral("log-text"));
    // The text comes from the application container's log and appears once the sheet has read it.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return logText->toPlainText().contains(QStringLiteral("serving /var/www/html")); },
        waitMilliseconds))
        << logText->toPlainText().toStdString();
    screenshot("4-logs-sheet");
    QTest::mouseClick(logs->findChild<QAbstractButton *>(QStringLiteral("done")), Qt::LeftButton);
    // Waits for the logs sheet to close, so waitForSheet below cannot find it.
    ASSERT_TRUE(QTest::qWaitFor([] { return !openSheet<QDialog>(QStringLiteral("project-logs")); },
                                waitMilliseconds));

    // LAN access on, from the settings sheet; the QR sheet shows the address.
    QTest::mouseClick(inRow<QAbstractButton>("settings"), Qt::LeftButton);
    auto *settingsSheet = waitForSheet<QDialog>(QStringLiteral("project-settings"));
    ASSERT_NE(settingsSheet, nullptr);
    QTest::mouseClick(settingsSheet->findChild<QCheckBox *>(QStringLiteral("lan-access")),
                      Qt::LeftButton);
    QTest::mouseClick(settingsSheet->findChild<QAbstractButton *>(QStringLiteral("save")),
                      Qt::LeftButton);
    // After the save, the wait allows as long as a start for the row's LAN button to show while
    // the project is running.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            auto *lan = inRow<QAbstractButton>("lan-access");
            return lan && lan->isVisible() && projectIs(core::ProjectState::Case::Running);
        },
        startMilliseconds))
        << described();
    QTest::mouseClick(inRow<QAbstractButton>("lan-access"), Qt::LeftButton);
    auto *lanSheet = waitForSheet<QDialog>(QStringLiteral("project-lan-access"));
    ASSERT_NE(lanSheet, nullptr);
    auto *qrCode = lanSheet->findChild<QWidget *>(QStringLiteral("qr-code"));
    ASSERT_NE(qrCode, nullptr);
    EXPECT_TRUE(qrCode->isVisible());
    auto *address = lanSheet->findChild<QLabel *>(QStringLiteral("address"));
    ASSERT_NE(address, nullptr);
    // The address on the network: this computer's name and the project's HTTPS port.
    EXPECT_TRUE(address->text().startsWith(QStringLiteral("https://")))
        << address->text().toStdString();
    // A project without an HTTPS port would need the address to end in ":0", which fails the
    // check.
    EXPECT_TRUE(address->text().endsWith(u':' + QString::number(project()->httpsPort.value_or(0))))
        << address->text().toStdString();
    screenshot("5-lan-sheet");
    QTest::mouseClick(lanSheet->findChild<QAbstractButton *>(QStringLiteral("done")),
                      Qt::LeftButton);

    // Stop, then remove: the hosts line goes and nothing of the project stays in the runtime.
    QTest::mouseClick(inRow<QAbstractButton>("stop"), Qt::LeftButton);
    // The stop ends after the state shows: until then the project refuses its removal.
    ASSERT_TRUE(QTest::qWaitFor(
        [this] {
            // The stop has finished only when the project is also actionable again; until then a
            // removal is refused.
            return projectIs(core::ProjectState::Case::Stopped)
                   && model().actionableProjectIndex(m_projectID).has_value();
        },
        stepMilliseconds))
        << described();
    screenshot("6-stopped");
    QTest::mouseClick(inRow<QAbstractButton>("remove"), Qt::LeftButton);
    QAbstractButton *confirm = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            confirm = m_page->findChild<QAbstractButton *>(QStringLiteral("confirm-remove"));
            return confirm && confirm->isVisible();
        },
        waitMilliseconds));
    QTest::mouseClick(confirm, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([this] { return model().projects().isEmpty(); }, stepMilliseconds))
        << described();
    screenshot("7-removed");
    // The hosts helper must leave exactly the bytes read before the test.
    EXPECT_EQ(readFile(QStringLiteral("/etc/hosts")), m_originalHosts);
    const QString id = m_projectID.toString(QUuid::WithoutBraces).toLower();
    // Any file or folder in the runtime or state directories whose path contains the project's id
    // fails the test.
    for (const QString &root : {m_testbed->paths().root, m_testbed->stateDirectory()}) {
        QDirIterator entries(
            root, QDir::AllEntries | QDir::System | QDir::Hidden, QDirIterator::Subdirectories);
        while (entries.hasNext()) {
            const QString entry = entries.next();
            EXPECT_FALSE(entry.contains(id, Qt::CaseInsensitive)) << entry.toStdString();
        }
    }
    // Cleared only here, so TearDown leaves alone a project that was already removed.
    m_projectID = QUuid();
}

} // namespace
} // namespace tavolen::composition
