#pragma once

#include "core/Environment.h"
#include "core/JsonCoding.h"

#include <QByteArray>
#include <QDateTime>
#include <QHashFunctions>
#include <QList>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <optional>

namespace tavolen::core {

// The last known lifecycle state of a project; only `failed` carries a text (shown to the user).
// Stored as an object with exactly one key naming the case: {"running":{}},
// {"failed":{"message":"..."}}.
class ProjectState
{
public:
    enum class Case { Stopped, Starting, Running, Stopping, Failed };

    ProjectState() = default; // stopped

    [[nodiscard]] static ProjectState stopped() { return ProjectState(Case::Stopped); }
    [[nodiscard]] static ProjectState starting() { return ProjectState(Case::Starting); }
    [[nodiscard]] static ProjectState running() { return ProjectState(Case::Running); }
    [[nodiscard]] static ProjectState stopping() { return ProjectState(Case::Stopping); }
    [[nodiscard]] static ProjectState failed(QString message)
    {
        return ProjectState(Case::Failed, std::move(message));
    }

    [[nodiscard]] Case kind() const { return m_case; }
    // The failure's text; absent for every other case.
    [[nodiscard]] std::optional<QString> failureMessage() const;

    friend bool operator==(const ProjectState &, const ProjectState &) = default;

    [[nodiscard]] JsonValue toJson() const;
    [[nodiscard]] static ProjectState fromJson(const JsonDecoder &decoder);

private:
    explicit ProjectState(Case kind, QString message = {})
        : m_case(kind)
        , m_message(std::move(message))
    {}

    Case m_case = Case::Stopped;
    QString m_message; // empty unless failed
};

// The case's key in the JSON form: "stopped", "starting", "running", "stopping", "failed".
[[nodiscard]] QString toText(ProjectState::Case kind);

// What a project should be when the application starts again.
enum class ProjectDesiredState { Stopped, Running };

[[nodiscard]] QString toText(ProjectDesiredState state);
[[nodiscard]] std::optional<ProjectDesiredState> projectDesiredStateFromText(QStringView text);
[[nodiscard]] ProjectDesiredState projectDesiredStateFromJson(const JsonDecoder &decoder);
[[nodiscard]] size_t qHash(ProjectDesiredState state, size_t seed = 0) noexcept;

// Identifies the runtime that runs a project; any text is a valid identifier.
struct DevelopmentRuntimeID
{
    QString rawValue;

    friend bool operator==(const DevelopmentRuntimeID &, const DevelopmentRuntimeID &) = default;

    // The one runtime the system issues, "tavolen-runtime".
    [[nodiscard]] static DevelopmentRuntimeID tavolenRuntime();

    [[nodiscard]] JsonValue toJson() const;
    [[nodiscard]] static DevelopmentRuntimeID fromJson(const JsonDecoder &decoder);
};

[[nodiscard]] size_t qHash(const DevelopmentRuntimeID &id, size_t seed = 0) noexcept;

// What a runtime's status query reports: whether it can serve projects now.
class DevelopmentRuntimeStatus
{
public:
    enum class Case { NotRunning, Ready, NotInstalled };

    // The runtime cannot serve now; the text says why.
    [[nodiscard]] static DevelopmentRuntimeStatus notRunning(QString message)
    {
        return DevelopmentRuntimeStatus(Case::NotRunning, std::move(message));
    }
    // The runtime can serve; the text names its version.
    [[nodiscard]] static DevelopmentRuntimeStatus ready(QString version)
    {
        return DevelopmentRuntimeStatus(Case::Ready, std::move(version));
    }
    // The runtime's resources on this computer are missing or unusable.
    [[nodiscard]] static DevelopmentRuntimeStatus notInstalled()
    {
        return DevelopmentRuntimeStatus(Case::NotInstalled, {});
    }

    [[nodiscard]] Case kind() const { return m_case; }
    [[nodiscard]] std::optional<QString> message() const;
    [[nodiscard]] std::optional<QString> version() const;

