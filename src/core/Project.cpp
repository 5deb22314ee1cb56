/*
 * Gives the text and JSON forms of a project and the values it holds. Enum cases map to text
 * through tables of pairs. The project state is written as an object whose one key names the case,
 * with the failure's text in that key's payload. Runtime status keeps a single text whose meaning
 * depends on its case. Project and resource usage are encoded under named keys and decoded by
 * aggregate initialization, so each decoder's reads follow its struct's field order.
 */
#include "core/Project.h"

#include "core/CaseTexts.h"

#include <array>

namespace tavolen::core {

namespace {

// These texts are both the key written by ProjectState::toJson and the keys fromJson recognizes,
// so renaming one changes which stored states still decode.
constexpr std::array stateTexts{
    std::pair{ProjectState::Case::Stopped, u"stopped"},
    std::pair{ProjectState::Case::Starting, u"starting"},
    std::pair{ProjectState::Case::Running, u"running"},
    std::pair{ProjectState::Case::Stopping, u"stopping"},
    std::pair{ProjectState::Case::Failed, u"failed"},
};

// Shares the words "stopped" and "running" with the state table but is a separate table, so the
// two can change apart.
constexpr std::array desiredStateTexts{
    std::pair{ProjectDesiredState::Stopped, u"stopped"},
    std::pair{ProjectDesiredState::Running, u"running"},
};

constexpr std::array logServiceTexts{
    std::pair{ProjectLogService::App, u"app"},
    std::pair{ProjectLogService::Database, u"database"},
    std::pair{ProjectLogService::Node, u"node"},
    std::pair{ProjectLogService::Https, u"https"},
};

// Wraps toText as a function returning a JsonValue, the form addOptional is given for desiredState
// in Project::toJson.
JsonValue textJson(ProjectDesiredState state)
{
    return toText(state);
}

} // namespace

std::optional<QString> ProjectState::failureMessage() const
{
    // Other cases keep m_message empty, yet they return no value rather than that empty text.
    if (m_case == Case::Failed) {
        return m_message;
    }
    return std::nullopt;
}

QString toText(ProjectState::Case kind)
{
    return caseText(stateTexts, kind);
}

JsonValue ProjectState::toJson() const
{
    JsonObjectBuilder payload;
    // Only the failed case fills its payload; for example, running gives {"running":{}} and
    // failed("no port") gives {"failed":{"message":"no port"}}.
    if (m_case == Case::Failed) {
        payload.add(QStringLiteral("message"), m_message);
    }
    return JsonObjectBuilder().add(toText(m_case), payload.build()).build();
}

ProjectState ProjectState::fromJson(const JsonDecoder &decoder)
{
    const JsonObjectReader object = decoder.object();
    // Keys that name no case are ignored; a repeated key counts once.
    std::optional<Case> found;
    bool several = false;
    // Scans every member, so a key such as "note" next to "running" is passed over rather than
    // refused.
    for (const JsonMember &member : object.object().members()) {
        const auto kind = caseFromText(stateTexts, member.key);
        if (!kind) {
            continue;
        }
        // Set once two different cases appear; for example, {"running":{},"stopped":{}} sets it,
        // while a key repeated with the same case does not.
        several = several || (found && *found != *kind);
        found = kind;
    }
    if (!found || several) {
        throw JsonDecodeError(JsonDecodeError::Kind::TypeMismatch,
                              decoder.codingPath(),
                              QStringLiteral("Invalid number of keys found, expected one."),
                              QStringLiteral("ProjectState"));
    }
    // The value under the found key is read as an object for every case, including those that
    // carry no text.
    const JsonObjectReader payload = object.required(toText(*found)).object();
    if (*found == Case::Failed) {
        // Only failed reads from the payload; the other cases ignore whatever it holds.
        return failed(payload.required(QStringLiteral("message"), &JsonDecoder::string));
    }
    return ProjectState(*found);
}

QString toText(ProjectDesiredState state)
{
    return caseText(desiredStateTexts, state);
}

std::optional<ProjectDesiredState> projectDesiredStateFromText(QStringView text)
{
    return caseFromText(desiredStateTexts, text);
}

ProjectDesiredState projectDesiredStateFromJson(const JsonDecoder &decoder)
{
    return decoder.textValue(projectDesiredStateFromText, QStringLiteral("ProjectDesiredState"));
}

size_t qHash(ProjectDesiredState state, size_t seed) noexcept
{
    return ::qHash(int(state), seed);
}

DevelopmentRuntimeID DevelopmentRuntimeID::tavolenRuntime()
{
    return DevelopmentRuntimeID{QStringLiteral("tavolen-runtime")};
}

JsonValue DevelopmentRuntimeID::toJson() const
{
    // The identifier is written as a bare string, and fromJson takes any string back as it stands.
    return rawValue;
}

DevelopmentRuntimeID DevelopmentRuntimeID::fromJson(const JsonDecoder &decoder)
{
    return DevelopmentRuntimeID{decoder.string()};
}

size_t qHash(const DevelopmentRuntimeID &id, size_t seed) noexcept
{
    return ::qHash(id.rawValue, seed);
}

std::optional<QString> DevelopmentRuntimeStatus::message() const
{
    // NotRunning and Ready share m_payload, so each accessor checks the case; NotInstalled yields
    // neither text.
    if (m_case == Case::NotRunning) {
        return m_payload;
    }
    return std::nullopt;
}

std::optional<QString> DevelopmentRuntimeStatus::version() const
{
    if (m_case == Case::Ready) {
        return m_payload;
    }
    return std::nullopt;
}

QString toText(ProjectLogService service)
{
    return caseText(logServiceTexts, service);
}

std::optional<ProjectLogService> projectLogServiceFromText(QStringView text)
{
    return caseFromText(logServiceTexts, text);
}

QList<ProjectLogService> allProjectLogServices()
{
    return allCases(logServiceTexts);
}

ProjectLogService projectLogServiceFromJson(const JsonDecoder &decoder)
{
    return decoder.textValue(projectLogServiceFromText, QStringLiteral("ProjectLogService"));
}

size_t qHash(ProjectLogService service, size_t seed) noexcept
{
    return ::qHash(int(service), seed);
}

JsonValue ProjectRuntimeResourceUsage::toJson() const
{
    return JsonObjectBuilder()
        .add(QStringLiteral("activeServiceCount"), activeServiceCount)
        .add(QStringLiteral("reservedMemoryInBytes"), reservedMemoryInBytes)
        .add(QStringLiteral("diskUsageInBytes"), diskUsageInBytes)
        .build();
}

ProjectRuntimeResourceUsage ProjectRuntimeResourceUsage::fromJson(const JsonDecoder &decoder)
{
    const JsonObjectReader object = decoder.object();
    // Memory and disk are read as unsigned 64-bit values and the service count as signed, matching
    // the field types.
    return ProjectRuntimeResourceUsage{
        object.required(QStringLiteral("activeServiceCount"), &JsonDecoder::int64),
        object.required(QStringLiteral("reservedMemoryInBytes"), &JsonDecoder::uint64),
        object.required(QStringLiteral("diskUsageInBytes"), &JsonDecoder::uint64),
    };
}

JsonValue Project::toJson() const
{
    // Bookmark bytes go out as base64, the state as its nested one-key object, the desired state
    // as its text, and dates through jsonDate.
    return JsonObjectBuilder()
        .add(QStringLiteral("id"), jsonUuid(id))
        .add(QStringLiteral("name"), name)
        .add(QStringLiteral("directoryURL"), jsonLocalFileUrl(directoryURL))
        .addOptional(QStringLiteral("directoryBookmarkData"), directoryBookmarkData, jsonBase64)
        .add(QStringLiteral("localDomain"), localDomain)
        .addOptional(QStringLiteral("hostPort"), hostPort)
        .addOptional(QStringLiteral("httpsPort"), httpsPort)
        .addOptional(QStringLiteral("databasePort"), databasePort)
        .add(QStringLiteral("environmentID"), environmentID)
        .addOptional(QStringLiteral("customEnvironmentDefinition"),
                     customEnvironmentDefinition,
                     &EnvironmentDefinition::toJson)
        .addOptional(QStringLiteral("runtimeID"), runtimeID, &DevelopmentRuntimeID::toJson)
        .addOptional(QStringLiteral("runtimeHost"), runtimeHost)
        .add(QStringLiteral("state"), state.toJson())
        .addOptional(QStringLiteral("desiredState"), desiredState, textJson)
        .add(QStringLiteral("createdAt"), jsonDate(createdAt))
        .addOptional(QStringLiteral("lastStartedAt"), lastStartedAt, jsonDate)
        .addOptional(QStringLiteral("certificateTrustedAt"), certificateTrustedAt, jsonDate)
        .addOptional(QStringLiteral("lanAccessEnabled"), lanAccessEnabled)
        .build();
}

Project Project::fromJson(const JsonDecoder &decoder)
{
    const JsonObjectReader object = decoder.object();
    // All eighteen reads must keep the order of Project's fields, since aggregate initialization
    // assigns them by position; the default port constants are not applied here to ports that were
    // stored as absent.
    return Project{
        object.required(QStringLiteral("id"), &JsonDecoder::uuid),
        object.required(QStringLiteral("name"), &JsonDecoder::string),
        object.required(QStringLiteral("directoryURL"), &JsonDecoder::localFileUrl),
        object.optional(QStringLiteral("directoryBookmarkData"), &JsonDecoder::base64),
        object.required(QStringLiteral("localDomain"), &JsonDecoder::string),
        object.optional(QStringLiteral("hostPort"), &JsonDecoder::int64),
        object.optional(QStringLiteral("httpsPort"), &JsonDecoder::int64),
        object.optional(QStringLiteral("databasePort"), &JsonDecoder::int64),
        object.required(QStringLiteral("environmentID"), &JsonDecoder::string),
        object.optional(QStringLiteral("customEnvironmentDefinition"),
                        &EnvironmentDefinition::fromJson),
        object.optional(QStringLiteral("runtimeID"), &DevelopmentRuntimeID::fromJson),
        object.optional(QStringLiteral("runtimeHost"), &JsonDecoder::string),
        object.required(QStringLiteral("state"), &ProjectState::fromJson),
        object.optional(QStringLiteral("desiredState"), projectDesiredStateFromJson),
        object.required(QStringLiteral("createdAt"), &JsonDecoder::date),
        object.optional(QStringLiteral("lastStartedAt"), &JsonDecoder::date),
        object.optional(QStringLiteral("certificateTrustedAt"), &JsonDecoder::date),
        object.optional(QStringLiteral("lanAccessEnabled"), &JsonDecoder::boolean),
    };
}

// Hashes the underlying integer, so Created and Unchanged hash by their enum values.
size_t qHash(ProjectWorkspaceGenerationResult::FileStatus status, size_t seed) noexcept
{
    return ::qHash(int(status), seed);
}

} // namespace tavolen::core
