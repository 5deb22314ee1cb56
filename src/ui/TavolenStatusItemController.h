#pragma once

#include "app/AppNavigationModel.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <functional>

QT_BEGIN_NAMESPACE
class QAction;
class QMenu;
class QSystemTrayIcon;
QT_END_NAMESPACE

namespace tavolen::ui {

// Set on a main window once it has been closed and is waiting for its deletion.
inline constexpr char closingProperty[] = "tavolenClosing";

// The waits of the tray item.
struct StatusItemIntervals
{
    // After opening a new main window, the wait before it is brought to the front.
    std::chrono::milliseconds frontDelay{100};
    // How often to look for a tray again while there is none.
    std::chrono::milliseconds retry{std::chrono::seconds(5)};
};

// The application's tray item, where the desktop has a tray: its menu opens any of the three
// pages in a main window (opening a new one when none is left) or quits. Where there is no tray
// yet it keeps trying, so a tray that appears later still gets the item. Writes to the system log
// only. Main thread only.
class TavolenStatusItemController : public QObject
{
    Q_OBJECT

public:
    using Intervals = StatusItemIntervals;

    explicit TavolenStatusItemController(app::AppNavigationModel *navigation,
                                         Intervals intervals = {},
                                         QObject *parent = nullptr);
    ~TavolenStatusItemController() override;

    // Opens a new main window; set by each main window's shell when shown, the last one winning.
    std::function<void()> openMainWindow;

    // Installs the item and starts watching for activation; a second call adds nothing.
    void start();
    [[nodiscard]] bool isInstalled() const { return m_statusItem != nullptr; }
    [[nodiscard]] QSystemTrayIcon *statusItem() const { return m_statusItem; }
    [[nodiscard]] QMenu *menu() const { return m_menu; }

    // Selects the page the action stands for and shows a main window; an action whose data
    // names no page does nothing.
    void openDestination(QAction *sender);
    // Brings the main window to the front, or opens one.
    void showMainWindow();
    void exitApplication();

    // The first main window, by object name; none when every one is closed.
    [[nodiscard]] static QWidget *mainWindow();

signals:
    void statusItemInstalled();

private:
    void installStatusItem();
    QMenu *makeMenu();

    QPointer<app::AppNavigationModel> m_navigation;
    Intervals m_intervals;
    QSystemTrayIcon *m_statusItem = nullptr;
    QMenu *m_menu = nullptr;
    bool m_isObserving = false;
    bool m_didCompleteInitialLaunch = false;
    int m_retryTimer = 0;
    QTimer m_frontTimer;

protected:
    void timerEvent(QTimerEvent *event) override;
};

} // namespace tavolen::ui
