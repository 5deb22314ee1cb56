/*
 * Defines project refusals and validates the fields for creating or editing a project. caseName
 * gives each case a fixed identifier for the error's internal message, while refusalTextKey maps
 * each case to the translatable text id the sheets show. checkProjectInput runs its checks in a
 * fixed order and throws a ProjectRefusal for the first one that fails; when all pass it returns
 * the trimmed name, the normalised domain and the resolved environment. Folders are compared
 * through standardizedFolder, so different spellings of one folder count as the same folder.
 */
#include "app/ProjectRefusal.h"

#include "app/LocalDomainValidator.h"
#include "app/ProjectEnvironmentChoices.h"

#include <QDir>
#include <QFileInfo>
#include <QtGlobal>

#include <algorithm>

namespace tavolen::app {

namespace {

// Every branch returns, and Q_UNREACHABLE marks falling out of the switch as impossible. A new
// Case needs a branch here and in refusalTextKey.
QString caseName(ProjectRefusal::Case kind)
{
    using Case = ProjectRefusal::Case;
    switch (kind) {
    case Case::EmptyName:
        return QStringLiteral("emptyName");
    case Case::EmptyDomain:
        return QStringLiteral("emptyDomain");
    case Case::InvalidDomain:
        return QStringLiteral("invalidDomain");
    case Case::DuplicateDirectory:
        return QStringLiteral("duplicateDirectory");
    case Case::DuplicateDomain:
        return QStringLiteral("duplicateDomain");
    case Case::InvalidEnvironment:
        return QStringLiteral("invalidEnvironment");
    case Case::ProjectNotFound:
        return QStringLiteral("projectNotFound");
    case Case::ProjectBusy:
        return QStringLiteral("projectBusy");
    case Case::ProjectMustBeStopped:
        return QStringLiteral("projectMustBeStopped");
    case Case::PortUnavailable:
        return QStringLiteral("portUnavailable");
    }
    Q_UNREACHABLE();
}

// A folder as a comparable path: absolute, without dot segments, links resolved where it exists.
QString standardizedFolder(const QUrl &url)
{
    // cleanPath folds dot segments, so a relative or dotted path like /a/b/../c becomes /a/c
    // before comparing.
    const QString path = QDir::cleanPath(QFileInfo(url.toLocalFile()).absoluteFilePath());
    // canonicalFilePath is empty for a path that does not exist. A folder not yet created is
    // therefore compared by its cleaned path, while an existing one is compared with its links
    // resolved.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? path : canonical;
}

} // namespace

// The message carries the case identifier, such as "(duplicateDomain)", and is not shown to the
// user.
ProjectRefusal::ProjectRefusal(Case kind)
    : core::Error(QStringLiteral("The operation could not be completed (%1).").arg(caseName(kind)))
    , m_case(kind)
{}

const char *refusalTextKey(ProjectRefusal::Case kind)
{
    using Case = ProjectRefusal::Case;
    switch (kind) {
    case Case::EmptyName:
        return QT_TRID_NOOP("project.create.error.emptyName");
    case Case::EmptyDomain:
        return QT_TRID_NOOP("project.create.error.emptyDomain");
    case Case::InvalidDomain:
        return QT_TRID_NOOP("project.create.error.invalidDomain");
    case Case::DuplicateDirectory:
        return QT_TRID_NOOP("project.create.error.duplicateDirectory");
    case Case::DuplicateDomain:
        return QT_TRID_NOOP("project.create.error.duplicateDomain");
    case Case::InvalidEnvironment:
        return QT_TRID_NOOP("project.create.error.environment");
    case Case::ProjectBusy:
        return QT_TRID_NOOP("project.settings.waitForProject");
    case Case::ProjectMustBeStopped:
        return QT_TRID_NOOP("project.settings.stopRequired");
    case Case::ProjectNotFound:
    // These two cases have no text of their own and fall through to the generic id.
    case Case::PortUnavailable:
        break;
    }
    return QT_TRID_NOOP("project.create.error.generic");
}

CheckedProjectInput checkProjectInput(const ProjectInputFields &fields,
                                      const QList<core::Project> &others,
                                      const ProjectEnvironmentChoices &environments)
{
    using Case = ProjectRefusal::Case;
    const QString name = fields.name.trimmed();
    const QString enteredDomain = fields.localDomain.trimmed();
    // Emptiness is judged after trimming, so a name of only spaces is refused as EmptyName.
    if (name.isEmpty()) {
        throw ProjectRefusal(Case::EmptyName);
    }
    if (enteredDomain.isEmpty()) {
        throw ProjectRefusal(Case::EmptyDomain);
    }
    // The normalised form is the one returned and compared, so a domain that does not normalise is
    // refused here.
    const std::optional<QString> domain = LocalDomainValidator::normalizedDomain(enteredDomain);
    if (!domain) {
        throw ProjectRefusal(Case::InvalidDomain);
    }
    // The folder check runs only when a folder is given; input without a folder skips it.
    if (fields.directoryURL) {
        const QString folder = standardizedFolder(*fields.directoryURL);
        if (std::any_of(others.cbegin(), others.cend(), [&folder](const core::Project &project) {
                return standardizedFolder(project.directoryURL) == folder;
            })) {
            throw ProjectRefusal(Case::DuplicateDirectory);
        }
    }
    // Stored domains are normalised again before comparing, so spellings that normalise alike
    // collide. A stored domain that fails to normalise yields nullopt, which never equals the
    // engaged domain.
    if (std::any_of(others.cbegin(), others.cend(), [&domain](const core::Project &project) {
            return LocalDomainValidator::normalizedDomain(project.localDomain) == domain;
        })) {
        throw ProjectRefusal(Case::DuplicateDomain);
    }
    // The environment is resolved only after the duplicate checks, so a duplicate is reported
    // before an environment problem.
    std::optional<core::Environment> environment
        = environments.resolve(fields.environmentID, fields.customEnvironmentDefinition);
    if (!environment) {
        throw ProjectRefusal(Case::InvalidEnvironment);
    }
    return CheckedProjectInput{name, *domain, std::move(*environment)};
}

} // namespace tavolen::app
