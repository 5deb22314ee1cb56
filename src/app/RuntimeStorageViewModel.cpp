/*
 * Drives the storage screen from the main thread. Each task opens a WorkScope so that isWorking
 * covers overlapping operations. It then reads the projects from storage and either runs
 * RuntimeStorageMeasurement::measure on a QtConcurrent pool thread, or removes entries
 * synchronously through the injected remover and measures again. The cache-in-use flag is
 * recomputed from the seen projects and the preparation activity whenever either changes. The seen
 * projects come from a followed ProjectsViewModel when one is set, and otherwise from each read of
 * the projects file.
 */
#include "app/RuntimeStorageViewModel.h"

#include "app/ErrorDescription.h"
#include "app/RuntimeStorageMeasurement.h"
#include "core/Files.h"

#include <QDir>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

namespace tavolen::app {

namespace {

QSet<QString> projectIDTexts(const QList<core::Project> &projects)
{
    QSet<QString> ids;
    for (const core::Project &project : projects) {
        ids.insert(project.id.toString(QUuid::WithoutBraces).toUpper());
    }
    return ids;
}

bool isInTransitionOrRunning(const core::Project &project)
{
    switch (project.state.kind()) {
    case core::ProjectState::Case::Starting:
    case core::ProjectState::Case::Running:
    case core::ProjectState::Case::Stopping:
        return true;
    case core::ProjectState::Case::Stopped:
    case core::ProjectState::Case::Failed:
        return false;
    }
    // A state outside the listed cases counts as in use, so an unknown state blocks the cache
    // removal rather than allowing it.
    return true;
}

} // namespace

class RuntimeStorageViewModel::WorkScope
{
public:
    explicit WorkScope(RuntimeStorageViewModel &model)
        : m_model(model)
    {
        // Constructed at the start of a task; released by end() or by the destructor, which also
        // runs on co_return.
        m_model.changeActiveOperations(+1);
    }
    ~WorkScope() { end(); }
    WorkScope(const WorkScope &) = delete;
    WorkScope &operator=(const WorkScope &) = delete;
    WorkScope(WorkScope &&) = delete;
    WorkScope &operator=(WorkScope &&) = delete;

