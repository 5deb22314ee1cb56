/*
 * Builds the projects page: a header with the new-project button, a runtime-unavailable banner,
 * and a stack that switches between an empty state and a scrolling list of project rows. Rows are
 * kept in m_rows by project id, and refreshRows() matches them to the view model's list on each
 * change, reusing, reordering, creating and deleting rows. Row actions run view model coroutines
 * through perform(). Settings, logs, LAN access and creation open as sheets, at most one visible
 * of each kind. Messages from the view model and from removal and creation failures pass through a
 * queue of alert kinds, so one alert box shows at a time. queueAlerts(), showNextAlert(),
 * alertFinished() and a zero-interval timer move through that queue.
 */
#include "ui/ProjectsView.h"

#include "app/ErrorDescription.h"
#include "app/ProjectSiteURLResolver.h"
#include "app/ProjectsPageRules.h"
#include "ui/AlertBox.h"
#include "ui/CreateProjectView.h"
#include "ui/EmptyStateView.h"
#include "ui/ProjectLogsView.h"
#include "ui/ProjectRowView.h"
#include "ui/ProjectSettingsView.h"
#include "ui/RuntimeUnavailableBanner.h"
#include "ui/SidebarStyle.h"
#include "ui/Style.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace tavolen::ui {

// m_list starts without a parent; the scroll area takes it over through setWidget().
ProjectsView::ProjectsView(ProjectsPageServices services, QWidget *parent)
    : QWidget(parent)
    , m_services(std::move(services))
    , m_newProject(new QPushButton(qtTrId("project.create.newAction"), this))
    , m_content(new QStackedWidget(this))
    , m_list(new QWidget)
    , m_listLayout(new QVBoxLayout(m_list))
{
    // When no resolver is supplied, a default one is made, so rowData() can always call it.
    if (!m_services.siteURLResolver) {
        m_services.siteURLResolver = std::make_shared<app::ProjectSiteURLResolver>();
    }
    setObjectName(QStringLiteral("projects-page"));
    setWindowTitle(qtTrId("sidebar.projects"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *header = new QWidget(this);
    header->setObjectName(QStringLiteral("projects-header"));
    header->setFixedHeight(52);
    auto *headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(16, 12, 16, 12);
    m_newProject->setObjectName(QStringLiteral("new-project"));
    SidebarStyle::makeProminent(m_newProject, QStringLiteral("plus"));
    headerLayout->addWidget(m_newProject, 0, Qt::AlignVCenter);
    headerLayout->addStretch(1);
    layout->addWidget(header);

    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);

    auto *unavailable = new RuntimeUnavailableBanner(this);
    auto *unavailableArea = new QWidget(this);
    auto *unavailableLayout = new QVBoxLayout(unavailableArea);
    unavailableLayout->setContentsMargins(12, 10, 12, 2);
    unavailableLayout->addWidget(unavailable);
    layout->addWidget(unavailableArea);

    auto *empty = new EmptyStateView(QStringLiteral("folder.badge.plus"),
                                     qtTrId("project.empty.title"),
                                     qtTrId("project.empty.description"),
                                     m_content);
    empty->setObjectName(QStringLiteral("projects-empty"));
    auto *scroll = new QScrollArea(m_content);
    scroll->setObjectName(QStringLiteral("projects-list"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // A window narrower than a row scrolls rather than cutting the row off.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_listLayout->setContentsMargins(8, 4, 8, 4);
    m_listLayout->setSpacing(0);
    // The stretch stays after the rows, because refreshRows() inserts rows at indexes counted from
    // zero. This keeps the rows packed at the top.
    m_listLayout->addStretch(1);
    scroll->setWidget(m_list);
    // Index 0 is the empty state and index 1 the list; refreshRows() switches by these numbers.
    m_content->addWidget(empty);
    m_content->addWidget(scroll);
    layout->addWidget(m_content, 1);

    connect(m_newProject, &QPushButton::clicked, this, &ProjectsView::showCreateProject);
    // Alerts come again, or the next one, once the box before has gone.
    m_alertTimer.setSingleShot(true);
    m_alertTimer.setInterval(0);
    connect(&m_alertTimer, &QTimer::timeout, this, &ProjectsView::queueAlerts);

    app::ProjectsViewModel *model = m_services.viewModel.get();
    const auto showRuntimeStatus = [model, unavailable, unavailableArea] {
        unavailable->setStatus(model->runtimeStatus());
        // The area follows the banner's visibility, so its margins vanish with it.
        unavailableArea->setVisible(!unavailable->isHidden());
    };
    showRuntimeStatus();
    connect(model, &app::ProjectsViewModel::runtimeStatusChanged, this, showRuntimeStatus);
    unavailable->setChecking(model->isRefreshing());
    connect(model, &app::ProjectsViewModel::isRefreshingChanged, this, [model, unavailable] {
        unavailable->setChecking(model->isRefreshing());
    });
    connect(unavailable, &RuntimeUnavailableBanner::retryRequested, this, [this] {
        // The task holds the shared view model, which keeps it alive while the retry runs.
        auto retry = [model = m_services.viewModel] { return model->retryRuntime(); };
        perform(retry);
    });
    // A list change also updates an open settings sheet with the project's new copy.
    connect(model, &app::ProjectsViewModel::projectsChanged, this, [this] {
        refreshRows();
        followSettingsProject();
    });
    // These changes alter only what rows show, so they just refresh the rows.
    for (const auto signal : {&app::ProjectsViewModel::projectResourceUsageChanged,
                              &app::ProjectsViewModel::availableEnvironmentsChanged,
                              &app::ProjectsViewModel::runtimeStatusChanged,
                              &app::ProjectsViewModel::localLifecycleProjectIDsChanged}) {
        connect(model, signal, this, &ProjectsView::refreshRows);
    }
    // Lifecycle errors and certificate trust messages reach the user through the alert queue.
    connect(model,
            &app::ProjectsViewModel::lifecycleErrorMessageChanged,
            this,
            &ProjectsView::queueAlerts);
    connect(model,
            &app::ProjectsViewModel::certificateTrustMessageChanged,
            this,
            &ProjectsView::queueAlerts);

    refreshRows();
    queueAlerts();
}

ProjectsView::~ProjectsView()
{
    // The boxes and sheets go with the page's children; nothing of theirs may reach back.
    for (QObject *child : findChildren<QObject *>(QString(), Qt::FindDirectChildrenOnly)) {
        disconnect(child, nullptr, this, nullptr);
    }
    // The alert box may stand on a sheet rather than directly on the page, so the loop above can
    // miss it.
    if (m_alertBox) {
        disconnect(m_alertBox, nullptr, this, nullptr);
    }
    // The page detaches only when showEvent() attached it, so each attach is paired with one
    // detach.
    if (m_attached) {
        m_services.viewModel->detachPage();
    }
}

void ProjectsView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Only the first show attaches; later shows do nothing.
    if (!m_attached) {
        m_attached = true;
        m_services.viewModel->attachPage();
    }
}

// ---- Rows

QList<ProjectRowView *> ProjectsView::rows() const
{
    QList<ProjectRowView *> ordered;
    for (int index = 0; index < m_listLayout->count(); ++index) {
        // The trailing stretch has no widget and is skipped, so the result holds the rows in
        // display order.
        if (auto *row = qobject_cast<ProjectRowView *>(m_listLayout->itemAt(index)->widget())) {
            ordered.append(row);
        }
    }
    return ordered;
}

std::optional<core::Environment> ProjectsView::environment(const core::Project &project) const
{
    return app::ProjectsPageRules::environment(
        project, m_services.viewModel->availableEnvironments(), m_componentCatalog);
}

std::optional<core::Project> ProjectsView::currentProject(const QUuid &id) const
{
    // Linear search by id; a project missing from the list gives no value.
    for (const core::Project &project : m_services.viewModel->projects()) {
        if (project.id == id) {
            return project;
        }
    }
    return std::nullopt;
}

ProjectRowData ProjectsView::rowData(const core::Project &project) const
{
    ProjectRowData shown;
    shown.project = project;
    shown.environment = environment(project);
    const app::ProjectResourceUsageTable &usage = m_services.viewModel->projectResourceUsage();
    // With no usage entry for the project, the row keeps its default usage.
    if (const auto found = usage.constFind(project.id); found != usage.cend()) {
        shown.resourceUsage = *found;
    }
    shown.siteURL = m_services.siteURLResolver->url(project);
    shown.httpURL = app::ProjectsPageRules::httpURL(project);
    // A row is busy while its project id is in the view model's local lifecycle set.
    shown.busy = m_services.viewModel->localLifecycleProjectIDs().contains(project.id);
    return shown;
}

ProjectRowView *ProjectsView::makeRow(const core::Project &project)
{
    auto *row = new ProjectRowView(rowData(project), m_list);
    // Each action takes the project as the row showed it last.
    const auto runAction = [this, row](QCoro::Task<void> (app::ProjectsViewModel::*action)(QUuid)) {
        return [this, row, action] {
            // The id is read from the row's data when clicked, and the shared model is held for
            // the task's lifetime.
            auto call = [model = m_services.viewModel, id = row->data().project.id, action] {
                return (*model.*action)(id);
            };
            perform(call);
        };
    };
    connect(row,
            &ProjectRowView::revealRequested,
            this,
            runAction(&app::ProjectsViewModel::revealProjectDirectory));
    connect(row,
            &ProjectRowView::startRequested,
            this,
            runAction(&app::ProjectsViewModel::startProject));
    connect(
        row, &ProjectRowView::stopRequested, this, runAction(&app::ProjectsViewModel::stopProject));
    connect(row, &ProjectRowView::settingsRequested, this, [this, row] {
        showSettings(row->data().project);
    });
    connect(
        row, &ProjectRowView::logsRequested, this, [this, row] { showLogs(row->data().project); });
    connect(row, &ProjectRowView::lanAccessRequested, this, [this, row] {
        showLANAccess(row->data().project);
    });
    connect(row, &ProjectRowView::removeRequested, this, [this, row] {
        confirmRemoval(row->data().project);
    });
    return row;
}

void ProjectsView::refreshRows()
{
    const QList<core::Project> &projects = m_services.viewModel->projects();
    QHash<QUuid, ProjectRowView *> kept;
    // take() removes each matched row from m_rows, so only the rows of vanished projects remain
    // after the loop. For example, with rows A, B, C and a new list C, A: C moves to index 0, A
    // stays at 1, and B is deleted.
    for (qsizetype index = 0; index < projects.size(); ++index) {
        const core::Project &project = projects.at(index);
        ProjectRowView *row = m_rows.take(project.id);
        if (row) {
            row->setData(rowData(project));
        } else {
            row = makeRow(project);
        }
        kept.insert(project.id, row);
        // Only a row out of place is moved; a row already at its index is left alone.
        if (m_listLayout->indexOf(row) != index) {
            m_listLayout->removeWidget(row);
            m_listLayout->insertWidget(int(index), row);
        }
    }
    // What is left belongs to projects no longer listed.
    for (ProjectRowView *gone : std::as_const(m_rows)) {
        m_listLayout->removeWidget(gone);
        // Hidden at once, since deleteLater() removes it only when control returns to the event
        // loop.
        gone->hide();
        gone->deleteLater();
    }
    m_rows = std::move(kept);
    m_content->setCurrentIndex(projects.isEmpty() ? 0 : 1);
}

// ---- Actions

QCoro::Task<void> ProjectsView::perform(std::function<QCoro::Task<void>()> action)
{
    // Callers do not await the returned task, so every exception is caught here rather than
    // escaping it.
    try {
        co_await action();
    } catch (...) {
        // The view model reports its failures itself.
    }
}

void ProjectsView::showCreateProject()
{
    if (m_createSheet && m_createSheet->isVisible()) {
        return;
    }
    const app::ProjectsViewModel &model = *m_services.viewModel;
    // The callbacks hold the shared view model, not the page.
    auto onCreate = [model = m_services.viewModel](app::ProjectCreationInput input) {
        return model->createProject(std::move(input));
    };
    auto onCreateEnvironment = [model = m_services.viewModel](core::EnvironmentBuildDraft draft) {
        return model->createEnvironment(std::move(draft));
    };
    // The failure callback holds guarded pointers, so it can run after the page or its window is
    // gone.
    auto onClosedFailure
        = [page = QPointer(this), window = QPointer(window())](const QString &message) {
              showClosedCreationFailure(page, window, message);
          };
    m_createSheet = new CreateProjectView(model.readyMadeEnvironments(),
                                          model.customEnvironmentDefinitions(),
                                          onCreate,
                                          onCreateEnvironment,
                                          onClosedFailure,
                                          m_services.loadVersionCatalog,
                                          this);
    m_createSheet->open();
}

void ProjectsView::showSettings(const core::Project &project)
{
    if (m_settingsSheet && m_settingsSheet->isVisible()) {
        return;
    }
    // The view model's current copy, or the project as presented when the list lost it.
    const core::Project current = currentProject(project.id).value_or(project);
    const app::ProjectsViewModel &model = *m_services.viewModel;
    // The save is bound to the id of the project as the sheet opened with it.
    auto onSave = [model = m_services.viewModel, id = current.id](app::ProjectSettingsInput input) {
        return model->updateProjectSettings(id, std::move(input));
    };
    m_settingsSheet = new ProjectSettingsView(
        current,
        app::ProjectsPageRules::settingsEnvironments(current,
                                                     model.readyMadeEnvironments(),
                                                     model.availableEnvironments(),
                                                     m_componentCatalog),
        model.customEnvironmentDefinitions(),
        onSave,
        this);
    m_settingsSheet->open();
}

void ProjectsView::followSettingsProject()
{
    if (!m_settingsSheet || !m_settingsSheet->isVisible()) {
        return;
    }
    // When the project has left the list, the sheet keeps its last copy.
    if (std::optional<core::Project> current = currentProject(m_settingsSheet->project().id)) {
        m_settingsSheet->setProject(std::move(*current));
    }
}

void ProjectsView::showLogs(const core::Project &project)
{
    // Without a runtime factory the logs cannot be shown, so the request is ignored.
    if ((m_logsSheet && m_logsSheet->isVisible()) || !m_services.makeLogsRuntime) {
        return;
    }
    // Each opening builds a fresh logs view model and runtime.
    auto model = std::make_shared<app::ProjectLogsViewModel>(project, m_services.makeLogsRuntime());
    m_logsSheet = new ProjectLogsView(
        environment(project), std::move(model), m_services.logsRefreshInterval, this);
    m_logsSheet->open();
}

void ProjectsView::showLANAccess(const core::Project &project)
{
    if (m_lanSheet && m_lanSheet->isVisible()) {
        return;
    }
    m_lanSheet
        = new ProjectLANAccessView(project, m_services.runtimePaths, m_services.lanAccess, this);
    m_lanSheet->open();
}

// ---- Removal

void ProjectsView::confirmRemoval(const core::Project &project)
{
    // While a confirmation box exists, further removal requests are ignored.
    if (m_confirmation) {
        return;
    }
    m_pendingRemoval = project;
    m_confirmation = AlertBox::make(QMessageBox::Warning,
                                    qtTrId("project.remove.confirmation.title"),
                                    qtTrId("project.remove.confirmation.message"),
                                    QStringLiteral("remove-confirmation"),
                                    this);
    QPushButton *removeButton = m_confirmation->addButton(
        qtTrId("project.remove.confirmation.action"), QMessageBox::DestructiveRole);
    removeButton->setObjectName(QStringLiteral("confirm-remove"));
    // The destructive choice reads as one.
    Style::makeDestructive(removeButton);
    QPushButton *cancel
        = m_confirmation->addButton(qtTrId("common.cancel"), QMessageBox::RejectRole);
    // Cancel is both default and escape, so Enter or Escape never removes.
    m_confirmation->setDefaultButton(cancel);
    m_confirmation->setEscapeButton(cancel);
    // The guarded pointer lets the handler tell whether the box still exists before it asks which
    // button was clicked.
    QPointer<QMessageBox> box = m_confirmation;
    connect(m_confirmation, &QMessageBox::finished, this, [this, box, removeButton] {
        if (box && box->clickedButton() == removeButton) {
            removePendingProject();
        } else {
            // Any other way of closing drops the pending removal.
            m_pendingRemoval.reset();
        }
    });
    m_confirmation->open();
}

void ProjectsView::removePendingProject()
{
    if (!m_pendingRemoval) {
        return;
    }
    const QUuid id = m_pendingRemoval->id;
    // The pending project is cleared before removal starts, so a later confirmation starts clean.
    m_pendingRemoval.reset();
    // The coroutine gets a guarded page and the shared model, because the removal may outlive the
    // page.
    remove(QPointer(this), m_services.viewModel, id);
}

QCoro::Task<void> ProjectsView::remove(QPointer<ProjectsView> page,
                                       std::shared_ptr<app::ProjectsViewModel> model,
                                       QUuid id)
{
    // An exception of any other type still counts as a failure, with an empty text.
    std::optional<QString> failure;
    try {
        co_await model->removeProject(id);
    } catch (const std::exception &error) {
        failure = app::errorDescription(error);
    } catch (...) {
        failure = QString();
    }
    // The error is shown only while the page still exists.
    if (failure && page) {
        page->setRemovalErrorMessage(failure);
    }
}

void ProjectsView::showClosedCreationFailure(const QPointer<ProjectsView> &page,
                                             const QPointer<QWidget> &window,
                                             const QString &message)
{
    // A live page queues the error; without one, a box opens on the window if that still exists;
    // otherwise nothing is shown.
    if (page) {
        page->setCreationErrorMessage(message);
    } else if (window) {
        AlertBox::open(QMessageBox::Warning,
                       qtTrId("project.create.error.title"),
                       message,
                       QStringLiteral("create-project-error"),
                       window);
    }
}

// ---- Alerts

void ProjectsView::setRemovalErrorMessage(std::optional<QString> message)
{
    m_removalErrorMessage = std::move(message);
    queueAlerts();
}

void ProjectsView::setCreationErrorMessage(std::optional<QString> message)
{
    m_creationErrorMessage = std::move(message);
    queueAlerts();
}

std::optional<QString> ProjectsView::alertMessage(AlertKind kind) const
{
    // Lifecycle and trust messages live in the view model; removal and creation errors live on the
    // page.
    switch (kind) {
    case AlertKind::Lifecycle:
        return m_services.viewModel->lifecycleErrorMessage();
    case AlertKind::CertificateTrust:
        return m_services.viewModel->certificateTrustMessage();
    case AlertKind::Removal:
        return m_removalErrorMessage;
    case AlertKind::Creation:
        return m_creationErrorMessage;
    }
    return std::nullopt;
}

void ProjectsView::queueAlerts()
{
    // Kinds are appended in this order, but a kind already queued keeps its earlier place.
    for (const AlertKind kind : {AlertKind::Lifecycle,
                                 AlertKind::CertificateTrust,
                                 AlertKind::Removal,
                                 AlertKind::Creation}) {
        const std::optional<QString> message = alertMessage(kind);
        // The kind whose box is open is never queued again.
        if (m_shownAlert == kind && m_alertBox) {
            // The box follows its message: a new text replaces the old, a cleared one closes it.
            if (!message) {
                m_alertBox->done(QMessageBox::Ok);
            } else if (AlertBox::message(*m_alertBox) != *message) {
                AlertBox::setMessage(*m_alertBox, *message);
            }
            continue;
        }
        if (message && !m_alertQueue.contains(kind)) {
            m_alertQueue.append(kind);
        }
    }
    showNextAlert();
}

QString ProjectsView::alertTitle(AlertKind kind)
{
    switch (kind) {
    // Trust messages get their own title; lifecycle and removal share the lifecycle error title.
    case AlertKind::CertificateTrust:
        return qtTrId("project.certificate.success.title");
    case AlertKind::Creation:
        return qtTrId("project.create.error.title");
    case AlertKind::Lifecycle:
    case AlertKind::Removal:
        break;
    }
    return qtTrId("project.lifecycle.error.title");
}

QWidget *ProjectsView::alertHost()
{
    // Above the sheet that is open, so the alert is seen; else on the page's window.
    QWidget *modal = QApplication::activeModalWidget();
    // Walks up from the active modal widget. When the page is one of its ancestors, for example an
    // open settings sheet, the alert stands on that widget; a modal outside the page, or none,
    // gives the page.
    for (QWidget *up = modal; up; up = up->parentWidget()) {
        if (up == this) {
            return modal;
        }
    }
    return this;
}

void ProjectsView::showNextAlert()
{
    // Only one box at a time; the rest wait in the queue.
    if (m_alertBox) {
        return;
    }
    while (!m_alertQueue.isEmpty()) {
        const AlertKind kind = m_alertQueue.takeFirst();
        const std::optional<QString> message = alertMessage(kind);
        // A message cleared since its kind was queued is skipped.
        if (!message) {
            continue;
        }
        const bool isTrust = kind == AlertKind::CertificateTrust;
        m_alertBox = AlertBox::open(isTrust ? QMessageBox::Information : QMessageBox::Warning,
                                    alertTitle(kind),
                                    *message,
                                    QStringLiteral("projects-alert"),
                                    alertHost());
        m_shownAlert = kind;
        // However the box closes, its message is dismissed.
        connect(m_alertBox, &QMessageBox::finished, this, [this, kind] { alertFinished(kind); });
        // A box that goes with the sheet it stood on was not answered: it comes again.
        m_shownBox = m_alertBox.data();
        // After a normal close, alertFinished() has cleared m_shownBox, so this does nothing. When
        // the box is destroyed unanswered, its kind is unmarked and the timer runs queueAlerts(),
        // which queues the kind again if its message remains.
        connect(m_alertBox, &QObject::destroyed, this, [this, box = m_shownBox] {
            if (m_shownBox == box) {
                m_shownBox = nullptr;
                m_shownAlert.reset();
                m_alertTimer.start();
            }
        });
        return;
    }
}

void ProjectsView::alertFinished(AlertKind kind)
{
    // The markers are cleared before dismissing, so a call back into queueAlerts() from the
    // dismissal does not touch this box.
    m_shownAlert.reset();
    m_shownBox = nullptr;
    m_alertBox.clear();
    switch (kind) {
    case AlertKind::Lifecycle:
        m_services.viewModel->dismissLifecycleError();
        break;
    case AlertKind::CertificateTrust:
        m_services.viewModel->dismissCertificateTrustMessage();
        break;
    case AlertKind::Removal:
        m_removalErrorMessage.reset();
        break;
    case AlertKind::Creation:
        m_creationErrorMessage.reset();
        break;
    }
    // The next one waits until this box has gone.
    m_alertTimer.start();
}

} // namespace tavolen::ui
