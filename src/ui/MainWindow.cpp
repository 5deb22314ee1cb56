/*
 * Builds the main window: a central AppShellView and an application menu with Settings and Quit.
 * rebuildContent can be called again to replace both, carrying state from the old shell into the
 * new one. The window deletes itself on close and marks an accepted close in a property.
 */
#include "ui/MainWindow.h"

#include "app/AppConstants.h"
#include "ui/AppShellView.h"
#include "ui/Icons.h"
#include "ui/TavolenStatusItemController.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QMenu>
#include <QMenuBar>

namespace tavolen::ui {

MainWindow::MainWindow(ShellServices services,
                       TavolenStatusItemController *statusItem,
                       Actions actions,
                       QWidget *parent)
    : QMainWindow(parent)
    , m_services(std::move(services))
    , m_statusItem(statusItem)
    , m_actions(std::move(actions))
{
    setObjectName(app::mainWindowIdentifier());
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(app::AppConstants::productDisplayName());
    setWindowIcon(Icons::applicationIcon());
    resize(1100, 720);
    rebuildContent();
}

AppShellView *MainWindow::shell() const
{
    return qobject_cast<AppShellView *>(centralWidget());
}

void MainWindow::rebuildContent()
{
    buildMenus();
    // The new shell is built before the old one is replaced, so continueFrom can still copy from
    // the living previous shell.
    auto *shell = new AppShellView(m_services, m_statusItem, m_actions.openMainWindow, this);
    if (const AppShellView *previous = this->shell()) {
        shell->continueFrom(*previous);
    }
    // Replacing the central widget deletes the old shell with its pages and their view models.
    setCentralWidget(shell);
    // The minimum size follows the new shell, so the window cannot shrink below what its content
    // needs.
    setMinimumSize(centralWidget()->minimumSize());
}

void MainWindow::buildMenus()
{
    // The old menus go with their actions.
    for (QMenu *old : menuBar()->findChildren<QMenu *>(QString(), Qt::FindDirectChildrenOnly)) {
        delete old;
    }
    // clear() then removes the actions left on the bar itself.
    menuBar()->clear();
    QMenu *menu = menuBar()->addMenu(app::AppConstants::productDisplayName());
    QAction *settings
        = menu->addAction(Icons::symbol(QStringLiteral("gearshape")), qtTrId("sidebar.settings"));
    settings->setObjectName(QStringLiteral("show-settings"));
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    settings->setMenuRole(QAction::PreferencesRole);
    connect(settings, &QAction::triggered, this, [this] {
        if (m_actions.showSettings) {
            m_actions.showSettings();
        }
    });
    menu->addSeparator();
    QAction *quit = menu->addAction(Icons::symbol(QStringLiteral("power")), qtTrId("menu.exit"));
    quit->setObjectName(QStringLiteral("quit"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setMenuRole(QAction::QuitRole);
    // Queued so that quit runs once control is back in the event loop, not inside the menu's own
    // handler.
    connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    QMainWindow::closeEvent(event);
    // closingProperty is set only for an accepted close, so code reading it can tell a window that
    // is really going away.
    if (event->isAccepted()) {
        setProperty(closingProperty, true);
    }
}

} // namespace tavolen::ui
