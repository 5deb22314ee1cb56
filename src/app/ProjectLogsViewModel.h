#pragma once

#include "app/ProjectDirectoryAccessing.h"
#include "core/Project.h"
#include "runtime/DevelopmentRuntime.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace tavolen::app {

// The logs sheet's state: the last lines of one of a project's container logs, read through a
// runtime of the application's own. One read at a time; a read's result is dropped when the
// selection changed while it ran. Main thread only. Whoever runs refresh() keeps the view model
// alive until it returns (hold it in a shared_ptr).
class ProjectLogsViewModel final : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString contents READ contents NOTIFY contentsChanged)
    Q_PROPERTY(std::optional<QString> errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(tavolen::core::ProjectLogService selectedService READ selectedService WRITE
                   setSelectedService NOTIFY selectedServiceChanged)

public:
    // How many lines a read asks for.
    static constexpr qint64 tailLines = 200;

    // `access` is held around each read; none: folders need no access.
    ProjectLogsViewModel(core::Project project,
                         std::shared_ptr<runtime::DevelopmentRuntime> runtime,
                         std::shared_ptr<ProjectDirectoryAccessing> access = nullptr,
                         QObject *parent = nullptr);

    [[nodiscard]] const QString &contents() const { return m_contents; }
    [[nodiscard]] const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    [[nodiscard]] bool isLoading() const { return m_isLoading; }
    [[nodiscard]] core::ProjectLogService selectedService() const { return m_selectedService; }
    [[nodiscard]] const core::Project &project() const { return m_project; }

    void setSelectedService(core::ProjectLogService service);

    // Reads the selected service's log. Returns at once while a read runs; never throws.
    QCoro::Task<void> refresh();

signals:
    void contentsChanged();
    void errorMessageChanged();
    void isLoadingChanged();
    void selectedServiceChanged();

private:
    void setContents(QString contents);
    void setErrorMessage(std::optional<QString> message);
    void setIsLoading(bool loading);

    core::Project m_project;
    std::shared_ptr<runtime::DevelopmentRuntime> m_runtime;
    std::shared_ptr<ProjectDirectoryAccessing> m_access;
    QString m_contents;
    std::optional<QString> m_errorMessage;
    bool m_isLoading = false;
    core::ProjectLogService m_selectedService = core::ProjectLogService::App;
};

} // namespace tavolen::app
