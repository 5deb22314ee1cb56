/*
 * Puts a tray icon with a page menu in place once the desktop offers a tray, retrying on a timer
 * and whenever the application becomes active until it succeeds. Menu actions carry the page's
 * text form as data; openDestination turns it back into a destination, selects it in the
 * navigation model and shows a main window. Showing a window either fronts the first live main
 * window found among the top-level widgets, or calls the openMainWindow callback and fronts the
 * new window after frontDelay. Messages go to the system log under one category.
 */
#include "ui/TavolenStatusItemController.h"

#include "app/AppConstants.h"
#include "core/SystemLog.h"
#include "ui/Icons.h"
#include "ui/InterfaceTranslator.h"

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QMainWindow>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTimerEvent>
#include <QWidget>

namespace tavolen::ui {

namespace {

const QString category = QStringLiteral("MenuBar");

void logInfo(const QString &message)
{
    core::writeSystemLog(
        app::AppConstants::bundleIdentifier(), core::SystemLogLevel::Info, category, message);
}

void front(QWidget *window)
{
    // A minimized window is restored first; show alone would leave it minimized.
    if (window->isMinimized()) {
        window->showNormal();
    } else {
        window->show();
    }
    window->raise();
    window->activateWindow();
}

} // namespace

TavolenStatusItemController::TavolenStatusItemController(app::AppNavigationModel *navigation,
                                                         Intervals intervals,
                                                         QObject *parent)
    : QObject(parent)
    , m_navigation(navigation)
    , m_intervals(intervals)
{
    // A window opened through the callback comes to the front a moment later.
    m_frontTimer.setSingleShot(true);
    m_frontTimer.setInterval(m_intervals.frontDelay);
    connect(&m_frontTimer, &QTimer::timeout, this, [] {
        // The window is looked up again when the timer fires, so it is whichever live main window
        // comes first at that moment.
        if (QWidget *window = mainWindow()) {
            front(window);
        }
    });
}

TavolenStatusItemController::~TavolenStatusItemController()
{
    // The menu is created without a parent and the tray icon does not own it; the tray icon itself
    // is a child of this object.
    delete m_menu;
}

void TavolenStatusItemController::start()
{
    installStatusItem();
    // The activation connection is made once, however often start is called.
    if (m_isObserving) {
        return;
    }
    m_isObserving = true;
    connect(qGuiApp,
            &QGuiApplication::applicationStateChanged,
            this,
            [this](Qt::ApplicationState state) {
                // Each activation retries the install, which does nothing once an item exists.
                if (state == Qt::ApplicationActive) {
                    m_didCompleteInitialLaunch = true;
                    installStatusItem();
                }
            });
    if (!isInstalled()) {
        // Runs until an attempt succeeds, every five seconds by default.
        m_retryTimer = startTimer(m_intervals.retry);
    }
}

void TavolenStatusItemController::timerEvent(QTimerEvent *event)
{
    // Other timers of this object go to the base class.
    if (event->timerId() != m_retryTimer) {
        QObject::timerEvent(event);
        return;
    }
    installStatusItem();
    if (isInstalled()) {
        killTimer(m_retryTimer);
        m_retryTimer = 0;
    }
}

void TavolenStatusItemController::installStatusItem()
{
    // Returning while a tray is missing leaves the retry timer and the activation handler to try
    // again.
    if (m_statusItem || !QSystemTrayIcon::isSystemTrayAvailable()) {
        return;
    }
    m_statusItem = new QSystemTrayIcon(Icons::trayIcon(), this);
    m_statusItem->setToolTip(app::AppConstants::productDisplayName());
    m_menu = makeMenu();
    m_statusItem->setContextMenu(m_menu);
    // A click on the item is the way back to a window that was closed.
    connect(m_statusItem,
            &QSystemTrayIcon::activated,
            this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                    QWidget *window = mainWindow();
                    // A click only shows a window when none is visible; it does not raise one that
                    // is already visible.
                    if (window == nullptr || !window->isVisible()) {
                        showMainWindow();
                    }
                }
            });
    m_statusItem->show();
    logInfo(QStringLiteral("Installed Tavolen status item"));
    emit statusItemInstalled();
}

QMenu *TavolenStatusItemController::makeMenu()
{
    // The titles keep the language in force now, until the application starts again.
    auto *menu = new QMenu;
    menu->setObjectName(QStringLiteral("status-item-menu"));
    for (const app::SidebarDestination destination : app::allSidebarDestinations()) {
        QAction *action = menu->addAction(Icons::symbol(app::symbolName(destination)),
                                          localizedText(app::titleKey(destination)));
        // The data holds the destination's text form, which openDestination parses back.
        action->setData(app::toText(destination));
        action->setObjectName(QStringLiteral("open-") + app::toText(destination));
        connect(action, &QAction::triggered, this, [this, action] { openDestination(action); });
    }
    menu->addSeparator();
    QAction *exit = menu->addAction(Icons::symbol(QStringLiteral("power")), qtTrId("menu.exit"));
    exit->setObjectName(QStringLiteral("exit"));
    exit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(exit, &QAction::triggered, this, &TavolenStatusItemController::exitApplication);
    return menu;
}

void TavolenStatusItemController::openDestination(QAction *sender)
{
    const std::optional<app::SidebarDestination> destination
        = sender ? app::sidebarDestinationFromText(sender->data().toString()) : std::nullopt;
    if (!destination || !m_navigation) {
        return;
    }
    m_navigation->select(*destination);
    logInfo(QStringLiteral("Selected status item destination: %1").arg(app::toText(*destination)));
    showMainWindow();
}

void TavolenStatusItemController::showMainWindow()
{
    if (QWidget *window = mainWindow()) {
        logInfo(QStringLiteral("Showing existing Tavolen main window"));
        front(window);
        return;
    }
    if (openMainWindow) {
        logInfo(QStringLiteral("Opening a new Tavolen main window"));
        openMainWindow();
        // The timer fronts whichever main window exists after frontDelay, 100 ms by default.
        m_frontTimer.start();
        return;
    }
    // Reached when no main window exists and no shell has set the callback.
    core::writeSystemLog(app::AppConstants::bundleIdentifier(),
                         core::SystemLogLevel::Error,
                         category,
                         QStringLiteral("No way to open a Tavolen main window is known yet"));
}

void TavolenStatusItemController::exitApplication()
{
    QCoreApplication::quit();
}

QWidget *TavolenStatusItemController::mainWindow()
{
    // Matches by containment in the object name, so any top-level window whose name includes the
    // identifier counts.
    for (QWidget *window : QApplication::topLevelWidgets()) {
        // A closed main window lingers until its deletion; it no longer counts.
        if (window->objectName().contains(app::mainWindowIdentifier())
            && !window->property(closingProperty).toBool()) {
            return window;
        }
    }
    return nullptr;
}

} // namespace tavolen::ui
