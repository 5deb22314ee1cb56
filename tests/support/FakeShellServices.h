/*
 * In-memory implementations of the shell's definition storage, project storage, environment
 * preparation and application log, plus a helper that builds a project. Tests drive them through
 * public fields: an optional failure string makes the next load or preparation throw core::Error,
 * and counters and lists record what was asked. hold() and release() park loads or preparations on
 * a shared promise until the test finishes it. Every call waiting at that moment holds a future of
 * the same promise, so one release() resumes them all, and later calls pass straight through.
 */
#pragma once

#include "app/ApplicationLogging.h"
#include "app/EnvironmentPreparationActivity.h"
#include "app/EnvironmentPreparationServing.h"
#include "core/Error.h"
#include "core/ProjectStorage.h"

#include <QFuture>
#include <QPromise>

#include <qcoro/qcorofuture.h>

#include <memory>
#include <optional>

namespace tavolen::testing {

// Custom definitions in memory, for the shell's view models; reading can be made to fail.
class FakeShellDefinitionStorage final : public core::EnvironmentDefinitionStorage
{
public:
    QCoro::Task<QList<core::EnvironmentDefinition>> loadDefinitions() override
    {
        // Counted before the failure check, so a failed read still counts as a load.
        ++loads;
        if (loadFailure) {
            throw core::Error(*loadFailure);
        }
        // A copy, so a caller that changes the list leaves `definitions` as it was.
        co_return QList<core::EnvironmentDefinition>(definitions);
    }
    QCoro::Task<void> saveDefinitions(QList<core::EnvironmentDefinition> saved) override
    {
        ++saves;
        definitions = std::move(saved);
        co_return;
    }

    QList<core::EnvironmentDefinition> definitions;
    std::optional<QString> loadFailure;
    int loads = 0;
    int saves = 0;
};

// Projects in memory; reading can be made to fail.
class FakeShellProjectStorage final : public core::ProjectStorage
{
public:
    QCoro::Task<QList<core::Project>> loadProjects() override
    {
        // The failure and the copy of `projects` are taken after the wait, so a test may change
        // them while a load is held.
        if (m_gate) {
            QFuture<void> released = m_gate->future();
            co_await released;
        }
        if (loadFailure) {
            throw core::Error(*loadFailure);
        }
        co_return QList<core::Project>(projects);
    }
    QCoro::Task<void> saveProjects(QList<core::Project> saved) override
    {
        projects = std::move(saved);
        co_return;
    }

    // Loads from now on wait until release().
    void hold()
    {
        m_gate = std::make_shared<QPromise<void>>();
        m_gate->start();
    }
    void release()
    {
        // The gate is cleared before it is finished, so calls after release() no longer wait and a
        // second release() does nothing.
        if (const auto gate = std::exchange(m_gate, nullptr)) {
            gate->finish();
        }
    }

    QList<core::Project> projects;
    std::optional<QString> loadFailure;

private:
    std::shared_ptr<QPromise<void>> m_gate;
};

// Records the definitions it prepares; a preparation can be held until released, and can fail.
// `onPrepared` runs when a preparation succeeds (a test writes the templates there). Like the
// real service, it registers each preparation with `activity` while it runs, when one is given.
class FakeShellPreparation final : public app::EnvironmentPreparationServing
{
public:
    QCoro::Task<void> prepare(core::EnvironmentDefinition definition) override
    {
        // Recorded before any wait or failure, so held and failed preparations are listed too.
        prepared.append(definition.id);
        std::optional<app::EnvironmentPreparationActivity::Registration> registration;
        if (activity) {
            // The registration sits in the coroutine frame until prepare() returns or throws, so
            // it covers the whole wait.
            registration.emplace(activity, QUuid::createUuid(), definition.id);
        }
        if (m_gate) {
            QFuture<void> released = m_gate->future();
            co_await released;
        }
        if (failure) {
            throw core::Error(*failure);
        }
        // Reached only after the wait and only when no failure is set.
        if (onPrepared) {
            onPrepared(definition);
        }
    }

    void hold()
    {
        m_gate = std::make_shared<QPromise<void>>();
        m_gate->start();
    }
    void release()
    {
        if (const auto gate = std::exchange(m_gate, nullptr)) {
            gate->finish();
        }
    }

    QStringList prepared;
    std::optional<QString> failure;
    std::function<void(const core::EnvironmentDefinition &)> onPrepared;
    std::shared_ptr<app::EnvironmentPreparationActivity> activity;

private:
    std::shared_ptr<QPromise<void>> m_gate;
};

// Keeps the entries it is given in memory.
class FakeShellApplicationLog final : public app::ApplicationLogging
{
public:
    QCoro::Task<void> log(core::LogSeverity severity,
                          core::LogCategory category,
                          QString message,
                          std::optional<QString> source,
                          std::optional<QString> command,
                          std::optional<qint32> exitCode,
                          std::optional<QUuid> projectID) override
    {
        core::LogEntry entry;
        // Each entry gets a fresh id and a UTC timestamp, since callers pass neither.
        entry.id = QUuid::createUuid();
        entry.timestamp = QDateTime::currentDateTimeUtc();
        entry.severity = severity;
        entry.category = category;
        entry.message = std::move(message);
        entry.source = std::move(source);
        entry.command = std::move(command);
        entry.exitCode = exitCode;
        entry.projectID = projectID;
        stored.append(entry);
        co_return;
    }
    QCoro::Task<QList<core::LogEntry>> entries() override
    {
        co_return QList<core::LogEntry>(stored);
    }
    // The filters are ignored: every stored entry comes back, whatever category or severity is
    // asked for.
    QCoro::Task<QList<core::LogEntry>> entries(std::optional<core::LogCategory>,
                                               std::optional<core::LogSeverity>) override
    {
        co_return QList<core::LogEntry>(stored);
    }
    QCoro::Task<void> clear() override
    {
        stored.clear();
        co_return;
    }

    QList<core::LogEntry> stored;
};

// Each call makes a fresh random id, so two projects with the same name stay distinct. The state
// defaults to stopped.
inline core::Project projectNamed(const QString &name,
                                  core::ProjectState state = core::ProjectState::stopped())
{
    core::Project project;
    project.id = QUuid::createUuid();
    project.name = name;
    project.state = std::move(state);
    return project;
}

} // namespace tavolen::testing
