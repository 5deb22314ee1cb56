#pragma once

#include "app/ProjectPortAllocating.h"

namespace tavolen::app {

// Picks the host HTTP port of a new project: the first port from `firstPort` on that no project
// uses as its host, HTTPS or database port. A project without a host port counts as using
// `firstPort`. The system is not asked whether the port is free.
class SequentialProjectPortAllocator final : public ProjectPortAllocating
{
public:
    // `firstPort` lies between 0 and 65535.
    explicit SequentialProjectPortAllocator(qint64 firstPort);

    [[nodiscard]] qint64 nextPort(const QList<core::Project> &projects) const override;

private:
    qint64 m_firstPort;
};

// Picks the HTTPS port of a new project: the first port from `firstPort` on that no project uses
// as its host, HTTPS or database port; absent ports count for nothing.
class SequentialProjectHTTPSPortAllocator final : public ProjectPortAllocating
{
public:
    explicit SequentialProjectHTTPSPortAllocator(qint64 firstPort);

    [[nodiscard]] qint64 nextPort(const QList<core::Project> &projects) const override;

private:
    qint64 m_firstPort;
};

// Picks the database port of a project, by the same rule as the HTTPS port.
class SequentialProjectDatabasePortAllocator final : public ProjectPortAllocating
{
public:
    explicit SequentialProjectDatabasePortAllocator(qint64 firstPort);

    [[nodiscard]] qint64 nextPort(const QList<core::Project> &projects) const override;

private:
    qint64 m_firstPort;
};

} // namespace tavolen::app
