#pragma once

#include "ui/ShellServices.h"
#include "ui/TavolenStatusItemController.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>

namespace tavolen::ui {

class MainWindow;
class SettingsWindow;

// The waits of the application object.
struct TavolenAppIntervals
{
    std::chrono::milliseconds statusItemDelay{500};
    TavolenStatusItemController::Intervals statusItem;
};

// The application object: puts the interface language into effect, opens main windows and the
// Settings window, starts the tray item half a second after launch and rebuilds every window's
// content when the language changes (the navigation selection survives). Without a tray,
// closing the last window ends the application. Main thread only.
class TavolenApp : public QObject
{
    Q_OBJECT

public:
    using Intervals = TavolenAppIntervals;

    explicit TavolenApp(ShellServices services,
                        Intervals intervals = {},
                        QObject *parent = nullptr);
    ~TavolenApp() override;

    // Applies the stored language, shows a main window and schedules the tray item.
    void start();

    MainWindow *openMainWindow();
    void showSettings();
    // A later launch asked for a window: bring one to the front, or open one.
    void showMainWindowOnRequest();

    [[nodiscard]] QList<MainWindow *> mainWindows() const;
    [[nodiscard]] SettingsWindow *settingsWindow() const;
    [[nodiscard]] TavolenStatusItemController &statusItem() { return m_statusItem; }

private:
    void applyLanguage();
    void rebuildWindows();
    void updateQuitRule();

    ShellServices m_services;
    Intervals m_intervals;
    TavolenStatusItemController m_statusItem;
    QList<QPointer<MainWindow>> m_mainWindows;
    QPointer<SettingsWindow> m_settingsWindow;
    QString m_identityKey;
    QTimer m_statusItemStart;
};

} // namespace tavolen::ui
