#pragma once

#include "app/ProjectPortAllocating.h"
#include "app/ProjectsViewModel.h"
#include "core/ComponentCatalog.h"
#include "core/TavolenRuntimePaths.h"
#include "runtime/DevelopmentRuntime.h"
#include "ui/CreateEnvironmentView.h"
#include "ui/CreateProjectView.h"
#include "ui/ProjectLANAccessView.h"
#include "ui/ProjectLogsView.h"
#include "ui/ProjectSettingsView.h"

#include <QHash>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QUuid>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

QT_BEGIN_NAMESPACE
class QPushButton;
class QStackedWidget;
class QVBoxLayout;
QT_END_NAMESPACE

namespace tavolen::ui {

class ProjectRowView;
struct ProjectRowData;

// What the projects page is built from. The view model is the application's one; the page only
// shows it and calls it.
struct ProjectsPageServices
{
    std::shared_ptr<app::ProjectsViewModel> viewModel;
    core::TavolenRuntimePaths runtimePaths;
    std::shared_ptr<const app::ProjectSiteURLResolving> siteURLResolver;
    // The runtime the logs sheet reads through; a new one for each sheet.
    std::function<std::shared_ptr<runtime::DevelopmentRuntime>()> makeLogsRuntime;
    std::chrono::milliseconds logsRefreshInterval{2000};
    ProjectLANAccessServices lanAccess;
    CreateEnvironmentView::CatalogLoader loadVersionCatalog;
};

// The projects page: the new-project button, one row per project (or an empty state), the four
// project sheets, the view model's alerts, the removal confirmation and the failure of a creation
// whose sheet was cancelled. While it exists it keeps
// the view model's page loop running (load once, then a refresh after every pause). Rows are
// updated in place by project id. Every operation is a call into the view model, held by the
// coroutines that wait for it, so an operation outlives a page that goes away.
class ProjectsView : public QWidget
{
    Q_OBJECT

public:
    explicit ProjectsView(ProjectsPageServices services, QWidget *parent = nullptr);
    ~ProjectsView() override;

    [[nodiscard]] app::ProjectsViewModel &viewModel() const { return *m_services.viewModel; }
    // The rows, in the list's order.
    [[nodiscard]] QList<ProjectRowView *> rows() const;
    [[nodiscard]] ProjectRowView *row(const QUuid &id) const { return m_rows.value(id); }

    [[nodiscard]] CreateProjectView *createSheet() const { return m_createSheet; }
    [[nodiscard]] ProjectSettingsView *settingsSheet() const { return m_settingsSheet; }
    [[nodiscard]] ProjectLogsView *logsSheet() const { return m_logsSheet; }
    [[nodiscard]] ProjectLANAccessView *lanAccessSheet() const { return m_lanSheet; }
    [[nodiscard]] const std::optional<core::Project> &projectPendingRemoval() const
    {
        return m_pendingRemoval;
    }
    [[nodiscard]] const std::optional<QString> &removalErrorMessage() const
    {
        return m_removalErrorMessage;
    }
    [[nodiscard]] const std::optional<QString> &creationErrorMessage() const
    {
        return m_creationErrorMessage;
    }
    // The alert shown now, if any.
    [[nodiscard]] QMessageBox *alert() const { return m_alertBox; }

    void showCreateProject();
    void showSettings(const core::Project &project);
    void showLogs(const core::Project &project);
    void showLANAccess(const core::Project &project);
    void confirmRemoval(const core::Project &project);
    void removePendingProject();

protected:
    void showEvent(QShowEvent *event) override;

private:
    enum class AlertKind { Lifecycle, CertificateTrust, Removal, Creation };

    // Runs a view model action that reports its own failures.
    static QCoro::Task<void> perform(std::function<QCoro::Task<void>()> action);
    static QCoro::Task<void>
    remove(QPointer<ProjectsView> page, std::shared_ptr<app::ProjectsViewModel> model, QUuid id);
    // Shows the failure of a creation whose sheet has closed: on the page while it exists, else
    // on its window.
    static void showClosedCreationFailure(const QPointer<ProjectsView> &page,
                                          const QPointer<QWidget> &window,
                                          const QString &message);

    void refreshRows();
    ProjectRowView *makeRow(const core::Project &project);
    [[nodiscard]] ProjectRowData rowData(const core::Project &project) const;
    void followSettingsProject();
    [[nodiscard]] std::optional<core::Environment> environment(const core::Project &project) const;
    [[nodiscard]] std::optional<core::Project> currentProject(const QUuid &id) const;

    void setRemovalErrorMessage(std::optional<QString> message);
    void setCreationErrorMessage(std::optional<QString> message);
    [[nodiscard]] std::optional<QString> alertMessage(AlertKind kind) const;
    [[nodiscard]] static QString alertTitle(AlertKind kind);
    void queueAlerts();
    void showNextAlert();
    void alertFinished(AlertKind kind);
    [[nodiscard]] QWidget *alertHost();

    ProjectsPageServices m_services;
    core::BuiltInComponentCatalog m_componentCatalog;
    bool m_attached = false;

    QPushButton *m_newProject;
    QStackedWidget *m_content;
    QWidget *m_list;
    QVBoxLayout *m_listLayout;
    QHash<QUuid, ProjectRowView *> m_rows;

    QPointer<CreateProjectView> m_createSheet;
    QPointer<ProjectSettingsView> m_settingsSheet;
    QPointer<ProjectLogsView> m_logsSheet;
    QPointer<ProjectLANAccessView> m_lanSheet;
    std::optional<core::Project> m_pendingRemoval;
    QPointer<QMessageBox> m_confirmation;

    std::optional<QString> m_removalErrorMessage;
    std::optional<QString> m_creationErrorMessage;
    QList<AlertKind> m_alertQueue;
    std::optional<AlertKind> m_shownAlert;
    QPointer<QMessageBox> m_alertBox;
    // The box shown now, to tell its end apart from an earlier box's.
    const QObject *m_shownBox = nullptr;
    QTimer m_alertTimer;
};

} // namespace tavolen::ui