    friend bool operator==(const DevelopmentRuntimeStatus &, const DevelopmentRuntimeStatus &)
        = default;

private:
    DevelopmentRuntimeStatus(Case kind, QString payload)
        : m_case(kind)
        , m_payload(std::move(payload))
    {}

    Case m_case = Case::NotInstalled;
    QString m_payload; // the message or the version, by case
};

// Which of a project's containers a log is read from; its identity is its text.
enum class ProjectLogService { App, Database, Node, Https };

[[nodiscard]] QString toText(ProjectLogService service);
[[nodiscard]] std::optional<ProjectLogService> projectLogServiceFromText(QStringView text);
[[nodiscard]] QList<ProjectLogService> allProjectLogServices();
[[nodiscard]] ProjectLogService projectLogServiceFromJson(const JsonDecoder &decoder);
[[nodiscard]] size_t qHash(ProjectLogService service, size_t seed = 0) noexcept;

// Resource figures of a project's running services.
struct ProjectRuntimeResourceUsage
{
    qint64 activeServiceCount = 0;
    quint64 reservedMemoryInBytes = 0;
    quint64 diskUsageInBytes = 0;

    friend bool operator==(const ProjectRuntimeResourceUsage &, const ProjectRuntimeResourceUsage &)
        = default;

    [[nodiscard]] JsonValue toJson() const;
    [[nodiscard]] static ProjectRuntimeResourceUsage fromJson(const JsonDecoder &decoder);
};

// The port used where a project stores none.
constexpr qint64 defaultProjectHostPort = 8080;
constexpr qint64 defaultProjectHTTPSPort = 8443;

// One site: its folder, domain, ports, environment and last known state. Identity: `id`.
struct Project
{
    QUuid id;
    QString name;
    QUrl directoryURL;
    std::optional<QByteArray> directoryBookmarkData;
    QString localDomain;
    std::optional<qint64> hostPort;
    std::optional<qint64> httpsPort;
    std::optional<qint64> databasePort;
    QString environmentID;
    std::optional<EnvironmentDefinition> customEnvironmentDefinition;
    std::optional<DevelopmentRuntimeID> runtimeID;
    std::optional<QString> runtimeHost;
    ProjectState state;
    std::optional<ProjectDesiredState> desiredState;
    QDateTime createdAt;
    std::optional<QDateTime> lastStartedAt;
    std::optional<QDateTime> certificateTrustedAt;
    std::optional<bool> lanAccessEnabled;

    friend bool operator==(const Project &, const Project &) = default;

    // Dates take the form of the document's style (ISO 8601 text or seconds since 2001).
    [[nodiscard]] JsonValue toJson() const;
    [[nodiscard]] static Project fromJson(const JsonDecoder &decoder);
};

// The hidden workspace folder and entry file prepared when a project is created.
struct ProjectWorkspaceGenerationResult
{
    enum class FileStatus { Created, Unchanged };

    QUrl workspaceDirectoryURL;
    QUrl entryFileURL;
    FileStatus entryFileStatus = FileStatus::Unchanged;

    friend bool operator==(const ProjectWorkspaceGenerationResult &,
                           const ProjectWorkspaceGenerationResult &)
        = default;
};

[[nodiscard]] size_t qHash(ProjectWorkspaceGenerationResult::FileStatus status,
                           size_t seed = 0) noexcept;

// What creating a project produced.
struct ProjectCreationResult
{
    Project project;
    Environment environment;
    ProjectWorkspaceGenerationResult workspace;

    friend bool operator==(const ProjectCreationResult &, const ProjectCreationResult &) = default;
};

// The folder a stored bookmark resolved to, and whether the bookmark should be made again.
struct ResolvedProjectDirectory
{
    QUrl url;
    bool isBookmarkStale = false;

    friend bool operator==(const ResolvedProjectDirectory &, const ResolvedProjectDirectory &)
        = default;
};

} // namespace tavolen::core
