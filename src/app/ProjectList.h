#pragma once

#include "core/Project.h"
#include "core/ProjectStorage.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QScopeGuard>
#include <QSet>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace tavolen::app {

// The last resource usage reported for each project, by project id.
using ProjectResourceUsageTable = QHash<QUuid, core::ProjectRuntimeResourceUsage>;

// Whether the project is between a start or stop and its end.
[[nodiscard]] bool isStartingOrStopping(const core::ProjectState &state);
// What a project should be when the application starts again: its desired state, or, when none
// is recorded, what it was last.
[[nodiscard]] core::ProjectDesiredState wantedState(const core::Project &project);

// The stored projects as the screens see them, with their last resource usage, the projects an
// operation of this process is handling, and the creations whose save has not ended. Lives on the
// main thread; an equal value is stored without notifying.
class ProjectList final : public QObject
{
    Q_OBJECT

public:
    ProjectList(std::shared_ptr<core::ProjectStorage> storage,
                std::shared_ptr<const core::ProjectDirectoryBookmarkManaging> bookmarkManager);

    [[nodiscard]] const QList<core::Project> &projects() const { return m_projects; }
    [[nodiscard]] const ProjectResourceUsageTable &resourceUsage() const { return m_resourceUsage; }
    [[nodiscard]] const QSet<QUuid> &busyProjectIDs() const { return m_busyProjectIDs; }

    [[nodiscard]] std::optional<qsizetype> indexOf(const QUuid &id) const;
    // The project's index, unless it is missing, busy, starting or stopping.
    [[nodiscard]] std::optional<qsizetype> actionableIndex(const QUuid &id) const;
    // The listed projects followed by those whose creation is still saving: their folders,
    // domains and ports are taken.
    [[nodiscard]] QList<core::Project> withCreations() const;

    // Reads the stored projects and settles what an earlier run left: a start or stop that never
    // ended, a missing desired state, another runtime, a moved folder. Saves them when that
    // changed anything, then lists them. Throws the storage's errors.
    QCoro::Task<QList<core::Project>> load();
    // Throws the storage's errors.
    QCoro::Task<void> save(QList<core::Project> projects);
    // Saves the whole current list; a failure is dropped.
    QCoro::Task<void> saveIgnoringFailure();
    // Saves the current list again when it differs from `saved`, the list a save that has just
    // succeeded wrote: an operation that ran during that save may have written an older list.
    QCoro::Task<void> saveAgainIfChangedSince(QList<core::Project> saved);

    void set(QList<core::Project> projects);
    // Replaces the record with the same id, if it is still there.
    void replace(const core::Project &project);
    // Takes the project and its usage off the list.
    void remove(const QUuid &id);
    // Keeps a listed project's latest usage; an unlisted project gets no entry.
    void recordUsage(const QUuid &id, const core::ProjectRuntimeResourceUsage &usage);

    // Counts the project as busy until the returned guard ends.
    [[nodiscard]] auto markBusy(QUuid id)
    {
        setBusy(id, true);
        return qScopeGuard([this, id] { setBusy(id, false); });
    }
    // Counts the project among the creations in progress until the returned guard ends.
    [[nodiscard]] auto reserveCreation(core::Project project)
    {
        const QUuid id = project.id;
        m_creationsInProgress.append(std::move(project));
        return qScopeGuard([this, id] {
            m_creationsInProgress.removeIf(
                [&id](const core::Project &candidate) { return candidate.id == id; });
        });
    }

signals:
    void projectsChanged();
    void resourceUsageChanged();
    void busyProjectIDsChanged();

private:
    void setBusy(const QUuid &id, bool busy);
    void setResourceUsage(ProjectResourceUsageTable usage);
    // Settles one loaded record; whether it changed.
    bool settle(core::Project &project) const;

    std::shared_ptr<core::ProjectStorage> m_storage;
    std::shared_ptr<const core::ProjectDirectoryBookmarkManaging> m_bookmarkManager;
    QList<core::Project> m_projects;
    ProjectResourceUsageTable m_resourceUsage;
    QSet<QUuid> m_busyProjectIDs;
    QList<core::Project> m_creationsInProgress;
};

} // namespace tavolen::app
