#pragma once

#include <QList>
#include <QUuid>

#include <qcoro/qcorotask.h>

namespace tavolen::runtime {

// The projects whose containers a runtime runs, from its own record: the containers its starts
// made and those it took over from an earlier service process, never a description a request
// gave. What the service stops when it gives way.
class RunningProjects
{
public:
    virtual ~RunningProjects() = default;

    // Each project with a running container, once. The first call takes over what an earlier
    // service process left running.
    virtual QCoro::Task<QList<QUuid>> runningProjects() = 0;

protected:
    RunningProjects() = default;
    RunningProjects(const RunningProjects &) = default;
    RunningProjects &operator=(const RunningProjects &) = default;
};

} // namespace tavolen::runtime
