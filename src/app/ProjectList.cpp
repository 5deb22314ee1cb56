/*
 * Holds the project list, the busy set and the resource usage table, each replaced whole through
 * storeChange, so a signal is emitted only when it reports a change. load reads the storage,
 * settles each record an earlier run left, saves only when settling changed something, then
 * publishes the list with set. replace, remove and recordUsage copy the current container, edit
 * the copy and pass it to a setter. Saves write the whole list; saveAgainIfChangedSince writes
 * again when the list moved on during an earlier save.
 */
#include "app/ProjectList.h"

#include "app/ChangeTracking.h"

#include <exception>
#include <utility>

namespace tavolen::app {

using core::Project;
using core::ProjectDesiredState;
using core::ProjectState;

bool isStartingOrStopping(const ProjectState &state)
{
    return state.kind() == ProjectState::Case::Starting
           || state.kind() == ProjectState::Case::Stopping;
}

ProjectDesiredState wantedState(const Project &project)
{
    if (project.desiredState) {
        return *project.desiredState;
    }
    // A record with no desired state counts as wanted Running only when it is Running now; any
    // other state gives Stopped.
    return project.state.kind() == ProjectState::Case::Running ? ProjectDesiredState::Running
                                                               : ProjectDesiredState::Stopped;
}

ProjectList::ProjectList(
    std::shared_ptr<core::ProjectStorage> storage,
    std::shared_ptr<const core::ProjectDirectoryBookmarkManaging> bookmarkManager)
    : m_storage(std::move(storage))
    , m_bookmarkManager(std::move(bookmarkManager))
{}

std::optional<qsizetype> ProjectList::indexOf(const QUuid &id) const
{
    for (qsizetype index = 0; index < m_projects.size(); ++index) {
        if (m_projects.at(index).id == id) {
            return index;
        }
    }
    return std::nullopt;
}

std::optional<qsizetype> ProjectList::actionableIndex(const QUuid &id) const
{
    const std::optional<qsizetype> index = indexOf(id);
    // A project is refused while this process holds it busy or while its record is mid start or
    // stop, even when no operation of this process runs it.
    if (!index || m_busyProjectIDs.contains(id)
        || isStartingOrStopping(m_projects.at(*index).state)) {
        return std::nullopt;
    }
    return index;
}

QList<Project> ProjectList::withCreations() const
{
    QList<Project> projects = m_projects;
    projects.append(m_creationsInProgress);
    return projects;
}

// ---- Storage

QCoro::Task<QList<Project>> ProjectList::load()
{
    // The local reference keeps the storage alive across both awaits.
    const std::shared_ptr<core::ProjectStorage> storage = m_storage;
    QList<Project> loaded = co_await storage->loadProjects();
    bool changed = false;
    for (Project &project : loaded) {
        // settle is called first so every record is settled; with `changed || settle(...)` the
        // records after the first change would be skipped.
        changed = settle(project) || changed;
    }
    if (changed) {
        co_await storage->saveProjects(loaded);
    }
    set(loaded);
    co_return loaded;
}

bool ProjectList::settle(Project &project) const
{
    bool changed = false;
    // A start or stop still recorded means the earlier run ended mid-operation: a Starting record
    // with no desired state gets desired Running, becomes Stopped and loses its host.
    if (isStartingOrStopping(project.state)) {
        if (!project.desiredState) {
            project.desiredState = project.state.kind() == ProjectState::Case::Starting
                                       ? ProjectDesiredState::Running
                                       : ProjectDesiredState::Stopped;
        }
        project.state = ProjectState::stopped();
        project.runtimeHost.reset();
        changed = true;
    }
    // After the branch above, this only fills records that were not starting or stopping, deriving
    // the wish from their current state.
    if (!project.desiredState) {
        project.desiredState = wantedState(project);
        changed = true;
    }
    if (project.runtimeID != core::DevelopmentRuntimeID::tavolenRuntime()) {
        project.runtimeID = core::DevelopmentRuntimeID::tavolenRuntime();
        changed = true;
    }
    if (project.directoryBookmarkData) {
        try {
            const core::ResolvedProjectDirectory resolved
                = m_bookmarkManager->resolveBookmarkData(*project.directoryBookmarkData);
            // The resolved URL is taken even when nothing else changes; only new bookmark data
            // counts as a change, so the URL alone does not trigger a save.
            project.directoryURL = resolved.url;
            if (resolved.isBookmarkStale) {
                try {
                    project.directoryBookmarkData = m_bookmarkManager->bookmarkData(resolved.url);
                    changed = true;
                } catch (const std::exception &) {
                    // The old bookmark stays; it may still resolve next time.
                }
            }
        } catch (const std::exception &) {
            // A folder that cannot be found now leaves the project as stored.
        }
    }
    return changed;
}

QCoro::Task<void> ProjectList::save(QList<Project> projects)
{
    const std::shared_ptr<core::ProjectStorage> storage = m_storage;
    co_await storage->saveProjects(projects);
}

QCoro::Task<void> ProjectList::saveIgnoringFailure()
{
    try {
        co_await save(m_projects);
    } catch (const std::exception &) {
        // The list in memory stays; the next save writes it.
    }
}

QCoro::Task<void> ProjectList::saveAgainIfChangedSince(QList<Project> saved)
{
    // Compares whole lists: any edit during the earlier save, to any project, causes a second
    // save.
    if (m_projects != saved) {
        co_await saveIgnoringFailure();
    }
}

// ---- Changes

void ProjectList::set(QList<Project> projects)
{
    if (storeChange(m_projects, std::move(projects))) {
        emit projectsChanged();
    }
}

void ProjectList::replace(const Project &project)
{
    const std::optional<qsizetype> index = indexOf(project.id);
    if (!index) {
        return;
    }
    // Editing a copy and passing it to set lets storeChange compare it with the current list.
    QList<Project> projects = m_projects;
    projects[*index] = project;
    set(std::move(projects));
}

void ProjectList::remove(const QUuid &id)
{
    QList<Project> projects = m_projects;
    projects.removeIf([&id](const Project &candidate) { return candidate.id == id; });
    set(std::move(projects));
    ProjectResourceUsageTable usage = m_resourceUsage;
    // The project's usage goes with it so the table never keeps an entry for an unlisted project.
    usage.remove(id);
    setResourceUsage(std::move(usage));
}

void ProjectList::recordUsage(const QUuid &id, const core::ProjectRuntimeResourceUsage &usage)
{
    if (!indexOf(id)) {
        return;
    }
    ProjectResourceUsageTable table = m_resourceUsage;
    table.insert(id, usage);
    setResourceUsage(std::move(table));
}

void ProjectList::setResourceUsage(ProjectResourceUsageTable usage)
{
    if (storeChange(m_resourceUsage, std::move(usage))) {
        emit resourceUsageChanged();
    }
}

void ProjectList::setBusy(const QUuid &id, bool busy)
{
    // Marking an already busy id, or clearing one not busy, leaves an equal set, so no signal is
    // emitted.
    QSet<QUuid> ids = m_busyProjectIDs;
    if (busy) {
        ids.insert(id);
    } else {
        ids.remove(id);
    }
    if (storeChange(m_busyProjectIDs, std::move(ids))) {
        emit busyProjectIDsChanged();
    }
}

} // namespace tavolen::app
