/*
 * Prepares an environment's templates by sending one throw-away project through the runtime. Each
 * step depends on the one before: resolve the definition, register with the activity, require a
 * Ready runtime, make a private folder, write the workspace, then pull, start, stop and remove the
 * project's resources. The registration and the FolderRemoval guard are locals of the coroutine,
 * so they stay alive across every suspension. C++ destroys them in reverse order, so the folder is
 * removed before the registration ends. After a runtime failure, stop and resource removal are
 * attempted once more, and then the first error is thrown again.
 */
#include "app/LocalEnvironmentPreparationService.h"

#include "core/ComponentCatalog.h"
#include "core/Files.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <exception>
#include <stop_token>
#include <sys/stat.h>

namespace tavolen::app {

namespace {

// Removes the throw-away folder when the preparation ends, however it ends; a failed removal is
// ignored.
class FolderRemoval
{
public:
    explicit FolderRemoval(QString path)
        : m_path(std::move(path))
    {}
    // The removal's core::Error is swallowed so that a destructor which may run during unwinding
    // cannot throw over the preparation's own error.
    ~FolderRemoval()
    {
        try {
            core::removeTree(m_path);
        } catch (const core::Error &) {
        }
    }
    // The guard can be neither copied nor moved, so exactly one object removes the folder, and it
    // does so in the scope that made it.
    FolderRemoval(const FolderRemoval &) = delete;
    FolderRemoval &operator=(const FolderRemoval &) = delete;
    FolderRemoval(FolderRemoval &&) = delete;
    FolderRemoval &operator=(FolderRemoval &&) = delete;

private:
    QString m_path;
};

} // namespace

LocalEnvironmentPreparationService::Error::Error(Case kind, QString description)
    : core::Error(std::move(description))
    , m_case(kind)
{}

LocalEnvironmentPreparationService::Error
LocalEnvironmentPreparationService::Error::invalidEnvironment()
{
    return Error(Case::InvalidEnvironment, qtTrId("environment.create.error.invalid"));
}

LocalEnvironmentPreparationService::Error
LocalEnvironmentPreparationService::Error::runtimeUnavailable(QString message)
{
    return Error(Case::RuntimeUnavailable, std::move(message));
}

LocalEnvironmentPreparationService::Error
LocalEnvironmentPreparationService::Error::runtimeNotInstalled()
{
    return Error(Case::RuntimeNotInstalled, qtTrId("runtime.tavolen.error.notInstalled"));
}

// The lambda captures the generator by value, so it lives as long as the service. It discards
// generateNative's result because preparation needs only the files it writes.
LocalEnvironmentPreparationService::LocalEnvironmentPreparationService(
    std::shared_ptr<runtime::DevelopmentRuntime> runtime,
    ProjectWorkspaceGenerator workspaceGenerator,
    std::shared_ptr<EnvironmentPreparationActivity> activity,
    QString temporaryFolder)
    : LocalEnvironmentPreparationService(
        std::move(runtime),
        [workspaceGenerator](const core::Project &project, const core::Environment &environment) {
            (void)workspaceGenerator.generateNative(project, environment);
        },
        std::move(activity),
        std::move(temporaryFolder))
{}

LocalEnvironmentPreparationService::LocalEnvironmentPreparationService(
    std::shared_ptr<runtime::DevelopmentRuntime> runtime,
    WorkspaceGeneration generateWorkspace,
    std::shared_ptr<EnvironmentPreparationActivity> activity,
    QString temporaryFolder)
    : m_runtime(std::move(runtime))
    , m_generateWorkspace(std::move(generateWorkspace))
    , m_activity(std::move(activity))
    , m_temporaryFolder(std::move(temporaryFolder))
{}

QString LocalEnvironmentPreparationService::defaultTemporaryFolder()
{
    return QDir::tempPath();
}

core::Project LocalEnvironmentPreparationService::preparationProject(
    const QUuid &id,
    const QString &folder,
    const core::EnvironmentDefinition &definition,
    const QDateTime &now)
{
    core::Project project;
    project.id = id;
    project.name = QStringLiteral("Environment Preparation");
    project.directoryURL = QUrl::fromLocalFile(folder);
    // The identifier without braces is 36 characters, so the label is 12 + 36 = 48 characters.
    // That is within the 63-character label limit that LocalDomainValidator applies.
    project.localDomain = QStringLiteral("environment-")
                          + id.toString(QUuid::WithoutBraces).toLower() + QStringLiteral(".test");
    project.environmentID = definition.id;
    project.customEnvironmentDefinition = definition;
    project.runtimeID = core::DevelopmentRuntimeID::tavolenRuntime();
    project.state = core::ProjectState::stopped();
    project.createdAt = now;
    return project;
}

QCoro::Task<void>
LocalEnvironmentPreparationService::prepare(core::EnvironmentDefinition definition)
{
    // The definition is resolved first, so an invalid definition throws before any registration,
    // runtime call or folder exists.
    const std::optional<core::Environment> environment
        = definition.makeEnvironment(core::BuiltInComponentCatalog());
    if (!environment) {
        throw Error::invalidEnvironment();
    }
    // Storage clean-ups keep away from a preparation from its first step to its last.
    const QUuid id = QUuid::createUuid();
    // The registration is keyed by this preparation's fresh id and the definition's id, and it
    // lasts until prepare returns or throws.
    const EnvironmentPreparationActivity::Registration registration(m_activity, id, definition.id);

    const core::DevelopmentRuntimeStatus status
        = co_await m_runtime->status(runtime::StatusInquiry::UserAction);
    // Only Ready goes on. NotRunning passes on the runtime's message, or an empty text when the
    // runtime gave none.
    switch (status.kind()) {
    case core::DevelopmentRuntimeStatus::Case::Ready:
        break;
    case core::DevelopmentRuntimeStatus::Case::NotRunning:
        throw Error::runtimeUnavailable(status.message().value_or(QString()));
    case core::DevelopmentRuntimeStatus::Case::NotInstalled:
        throw Error::runtimeNotInstalled();
    }

    // The folder name is "Tavolen-Environment-" plus the upper-case identifier, so each
    // preparation gets its own folder, including those running side by side.
    const QString folder = QDir(m_temporaryFolder)
                               .filePath(QStringLiteral("Tavolen-Environment-")
                                         + id.toString(QUuid::WithoutBraces).toUpper());
    // mkdir fails when the path already exists, so a folder is never reused. Mode 0700 limits the
    // folder to this user, as further narrowed by the umask.
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0) {
        throw core::FileError(folder, core::systemReason(errno));
    }
    // The guard is made only after mkdir succeeds, so a folder this call did not create is never
    // removed.
    const FolderRemoval removal(folder);

    const core::Project project
        = preparationProject(id, folder, definition, QDateTime::currentDateTimeUtc());
    // Errors from the generator propagate unchanged. The folder is still removed, but no runtime
    // clean-up runs, because nothing was pulled yet.
    m_generateWorkspace(project, *environment);

    // The exception is stored and handled after the catch block because co_await cannot appear
    // inside a handler.
    std::exception_ptr failure;
    try {
        co_await m_runtime->pull(project);
        // A default stop_token can never be stopped, so the start is not cancellable.
        co_await m_runtime->start(project, std::stop_token());
        co_await m_runtime->stop(project);
        co_await m_runtime->removeResources(project);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The clean-up never replaces the error that started it.
        try {
            // Each clean-up call has its own try, so a failed stop still lets removeResources run.
            co_await m_runtime->stop(project);
        } catch (...) {
        }
        try {
            co_await m_runtime->removeResources(project);
        } catch (...) {
        }
        std::rethrow_exception(failure);
    }
}

} // namespace tavolen::app
