#pragma once

#include "ui/ShellServices.h"

#include <QPointer>
#include <QWidget>

#include <functional>

QT_BEGIN_NAMESPACE
class QListWidget;
class QSplitter;
class QVBoxLayout;
QT_END_NAMESPACE

namespace tavolen::ui {

class TavolenStatusItemController;

// The content of every main window: the sidebar of the three pages and the selected page beside
// it. The selection is the shared navigation model's, so every window and the tray item agree;
// each change of page builds the page anew. Logs "Application launched" once per window: a shell
// that replaces another in the same window takes over that it was logged.
class AppShellView : public QWidget
{
    Q_OBJECT

public:
    AppShellView(ShellServices services,
                 TavolenStatusItemController *statusItem,
                 std::function<void()> openMainWindow,
                 QWidget *parent = nullptr);

    [[nodiscard]] QListWidget *sidebar() const { return m_sidebar; }
    [[nodiscard]] QSplitter *splitter() const { return m_splitter; }
    // The page shown now.
    [[nodiscard]] QWidget *page() const { return m_page; }
    // Carries on from the shell this one replaces in the same window.
    void continueFrom(const AppShellView &previous);

protected:
    void showEvent(QShowEvent *event) override;

private:
    static QCoro::Task<void> logApplicationLaunch(std::shared_ptr<app::ApplicationLogging> logger);

    void showSelection();
    [[nodiscard]] QWidget *makePage(app::SidebarDestination destination);

    ShellServices m_services;
    QPointer<TavolenStatusItemController> m_statusItem;
    std::function<void()> m_openMainWindow;
    bool m_didLogApplicationLaunch = false;
    std::optional<app::SidebarDestination> m_shownDestination;

    QSplitter *m_splitter;
    QListWidget *m_sidebar;
    QWidget *m_detail;
    QVBoxLayout *m_detailLayout;
    QWidget *m_page = nullptr;
};

} // namespace tavolen::ui
