/*
 * Builds the main window's content: a sidebar listing every sidebar destination beside a detail
 * area that shows one page at a time. The navigation model holds the selection. A click in the
 * sidebar is written to it, and its selectionChanged drives showSelection, which mirrors the
 * selection back into the sidebar with its signals blocked and replaces the page only when the
 * shown destination changes. Pages come from the services' factories, with a placeholder when no
 * projects page factory is given. Each show hands the status item its open-main-window action, and
 * the first logs the launch.
 */
#include "ui/AppShellView.h"

#include "app/AppConstants.h"
#include "ui/EmptyStateView.h"
#include "ui/EnvironmentsView.h"
#include "ui/Icons.h"
#include "ui/InterfaceTranslator.h"
#include "ui/SidebarStyle.h"
#include "ui/TavolenStatusItemController.h"

#include <QListWidget>
#include <QSignalBlocker>
#include <QSplitter>
#include <QVBoxLayout>

namespace tavolen::ui {

// m_sidebar and m_detail are made as the splitter's children, which puts them at its indices 0 and
// 1 used below.
AppShellView::AppShellView(ShellServices services,
                           TavolenStatusItemController *statusItem,
                           std::function<void()> openMainWindow,
                           QWidget *parent)
    : QWidget(parent)
    , m_services(std::move(services))
    , m_statusItem(statusItem)
    , m_openMainWindow(std::move(openMainWindow))
    , m_splitter(new QSplitter(Qt::Horizontal, this))
    , m_sidebar(new QListWidget(m_splitter))
    , m_detail(new QWidget(m_splitter))
    , m_detailLayout(new QVBoxLayout(m_detail))
{
    setObjectName(QStringLiteral("app-shell"));
    setMinimumSize(900, 600);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_splitter);

    m_sidebar->setObjectName(QStringLiteral("sidebar"));
    m_sidebar->setAccessibleName(app::AppConstants::productDisplayName());
    SidebarStyle::apply(m_sidebar);
    m_sidebar->setIconSize(QSize(18, 18));
    m_sidebar->setMinimumWidth(190);
    m_sidebar->setMaximumWidth(280);
    for (const app::SidebarDestination destination : app::allSidebarDestinations()) {
        auto *item = new QListWidgetItem(Icons::symbol(app::symbolName(destination)),
                                         localizedText(app::titleKey(destination)),
                                         m_sidebar);
        // Each item stores its destination's text form, which is how selections are matched in
        // both directions.
        item->setData(Qt::UserRole, app::toText(destination));
        item->setSizeHint(QSize(0, 34));
    }
    m_detailLayout->setContentsMargins(0, 0, 0, 0);
    // Neither pane can be collapsed, and only the detail pane takes extra width when the window
    // grows.
    m_splitter->setCollapsible(0, false);
    m_splitter->setCollapsible(1, false);
    m_splitter->setStretchFactor(1, 1);
    // The sidebar starts at 220 px, inside its 190 to 280 px limits.
    m_splitter->setSizes({220, 880});

    // Only the first selected item counts; with none selected, the model gets no selection.
    connect(m_sidebar, &QListWidget::itemSelectionChanged, this, [this] {
        const QList<QListWidgetItem *> selected = m_sidebar->selectedItems();
        m_services.navigation->setSelection(
            selected.isEmpty()
                ? std::nullopt
                : app::sidebarDestinationFromText(selected.first()->data(Qt::UserRole).toString()));
    });
    connect(m_services.navigation,
            &app::AppNavigationModel::selectionChanged,
            this,
            &AppShellView::showSelection);
    // Called once now, so the detail area has a page before any signal arrives.
    showSelection();
}

void AppShellView::continueFrom(const AppShellView &previous)
{
    // Once either view has logged the launch, this one will not log it again.
    m_didLogApplicationLaunch = m_didLogApplicationLaunch || previous.m_didLogApplicationLaunch;
}

void AppShellView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Set on every show, so the status item opens whichever shell was shown last.
    if (m_statusItem) {
        m_statusItem->openMainWindow = m_openMainWindow;
    }
    // The flag is set even without a logger, so the launch is logged at most once per view and
    // those it continues from.
    if (!m_didLogApplicationLaunch) {
        m_didLogApplicationLaunch = true;
        if (m_services.logger) {
            logApplicationLaunch(m_services.logger);
        }
    }
}

// Takes the logger by value so the coroutine frame keeps it alive while the call is suspended.
QCoro::Task<void>
AppShellView::logApplicationLaunch(std::shared_ptr<app::ApplicationLogging> logger)
{
    co_await logger->info(core::LogCategory::Application,
                          QStringLiteral("Application launched"),
                          QStringLiteral("AppShellView"));
}

void AppShellView::showSelection()
{
    const std::optional<app::SidebarDestination> selection = m_services.navigation->selection();
    {
        // Blocked so that setting the current item does not send the selection back into the
        // model.
        const QSignalBlocker block(m_sidebar);
        m_sidebar->clearSelection();
        // The row whose stored text matches becomes current; with no selection none does, and the
        // sidebar stays unselected.
        for (int row = 0; row < m_sidebar->count(); ++row) {
            QListWidgetItem *item = m_sidebar->item(row);
            if (selection && item->data(Qt::UserRole).toString() == app::toText(*selection)) {
                m_sidebar->setCurrentItem(item);
            }
        }
    }
    // No selection shows the projects page.
    const app::SidebarDestination shown = selection.value_or(app::SidebarDestination::Projects);
    // The same destination with a page already there keeps that page, so selecting it again does
    // not rebuild it.
    if (m_page && m_shownDestination == shown) {
        return;
    }
    if (m_page) {
        // Later, not now: the change may come from inside the old page.
        m_detailLayout->removeWidget(m_page);
        m_page->hide();
        m_page->deleteLater();
    }
    // E.g. going from Projects to Settings: the old projects page is deleted later and a new
    // SettingsView takes its place.
    m_shownDestination = shown;
    m_page = makePage(shown);
    m_detailLayout->addWidget(m_page);
}

QWidget *AppShellView::makePage(app::SidebarDestination destination)
{
    // Projects leaves the switch to share the fallback below: the services' projects page factory,
    // or a placeholder when none is set.
    switch (destination) {
    case app::SidebarDestination::Environments:
        return new EnvironmentsView(
            m_services.makeEnvironmentsViewModel(), m_services.loadVersionCatalog, m_detail);
    case app::SidebarDestination::Settings:
        return new SettingsView(m_services.settings,
                                m_services.makeRuntimeStorageViewModel(),
                                m_services.makeStartupSection,
                                m_detail);
    case app::SidebarDestination::Projects:
        break;
    }
    if (m_services.makeProjectsPage) {
        return m_services.makeProjectsPage(m_services.logger, m_detail);
    }
    // The placeholder shows the Projects title with no further text.
    auto *placeholder = new EmptyStateView(
        QStringLiteral("folder"), localizedText(app::titleKey(destination)), QString(), m_detail);
    placeholder->setObjectName(QStringLiteral("projects-placeholder"));
    return placeholder;
}

} // namespace tavolen::ui
