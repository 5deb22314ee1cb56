#pragma once

#include "ui/ShellServices.h"

#include <QMainWindow>

#include <functional>

namespace tavolen::ui {

class AppShellView;
class TavolenStatusItemController;

// A main window: the shell, and a menu with the Settings window (Ctrl+,) and Quit (Ctrl+Q).
// Deleted when closed; a new one is opened when needed.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    struct Actions
    {
        std::function<void()> openMainWindow;
        std::function<void()> showSettings;
    };

    MainWindow(ShellServices services,
               TavolenStatusItemController *statusItem,
               Actions actions,
               QWidget *parent = nullptr);

    [[nodiscard]] AppShellView *shell() const;
    // New content in the current interface language: a new shell, new pages, new menus.
    void rebuildContent();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void buildMenus();

    ShellServices m_services;
    TavolenStatusItemController *m_statusItem;
    Actions m_actions;
};

} // namespace tavolen::ui