    void end()
    {
        // The flag makes end() idempotent, so the explicit end() and the destructor together
        // decrement only once.
        if (m_active) {
            m_active = false;
            m_model.changeActiveOperations(-1);
        }
    }

private:
    RuntimeStorageViewModel &m_model;
    bool m_active = true;
};

RuntimeStorageViewModel::RuntimeStorageViewModel(
    core::TavolenRuntimePaths paths,
    std::shared_ptr<core::ProjectStorage> projectStorage,
    std::shared_ptr<const EnvironmentPreparationActivity> preparations,
    Remover remover,
    QObject *parent)
    : QObject(parent)
    , m_paths(std::move(paths))
    , m_projectStorage(std::move(projectStorage))
    , m_preparations(std::move(preparations))
    , m_remover(std::move(remover))
{
    updateCacheInUse();
    connect(m_preparations.get(),
            &EnvironmentPreparationActivity::changed,
            this,
            &RuntimeStorageViewModel::updateCacheInUse);
}

void RuntimeStorageViewModel::followProjects(const ProjectsViewModel &projects)
{
    // Held as a QPointer: once the followed model is destroyed, the pointer is null and
    // noteStoredProjects() takes over again.
    m_followedProjects = &projects;
    const auto follow = [this, &projects] {
        m_seenProjects = projects.projects();
        updateCacheInUse();
    };
    connect(&projects, &ProjectsViewModel::projectsChanged, this, follow);
    follow();
}

void RuntimeStorageViewModel::noteStoredProjects(const QList<core::Project> &projects)
{
    if (!m_followedProjects) {
        m_seenProjects = projects;
        updateCacheInUse();
    }
}

void RuntimeStorageViewModel::updateCacheInUse()
{
    const bool inUse
        = m_preparations->isPreparing()
          || std::any_of(m_seenProjects.cbegin(), m_seenProjects.cend(), isInTransitionOrRunning);
    if (inUse != m_cacheInUse) {
        m_cacheInUse = inUse;
        emit isCacheInUseChanged();
    }
}

RuntimeStorageViewModel::Remover RuntimeStorageViewModel::defaultRemover()
{
    return [](const QString &path) { core::removeTree(path); };
}

QCoro::Task<void> RuntimeStorageViewModel::refresh()
{
    WorkScope work(*this);
    setErrorMessage(std::nullopt);
    QList<core::Project> projects;
    try {
        projects = co_await m_projectStorage->loadProjects();
    } catch (const std::exception &error) {
        setErrorMessage(errorDescription(error));
        co_return;
    }
    noteStoredProjects(projects);
    // Projects of running preparations are added so that their container folders are not counted
    // as project data before those projects appear in the list.
    QSet<QString> ids = projectIDTexts(projects);
    for (const QUuid &preparing : m_preparations->projectIDs()) {
        ids.insert(preparing.toString(QUuid::WithoutBraces).toUpper());
    }
    const core::TavolenRuntimePaths paths = m_paths;
    // The measurement runs on a pool thread with copies of the paths and identifiers; the
    // coroutine continues when the future finishes.
    QFuture<RuntimeStorageSnapshot> measuring
        = QtConcurrent::run(&RuntimeStorageMeasurement::measure, paths, ids);
    const RuntimeStorageSnapshot measured = co_await measuring;
    setSnapshot(measured);
}

QCoro::Task<void> RuntimeStorageViewModel::removeReusableCache()
{
    WorkScope work(*this);
    setErrorMessage(std::nullopt);
    QList<core::Project> projects;
    try {
        projects = co_await m_projectStorage->loadProjects();
    } catch (const std::exception &error) {
        setErrorMessage(errorDescription(error));
        co_return;
    }
    noteStoredProjects(projects);
    // Checked after the wait and followed by the removal without another one in between.
    if (isCacheInUse()
        || std::any_of(projects.cbegin(), projects.cend(), isInTransitionOrRunning)) {
        setErrorMessage(qtTrId("storage.cache.error.inUse"));
        co_return;
    }
    const std::optional<QString> failure
        = removeAll(RuntimeStorageMeasurement::cacheEntries(m_paths));
    // The removal's count is released before refresh() opens its own scope for the measurement.
    work.end();
    co_await refresh();
    // refresh() clears the message on entry, so the removal failure is set afterwards, unless
    // refresh() reported a projects file error of its own.
    if (failure && !m_errorMessage) {
        setErrorMessage(failure);
    }
}

QCoro::Task<void> RuntimeStorageViewModel::removeProjectLeftovers()
{
    QList<core::Project> projects;
    try {
        projects = co_await m_projectStorage->loadProjects();
    } catch (const std::exception &error) {
        setErrorMessage(errorDescription(error));
        co_return;
    }
    QSet<QString> ids = projectIDTexts(projects);
    for (const QUuid &preparing : m_preparations->projectIDs()) {
        ids.insert(preparing.toString(QUuid::WithoutBraces).toUpper());
    }
    WorkScope work(*this);
    setErrorMessage(std::nullopt);
    QStringList entries;
    // Orphan names are relative to "images/containers"; they are joined to the absolute images
    // directory for the remover.
    const QDir containers(QDir(m_paths.imagesDirectory()).filePath(QStringLiteral("containers")));
    for (const QString &orphan : RuntimeStorageMeasurement::orphanContainers(m_paths, ids)) {
        entries.append(containers.filePath(orphan));
    }
    const std::optional<QString> failure = removeAll(entries);
    work.end();
    co_await refresh();
    if (failure && !m_errorMessage) {
        setErrorMessage(failure);
    }
}

std::optional<QString> RuntimeStorageViewModel::removeAll(const QStringList &entries) const
{
    for (const QString &entry : entries) {
        try {
            m_remover(entry);
        } catch (const std::exception &error) {
            // Entries removed before the failure stay removed, and later ones are not tried.
            return errorDescription(error);
        }
    }
    return std::nullopt;
}

void RuntimeStorageViewModel::setSnapshot(RuntimeStorageSnapshot snapshot)
{
    if (m_snapshot == snapshot) {
        return;
    }
    m_snapshot = snapshot;
    emit snapshotChanged();
}

void RuntimeStorageViewModel::setErrorMessage(std::optional<QString> message)
{
    if (message == m_errorMessage) {
        return;
    }
    m_errorMessage = std::move(message);
    emit errorMessageChanged();
}

void RuntimeStorageViewModel::changeActiveOperations(int change)
{
    // Only a crossing of zero emits: going from 0 to 1 and from 1 to 0 signals, while 1 to 2 and 2
    // to 1 do not.
    const bool wasWorking = isWorking();
    m_activeOperations += change;
    if (wasWorking != isWorking()) {
        emit isWorkingChanged();
    }
}

} // namespace tavolen::app
