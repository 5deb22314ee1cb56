/*
 * Owns the application's windows and tray controller. start applies the stored language, opens the
 * first main window and arms a single-shot timer that starts the tray item after statusItemDelay.
 * Main windows are kept as guarded pointers so that deleted windows drop out, and the Settings
 * window is created on demand and deletes itself when closed. A language change rebuilds the
 * content of every live window only when the language identity differs from the one last applied.
 */
#include "ui/TavolenApp.h"

#include "ui/Icons.h"
#include "ui/InterfaceTranslator.h"
#include "ui/MainWindow.h"
#include "ui/SettingsWindow.h"

#include <QApplication>
#include <QTimer>

namespace tavolen::ui {

TavolenApp::TavolenApp(ShellServices services, Intervals intervals, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
    , m_intervals(intervals)
    , m_statusItem(m_services.navigation, intervals.statusItem)
{
    // Queued: the language picker that changed the setting is part of what gets rebuilt.
    connect(m_services.settings,
            &app::AppSettings::languageChanged,
            this,
            &TavolenApp::applyLanguage,
            Qt::QueuedConnection);
    // Once the tray item appears, the application stops quitting with its last window.
    connect(&m_statusItem,
            &TavolenStatusItemController::statusItemInstalled,
            this,
            &TavolenApp::updateQuitRule);
    m_statusItemStart.setSingleShot(true);
    m_statusItemStart.setInterval(m_intervals.statusItemDelay);
    connect(
        &m_statusItemStart, &QTimer::timeout, &m_statusItem, &TavolenStatusItemController::start);
}

TavolenApp::~TavolenApp()
{
    // Windows already deleted leave null pointers here, and deleting null does nothing.
    for (const QPointer<MainWindow> &window : std::as_const(m_mainWindows)) {
        delete window.data();
    }
    delete m_settingsWindow.data();
}

void TavolenApp::start()
{
    QApplication::setWindowIcon(Icons::applicationIcon());
    const app::InterfaceLanguage language = m_services.settings->interfaceLanguage();
    InterfaceTranslator::apply(language);
    m_identityKey = language.identityKey;
    // Set before the first window opens, while no tray item exists yet, so closing that window
    // quits.
    updateQuitRule();
    openMainWindow();
    m_statusItemStart.start();
}

MainWindow *TavolenApp::openMainWindow()
{
    // Each window can open a further main window or the shared Settings window through these
    // callbacks.
    MainWindow::Actions actions{[this] { openMainWindow(); }, [this] { showSettings(); }};
    auto *window = new MainWindow(m_services, &m_statusItem, std::move(actions));
    m_mainWindows.append(window);
    window->show();
    return window;
}

void TavolenApp::showSettings()
{
    if (!m_settingsWindow) {
        m_settingsWindow = new SettingsWindow(m_services);
        // Closing deletes the window and clears the guarded pointer, so the next call builds a new
        // one.
        m_settingsWindow->setAttribute(Qt::WA_DeleteOnClose);
    }
    m_settingsWindow->show();
    m_settingsWindow->raise();
    m_settingsWindow->activateWindow();
}

void TavolenApp::showMainWindowOnRequest()
{
    m_statusItem.showMainWindow();
}

SettingsWindow *TavolenApp::settingsWindow() const
{
    return m_settingsWindow;
}

QList<MainWindow *> TavolenApp::mainWindows() const
{
    QList<MainWindow *> windows;
    for (const QPointer<MainWindow> &window : m_mainWindows) {
        // Windows marked as closing still exist until deleted, but they are left out.
        if (window && !window->property(closingProperty).toBool()) {
            windows.append(window);
        }
    }
    return windows;
}

void TavolenApp::applyLanguage()
{
    const app::InterfaceLanguage language = m_services.settings->interfaceLanguage();
    InterfaceTranslator::apply(language);
    // A change between texts that name the same language ("fr" and "system") rebuilds nothing.
    if (language.identityKey == m_identityKey) {
        return;
    }
    m_identityKey = language.identityKey;
    rebuildWindows();
}

void TavolenApp::rebuildWindows()
{
    // Pointers of deleted windows are dropped so the list does not grow with each closed window.
    m_mainWindows.removeAll(nullptr);
    for (MainWindow *window : mainWindows()) {
        window->rebuildContent();
    }
    if (m_settingsWindow) {
        m_settingsWindow->rebuildContent();
    }
}

void TavolenApp::updateQuitRule()
{
    // With a tray item the application lives on without windows; without one the last window
    // closing must end it, or nothing would lead back to it.
    QApplication::setQuitOnLastWindowClosed(!m_statusItem.isInstalled());
}

} // namespace tavolen::ui
