/*
 * Tests TavolenApp on top of the shell fixture, without a system tray. start() opens one main
 * window on the projects page. The menu action opens a single settings window. A change in the
 * resolved language rebuilds every window's contents while keeping the navigation selection, and
 * logs no new launch. The status item can reopen a window after the last one closed, and a second
 * launch request brings the open window back instead of adding one.
 */
#include "ui/TavolenApp.h"

#include "ui/AppShellView.h"
#include "ui/EnvironmentsView.h"
#include "ui/MainWindow.h"
#include "ui/SettingsView.h"
#include "ui/SettingsWindow.h"

#include "ShellFixture.h"
#include "support/PrintTo.h"

#include <QAction>
#include <QComboBox>
#include <QListWidget>
#include <QMenuBar>
#include <QPointer>

namespace tavolen::ui {
namespace {

using namespace std::chrono_literals;
using testing::settle;

class TavolenAppTest : public testing::ShellFixture
{
protected:
    // The app is a member built from the fixture's services, so it is destroyed before the
    // fixture's destructor deletes the remaining windows.
    TavolenApp m_app{m_services, TavolenAppIntervals{1h, {1ms, 1h}}};
};

TEST_F(TavolenAppTest, StartsWithOneMainWindowOnTheProjectsPage)
{
    m_app.start();
    ASSERT_EQ(m_app.mainWindows().size(), 1);
    MainWindow *window = m_app.mainWindows().first();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->objectName(), u"main-window");
    EXPECT_EQ(window->windowTitle(), u"Tavolen");
    EXPECT_EQ(window->size(), QSize(1100, 720));
    EXPECT_EQ(window->minimumSize(), QSize(900, 600));
    EXPECT_EQ(window->shell()->page()->objectName(), u"projects-placeholder");
}

TEST_F(TavolenAppTest, WithoutATrayClosingTheLastWindowEndsTheApplication)
{
    m_app.start();
    // With no tray installed, nothing could bring a window back, so closing the last one must end
    // the application.
    EXPECT_FALSE(m_app.statusItem().isInstalled());
    EXPECT_TRUE(QApplication::quitOnLastWindowClosed());
}

TEST_F(TavolenAppTest, TheMenuOpensTheSettingsWindow)
{
    m_app.start();
    auto *show = m_app.mainWindows().first()->findChild<QAction *>(QStringLiteral("show-settings"));
    ASSERT_NE(show, nullptr);
    EXPECT_EQ(show->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    show->trigger();
    ASSERT_NE(m_app.settingsWindow(), nullptr);
    EXPECT_TRUE(m_app.settingsWindow()->isVisible());
    EXPECT_EQ(m_app.settingsWindow()->windowTitle(), u"Settings");
    show->trigger();
    // The second trigger reuses the existing window, so it appears only once among the top-level
    // widgets.
    EXPECT_EQ(QApplication::topLevelWidgets().count(m_app.settingsWindow()), 1);
}

TEST_F(TavolenAppTest, ALanguageChangeRebuildsEveryWindowAndKeepsTheSelection)
{
    m_app.start();
    m_navigation.select(app::SidebarDestination::Environments);
    m_app.showSettings();
    MainWindow *window = m_app.mainWindows().first();
    QPointer<AppShellView> oldShell = window->shell();
    QPointer<SettingsView> oldSettings = m_app.settingsWindow()->settings();

    // Chosen in the Settings window's own picker, which the rebuild replaces.
    QComboBox *picker = oldSettings->languagePicker();
    // The setting is written synchronously, while the old widgets are replaced only after queued
    // work, which settle() runs.
    picker->setCurrentIndex(picker->findData(QStringLiteral("ukrainian")));
    EXPECT_EQ(m_settings.languageRawValue(), u"ukrainian");
    settle();

    // The old shell and the old settings view must both be deleted, not just hidden.
    EXPECT_TRUE(oldShell.isNull());
    EXPECT_TRUE(oldSettings.isNull());
    ASSERT_NE(window->shell(), nullptr);
    EXPECT_EQ(window->shell()->sidebar()->item(1)->text(), u"Середовища");
    // Row 1 is the environments entry, picked before the rebuild.
    EXPECT_EQ(window->shell()->sidebar()->currentRow(), 1);
    EXPECT_NE(qobject_cast<EnvironmentsView *>(window->shell()->page()), nullptr);
    EXPECT_EQ(m_app.settingsWindow()->windowTitle(), u"Налаштування");
    EXPECT_EQ(window->menuBar()->findChild<QAction *>(QStringLiteral("show-settings"))->text(),
              u"Налаштування");
    EXPECT_EQ(m_navigation.selection(), app::SidebarDestination::Environments);
    EXPECT_EQ(QLocale().language(), QLocale::Ukrainian);
}

TEST_F(TavolenAppTest, TheLaunchIsLoggedOncePerWindowWhateverItsLanguageChanges)
{
    m_app.start();
    EXPECT_EQ(launchEntries(), 1);
    // Each change rebuilds the shell; the log count shows that a rebuild does not count as a
    // launch.
    for (const QString &language : {QStringLiteral("ukrainian"), QStringLiteral("english")}) {
        QPointer<AppShellView> shell = m_app.mainWindows().first()->shell();
        m_settings.setLanguageRawValue(language);
        settle();
        ASSERT_TRUE(shell.isNull()) << language.toStdString();
    }
    EXPECT_EQ(launchEntries(), 1);

    // A genuinely new window logs its own launch.
    m_app.openMainWindow();
    EXPECT_EQ(launchEntries(), 2);
}

TEST_F(TavolenAppTest, AnotherTextForTheSameLanguageRebuildsNothing)
{
    m_app.start();
    QPointer<AppShellView> shell = m_app.mainWindows().first()->shell();
    // The shell survives this change of raw value, so only a change in the resolved language
    // triggers a rebuild.
    m_settings.setLanguageRawValue(QStringLiteral("fr"));
    settle();
    EXPECT_FALSE(shell.isNull());
}

TEST_F(TavolenAppTest, AfterTheLastWindowClosedTheTrayOpensANewOne)
{
    m_app.start();
    // Turned off so that closing the only window does not quit during the test.
    QApplication::setQuitOnLastWindowClosed(false);
    QPointer<MainWindow> first = m_app.mainWindows().first();
    // Shown once, so the tray knows how to open a window.
    ASSERT_TRUE(m_app.statusItem().openMainWindow);
    first->close();
    settle();
    EXPECT_TRUE(first.isNull());
    EXPECT_TRUE(m_app.mainWindows().isEmpty());

    // openDestination reads only the action's data, so a bare action carrying "settings" is
    // enough.
    QAction settings;
    settings.setData(QStringLiteral("settings"));
    m_app.statusItem().openDestination(&settings);
    ASSERT_EQ(m_app.mainWindows().size(), 1);
    EXPECT_NE(qobject_cast<SettingsView *>(m_app.mainWindows().first()->shell()->page()), nullptr);
}

TEST_F(TavolenAppTest, AnotherLaunchFrontsTheOpenWindow)
{
    m_app.start();
    MainWindow *window = m_app.mainWindows().first();
    window->showMinimized();
    // The request restores the minimized window rather than opening a second one.
    m_app.showMainWindowOnRequest();
    EXPECT_FALSE(window->isMinimized());
    EXPECT_EQ(m_app.mainWindows().size(), 1);
}

} // namespace
} // namespace tavolen::ui
