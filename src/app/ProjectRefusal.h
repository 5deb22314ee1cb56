#pragma once

#include "core/Environment.h"
#include "core/Error.h"
#include "core/Project.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

namespace tavolen::app {

class ProjectEnvironmentChoices;

// A project operation's own refusals. They carry no text for the user: the sheets show the text
// refusalTextKey gives for each case.
class ProjectRefusal : public core::Error
{
public:
    enum class Case {
        EmptyName,
        EmptyDomain,
        InvalidDomain,
        DuplicateDirectory,
        DuplicateDomain,
        InvalidEnvironment,
        ProjectNotFound,
        ProjectBusy,
        ProjectMustBeStopped,
        PortUnavailable,
    };

    explicit ProjectRefusal(Case kind);

    [[nodiscard]] Case kind() const noexcept { return m_case; }

    friend bool operator==(const ProjectRefusal &a, const ProjectRefusal &b) noexcept
    {
        return a.m_case == b.m_case;
    }

private:
    Case m_case;
};

// The text id shown for a refusal, by every sheet.
[[nodiscard]] const char *refusalTextKey(ProjectRefusal::Case kind);

// A project's name, local domain and environment as creation and settings accept them: the name
// trimmed, the domain normalised, the environment resolved.
struct CheckedProjectInput
{
    QString name;
    QString localDomain;
    core::Environment environment;
};

// What creation and settings are asked to apply to a project.
struct ProjectInputFields
{
    QString name;
    QString localDomain;
    QString environmentID;
    std::optional<core::EnvironmentDefinition> customEnvironmentDefinition;
    // The folder of a project being created; none when the folder stays.
    std::optional<QUrl> directoryURL;
};

// Checks, in this order: a name, a domain, a valid domain, a folder none of `others` uses, a
// domain none of `others` uses, an environment that resolves. Throws ProjectRefusal for the first
// check that fails.
[[nodiscard]] CheckedProjectInput checkProjectInput(const ProjectInputFields &fields,
                                                    const QList<core::Project> &others,
                                                    const ProjectEnvironmentChoices &environments);

} // namespace tavolen::app
