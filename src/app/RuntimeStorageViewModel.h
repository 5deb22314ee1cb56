#pragma once

#include "app/EnvironmentPreparationActivity.h"
#include "app/ProjectsViewModel.h"
#include "app/RuntimeStorageSnapshot.h"
#include "core/ProjectStorage.h"
#include "core/TavolenRuntimePaths.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace tavolen::app {

// The model of the runtime storage screen: measures the runtime directory by category off the
// main thread, and removes the reusable cache or the container folders of projects that are no
// longer listed. Clean-ups never touch what a project or a running preparation uses. Main thread
// only; whoever awaits one of its tasks keeps it alive until the task ends.
class RuntimeStorageViewModel : public QObject
{
    Q_OBJECT

public:
    // Removes one entry below the runtime directory; throws core::FileError.
    using Remover = std::function<void(const QString &path)>;

    RuntimeStorageViewModel(core::TavolenRuntimePaths paths,
                            std::shared_ptr<core::ProjectStorage> projectStorage,
                            std::shared_ptr<const EnvironmentPreparationActivity> preparations,
                            Remover remover = defaultRemover(),
                            QObject *parent = nullptr);

    // Descriptor-walking removal that follows no link.
    [[nodiscard]] static Remover defaultRemover();

    [[nodiscard]] const core::TavolenRuntimePaths &paths() const { return m_paths; }
    // Absent until the first measurement completes.
    [[nodiscard]] const std::optional<RuntimeStorageSnapshot> &snapshot() const
    {
        return m_snapshot;
    }
    [[nodiscard]] bool isWorking() const { return m_activeOperations > 0; }
    [[nodiscard]] const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    // A project is starting, running or stopping, or a preparation runs: the cache removal
    // would be refused, so it is not offered.
    [[nodiscard]] bool isCacheInUse() const { return m_cacheInUse; }

    // Follows the projects as the application holds them, rather than as last read from the
    // projects file, to tell whether the cache is in use.
    void followProjects(const ProjectsViewModel &projects);

    // Measures again; never fails (a projects file that cannot be read sets `errorMessage` and
    // keeps the old snapshot).
    QCoro::Task<void> refresh();
    // Empties the cache folders, then measures again. Refused with a message while a project is
    // starting, running or stopping or a preparation runs; stops at the first entry that cannot
    // be removed.
    QCoro::Task<void> removeReusableCache();
    // Removes the container folders of projects that are not in the projects list (and not a
    // running preparation's), then measures again; stops at the first failure.
    QCoro::Task<void> removeProjectLeftovers();

signals:
    void snapshotChanged();
    void isWorkingChanged();
    void errorMessageChanged();
    void isCacheInUseChanged();

private:
    // Counts overlapping operations, so `isWorking` ends with the last of them.
    class WorkScope;

    // Removes the entries in order; the first failure's text, or none.
    std::optional<QString> removeAll(const QStringList &entries) const;
    void setSnapshot(RuntimeStorageSnapshot snapshot);
    void setErrorMessage(std::optional<QString> message);
    void changeActiveOperations(int change);
    // Projects read from the projects file; ignored while the application's are followed.
    void noteStoredProjects(const QList<core::Project> &projects);
    // Takes `isCacheInUse` from the projects last seen and the preparations.
    void updateCacheInUse();

    core::TavolenRuntimePaths m_paths;
    std::shared_ptr<core::ProjectStorage> m_projectStorage;
    std::shared_ptr<const EnvironmentPreparationActivity> m_preparations;
    Remover m_remover;
    std::optional<RuntimeStorageSnapshot> m_snapshot;
    int m_activeOperations = 0;
    std::optional<QString> m_errorMessage;
    QPointer<const ProjectsViewModel> m_followedProjects;
    // The followed projects, or else those last read from the projects file.
    QList<core::Project> m_seenProjects;
    // Written by updateCacheInUse() only.
    bool m_cacheInUse = false;
};

} // namespace tavolen::app
