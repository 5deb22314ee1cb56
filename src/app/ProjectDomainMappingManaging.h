#pragma once

#include "core/Error.h"

#include <QString>
#include <QUuid>

#include <qcoro/qcorotask.h>

namespace tavolen::app {

// Why the hosts file could not be changed.
class ProjectDomainMappingError : public core::Error
{
public:
    enum class Case { CommandFailed, InvalidMapping };

    // The helper or the privilege prompt failed; `message` says how.
    [[nodiscard]] static ProjectDomainMappingError commandFailed(QString message);
    // "Tavolen Runtime returned an invalid local network address."
    [[nodiscard]] static ProjectDomainMappingError invalidMapping();

    [[nodiscard]] Case kind() const noexcept { return m_case; }

private:
    ProjectDomainMappingError(Case kind, QString description);

    Case m_case;
};

// Keeps one marked line per project in the system hosts file, mapping the project's local domain
// to its address in the runtime.
class ProjectDomainMappingManaging
{
public:
    virtual ~ProjectDomainMappingManaging() = default;

    // Maps `domain` to `host` for the project, replacing any older line of it. Throws
    // ProjectDomainMappingError.
    virtual QCoro::Task<void> addMapping(QString domain, QString host, QUuid projectID) = 0;
    // Removes every line of the project. Throws ProjectDomainMappingError.
    virtual QCoro::Task<void> removeMapping(QUuid projectID) = 0;

protected:
    ProjectDomainMappingManaging() = default;
    ProjectDomainMappingManaging(const ProjectDomainMappingManaging &) = default;
    ProjectDomainMappingManaging &operator=(const ProjectDomainMappingManaging &) = default;
};

} // namespace tavolen::app
