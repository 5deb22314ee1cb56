/*
 * Turns user requests on the project list into checked, stored changes: creation, settings edits,
 * removal and revealing a folder. Each entry point validates against the list, including creations
 * still saving. It then reserves the project or marks it busy, awaits its collaborators, and
 * writes the result onto the list as it stands after the waits, because other coroutines may
 * change the list meanwhile. A settings change is an edit function applied to whatever record is
 * current. persist saves it and puts the record and the entry page back when the save fails, and
 * restartWith wraps it in stop, save and start.
 */
#include "app/ProjectEditing.h"

#include "app/ProjectEnvironmentChoices.h"
#include "app/ProjectLifecycle.h"
#include "app/ProjectList.h"
#include "app/ProjectRefusal.h"
#include "app/ProjectsPageRules.h"
#include "core/ComponentCatalog.h"
#include "core/EnvironmentDefinitionCatalog.h"
#include "core/ImageReference.h"
#include "runtime/TavolenProjectContainerSpecificationBuilder.h"

#include <utility>

namespace tavolen::app {

namespace {

using core::DevelopmentRuntimeID;
using core::Project;
using core::ProjectDesiredState;
using core::ProjectState;

// Throws when the runtime cannot build the project's containers; the registry host does not
// matter for that.
void checkBuildable(const Project &project)
{
    (void)runtime::TavolenProjectContainerSpecificationBuilder(
        core::BuiltInEnvironmentDefinitionCatalog().definitions(),
        core::ImageReference::publicRegistry.toString())
        .specification(project);
}

} // namespace

// The list, the environment choices and the lifecycle are held by reference, so all three must
// outlive this object.
ProjectEditing::ProjectEditing(ProjectList &projects,
                               ProjectEnvironmentChoices &environments,
                               ProjectLifecycle &lifecycle,
                               Collaborators collaborators)
    : m_projects(projects)
    , m_environments(environments)
    , m_lifecycle(lifecycle)
    , m_collaborators(std::move(collaborators))
{}

// ---- Creation

QCoro::Task<void> ProjectEditing::create(ProjectCreationInput input)
{
    // Creations still saving count as listed: their folders, domains and ports are taken.
    const QList<Project> taken = m_projects.withCreations();
    // Creation passes the folder URL, while updateSettings passes none, so the folder reaches
    // checkProjectInput only here.
    const ProjectInputFields fields{input.name,
                                    input.localDomain,
                                    input.environmentID,
                                    input.customEnvironmentDefinition,
                                    input.directoryURL};
    // Any throw here comes before a port is allocated or anything is stored, so a refused input
    // leaves the list as it was.
    const CheckedProjectInput checked = checkProjectInput(fields, taken, m_environments);

    // Declared outside the block so that both outlive the access and the reservation, which end at
    // the block's closing brace.
    QList<Project> saved;
    Project created;
    {
        // Lives until the block's closing brace, so it spans the bookmark, the creation service
        // and the first save, but not the list update or the definition save after it.
        const ScopedProjectDirectoryAccess access(m_collaborators.directoryAccess,
                                                  input.directoryURL);
        Project project;
        project.id = QUuid::createUuid();
        project.name = checked.name;
        project.directoryURL = input.directoryURL;
        project.directoryBookmarkData
            = m_collaborators.bookmarkManager->bookmarkData(input.directoryURL);
        project.localDomain = checked.localDomain;
        // The three allocators all receive the same `taken` list, which includes creations that
        // are still saving.
        project.hostPort = m_collaborators.portAllocator->nextPort(taken);
        project.httpsPort = m_collaborators.httpsPortAllocator->nextPort(taken);
        // Only an environment with a database service gets a database port; otherwise the field is
        // left as the default Project holds.
        if (m_environments.usesDatabase(input.environmentID, input.customEnvironmentDefinition)) {
            project.databasePort = m_collaborators.databasePortAllocator->nextPort(taken);
        }
        project.environmentID = input.environmentID;
        project.customEnvironmentDefinition = input.customEnvironmentDefinition;
        project.runtimeID = input.runtimeID;
        // A new project is always recorded as stopped.
        project.state = ProjectState::stopped();
        project.createdAt = m_collaborators.now();
        // Runs before the creation service is called, so a project the runtime cannot build is
        // refused before that step.
        checkBuildable(project);
        // The project the service returns is the one stored and listed, not the local `project`.
        created = m_collaborators.creationService->create(project).project;

        saved = m_projects.projects();
        saved.append(created);
        // While the reservation lives, `created` counts in withCreations, so a concurrent create
        // sees its domain and ports as taken.
        const auto reservation = m_projects.reserveCreation(created);
        // If this save throws, the reservation and the access end with the block and the list
        // never gains the project.
        co_await m_projects.save(saved);
    }
    // The project is stored: it stays, added to the list as it is now.
    QList<Project> current = m_projects.projects();
    // Appended to the list as it is after the save, not to `saved`, so changes made during the
    // wait are kept.
    current.append(created);
    m_projects.set(std::move(current));
    // Passes the list that was written, so the list as it now stands can be written again if it
    // changed during the first save.
    co_await m_projects.saveAgainIfChangedSince(saved);
    // Runs only after the project is stored, so a failure here is thrown but cannot take the
    // project back out.
    co_await m_environments.saveCustomDefinition(input.customEnvironmentDefinition);
}

// ---- Settings

QCoro::Task<void> ProjectEditing::updateSettings(QUuid id, ProjectSettingsInput input)
{
    // An unknown id is refused as not found before the busy check. A listed project with no
    // actionable index is refused as busy.
    const std::optional<qsizetype> index = m_projects.indexOf(id);
    if (!index) {
        throw ProjectRefusal(ProjectRefusal::Case::ProjectNotFound);
    }
    if (!m_projects.actionableIndex(id)) {
        throw ProjectRefusal(ProjectRefusal::Case::ProjectBusy);
    }
    // A copy, because the list may change across the awaits below.
    const Project previous = m_projects.projects().at(*index);
    QList<Project> others = m_projects.withCreations();
    // The project itself is left out, so keeping its own name or domain is no clash.
    others.removeIf([&id](const Project &project) { return project.id == id; });
    const ProjectInputFields fields{input.name,
                                    input.localDomain,
                                    input.environmentID,
                                    input.customEnvironmentDefinition,
                                    std::nullopt};
    const CheckedProjectInput checked = checkProjectInput(fields, others, m_environments);
    // The old environment is computed before anything changes. It is used only to rewrite the
    // entry page, and only when the environment changes.
    const std::optional<core::Environment> previousEnvironment = ProjectsPageRules::environment(
        previous, m_environments.available(), core::BuiltInComponentCatalog());

    // The custom definition is compared too, so editing a custom definition under the same
    // identifier counts as a change.
    const bool environmentChanged
        = input.environmentID != previous.environmentID
          || input.customEnvironmentDefinition != previous.customEnvironmentDefinition;
    const bool isRunning = previous.state.kind() == ProjectState::Case::Running;
    std::optional<qint64> databasePort;
    // A running project whose environment stays keeps its port exactly, even when it has none.
    // Otherwise a database environment keeps the old port or allocates one, and any other
    // environment leaves the port unset. For example, a stopped project moving to an environment
    // without a database loses its port.
    if (isRunning && !environmentChanged) {
        databasePort = previous.databasePort;
    } else if (m_environments.usesDatabase(input.environmentID,
                                           input.customEnvironmentDefinition)) {
        databasePort
            = previous.databasePort
                  ? previous.databasePort
                  : m_collaborators.databasePortAllocator->nextPort(m_projects.withCreations());
    }
    // A record with no runtimeID counts as the built-in runtime. Because the edit always sets the
    // built-in runtime, only a project moving over from another runtime has its certificate trust
    // cleared.
    const bool clearsTrust = previous.runtimeID.value_or(DevelopmentRuntimeID::tavolenRuntime())
                             != DevelopmentRuntimeID::tavolenRuntime();
    // The edit, applied to whatever the record holds when it is written.
    const ProjectEdit edit = [checked, input, databasePort, clearsTrust](Project record) {
        record.name = checked.name;
        record.localDomain = checked.localDomain;
        record.environmentID = input.environmentID;
        record.customEnvironmentDefinition = input.customEnvironmentDefinition;
        record.databasePort = databasePort;
        record.runtimeID = DevelopmentRuntimeID::tavolenRuntime();
        record.lanAccessEnabled = input.lanAccessEnabled;
        if (clearsTrust) {
            record.certificateTrustedAt.reset();
        }
        return record;
    };
    // Checks the edited record before anything is marked busy or saved, so an unbuildable edit
    // changes nothing.
    checkBuildable(edit(previous));

    // A name change alone never restarts the project. A missing lanAccessEnabled counts as false,
    // so setting it to false on such a record causes no restart.
    const bool restart
        = isRunning
          && (environmentChanged || checked.localDomain != previous.localDomain
              || input.lanAccessEnabled != previous.lanAccessEnabled.value_or(false));

    // The project stays busy until updateSettings returns, across both the restart path and the
    // persist path.
    const auto busy = m_projects.markBusy(id);
    if (environmentChanged) {
        // Saved before the record. A later failure does not remove this definition.
        co_await m_environments.saveCustomDefinition(input.customEnvironmentDefinition);
    }
    // Only a changed environment passes the old one on, so the entry page is rewritten only in
    // that case.
    const std::optional<core::Environment> rewrittenFrom
        = environmentChanged ? previousEnvironment : std::nullopt;
    if (restart) {
        co_await restartWith(previous, edit, rewrittenFrom, checked.environment);
    } else {
        co_await persist(id, edit, rewrittenFrom, checked.environment);
    }
}

QCoro::Task<void> ProjectEditing::restartWith(Project previous,
                                              ProjectEdit edit,
                                              std::optional<core::Environment> previousEnvironment,
                                              core::Environment newEnvironment)
{
    const QUuid id = previous.id;
    // The runtime comes from the old record, so a project that is moving to the built-in runtime
    // is stopped on its previous one.
    const std::shared_ptr<runtime::DevelopmentRuntime> runtime = m_lifecycle.runtimeFor(previous);
    m_lifecycle.setLifecycleErrorMessage(std::nullopt);
    Project stopping = previous;
    stopping.state = ProjectState::stopping();
    // The list shows the project stopping while the stop is awaited.
    m_projects.replace(stopping);
    std::exception_ptr stopFailure;
    try {
        co_await runtime->stop(previous);
    } catch (...) {
        stopFailure = std::current_exception();
    }
    if (stopFailure) {
        // Only the state goes back, onto the current record found by id. A project removed
        // meanwhile is skipped and the failure is still thrown.
        if (const std::optional<qsizetype> at = m_projects.indexOf(id)) {
            Project restored = m_projects.projects().at(*at);
            restored.state = previous.state;
            m_projects.replace(restored);
        }
        std::rethrow_exception(stopFailure);
    }

    // The saved record asks to run, with no host, so it shows as starting until startRecorded
    // finishes.
    const ProjectEdit restarting = [edit](Project record) {
        record = edit(std::move(record));
        record.state = ProjectState::starting();
        record.desiredState = ProjectDesiredState::Running;
        record.runtimeHost.reset();
        return record;
    };
    // The failure is captured and handled after the catch block, because a co_await such as
    // startRecorded's is not allowed inside a handler.
    std::exception_ptr persistFailure;
    try {
        co_await persist(id, restarting, previousEnvironment, newEnvironment);
    } catch (...) {
        persistFailure = std::current_exception();
    }
    if (persistFailure) {
        // The old settings, which the failed save left in place, run again.
        if (const std::optional<qsizetype> at = m_projects.indexOf(id)) {
            // The record persist put back after the failed save, which still holds the old
            // settings.
            Project old = m_projects.projects().at(*at);
            old.state = ProjectState::starting();
            old.runtimeHost.reset();
            m_projects.replace(old);
            co_await m_lifecycle.startRecorded(old);
        }
        std::rethrow_exception(persistFailure);
    }
    if (const std::optional<qsizetype> updated = m_projects.indexOf(id)) {
        // Looked up again, because the record may have changed or been removed during the save.
        co_await m_lifecycle.startRecorded(m_projects.projects().at(*updated));
    }
}

QCoro::Task<void> ProjectEditing::persist(QUuid id,
                                          ProjectEdit edit,
                                          std::optional<core::Environment> previousEnvironment,
                                          core::Environment newEnvironment)
{
    // The project may have gone during earlier awaits, such as restartWith's stop.
    const std::optional<qsizetype> index = m_projects.indexOf(id);
    if (!index) {
        throw ProjectRefusal(ProjectRefusal::Case::ProjectNotFound);
    }
    const Project replaced = m_projects.projects().at(*index);
    // The edit is applied to the record as it is now, so fields changed by others since
    // updateSettings began are kept.
    const Project updated = edit(replaced);
    const ScopedProjectDirectoryAccess access(m_collaborators.directoryAccess,
                                              updated.directoryURL);
    const std::shared_ptr<const ProjectWorkspaceGenerator> workspace
        = m_collaborators.workspaceGenerator;
    bool rewritten = false;
    // `rewritten` records whether a managed entry file was actually changed, so that the reverse
    // rewrite runs only then.
    if (previousEnvironment) {
        rewritten
            = workspace->updateEntryFileIfManaged(updated, *previousEnvironment, newEnvironment);
    }
    // Placed in the list before the save, because the save writes the list's current contents.
    m_projects.replace(updated);

    std::exception_ptr saveFailure;
    try {
        co_await m_projects.save(m_projects.projects());
    } catch (...) {
        saveFailure = std::current_exception();
    }
    if (!saveFailure) {
        co_return;
    }
    // The record as it was before the edit goes back first, whatever the reverse rewrite then
    // does.
    m_projects.replace(replaced);
    if (rewritten) {
        // Throws the reverse rewrite's failure in place of the save's.
        (void)workspace->updateEntryFileIfManaged(updated, newEnvironment, *previousEnvironment);
    }
    std::rethrow_exception(saveFailure);
}

// ---- Removal and reveal

QCoro::Task<void> ProjectEditing::remove(QUuid id)
{
    const std::optional<qsizetype> index = m_projects.indexOf(id);
    if (!index) {
        throw ProjectRefusal(ProjectRefusal::Case::ProjectNotFound);
    }
    const Project project = m_projects.projects().at(*index);
    const ProjectState::Case state = project.state.kind();
    // A project that is busy, starting, running or stopping is refused, so only stopped and failed
    // projects go on.
    if (!m_projects.actionableIndex(id) || state == ProjectState::Case::Starting
        || state == ProjectState::Case::Running || state == ProjectState::Case::Stopping) {
        throw ProjectRefusal(ProjectRefusal::Case::ProjectMustBeStopped);
    }
    // Busy until the end, so that nothing starts the project while the hosts line and its
    // containers go away.
    const auto busy = m_projects.markBusy(id);
    const std::shared_ptr<ProjectDomainMappingManaging> mapping
        = m_collaborators.domainMappingManager;
    // The hosts line goes first. If removing it throws, the resources and the record stay.
    co_await mapping->removeMapping(id);
    const ScopedProjectDirectoryAccess access(m_collaborators.directoryAccess,
                                              project.directoryURL);
    // Resources are always removed through the built-in runtime, whatever runtimeID the project
    // has.
    const std::shared_ptr<runtime::DevelopmentRuntime> runtime = m_lifecycle.builtInRuntime();
    co_await runtime->removeResources(project);

    // The list as it is after the waits, without the project.
    QList<Project> remaining = m_projects.projects();
    // Computed after the awaits, so changes made to other projects meanwhile are kept.
    remaining.removeIf([&id](const Project &candidate) { return candidate.id == id; });
    // Saved before the project leaves the list, so a failed save leaves it listed.
    co_await m_projects.save(remaining);
    m_projects.remove(id);
    co_await m_projects.saveAgainIfChangedSince(remaining);
}

QCoro::Task<void> ProjectEditing::reveal(QUuid id)
{
    const std::optional<qsizetype> index = m_projects.indexOf(id);
    // An unknown id ends quietly, with no message.
    if (!index) {
        co_return;
    }
    const QUrl directory = m_projects.projects().at(*index).directoryURL;
    const std::shared_ptr<ProjectDirectoryRevealing> revealer = m_collaborators.directoryRevealer;
    const ProjectDirectoryRevealOutcome outcome = co_await revealer->reveal(directory);
    // Shown leaves the lifecycle error message as it was; only the two failures set it.
    switch (outcome) {
    case ProjectDirectoryRevealOutcome::Shown:
        break;
    case ProjectDirectoryRevealOutcome::Missing:
        m_lifecycle.setLifecycleErrorMessage(qtTrId("project.folder.error.unavailable"));
        break;
    case ProjectDirectoryRevealOutcome::NotOpened:
        m_lifecycle.setLifecycleErrorMessage(qtTrId("project.folder.error.notOpened"));
        break;
    }
}

} // namespace tavolen::app
