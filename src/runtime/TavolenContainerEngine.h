#pragma once

#include "core/Project.h"
#include "runtime/ContainerLibrary.h"
#include "runtime/TavolenContainerSpecification.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

namespace tavolen::runtime {

// Runs single containers by identifier, each from a specification; the runtime drives every
// container of a project through it. Implementations are owner objects: every operation is a
// task, and operations of different containers interleave while one waits.
class TavolenContainerEngine
{
public:
    virtual ~TavolenContainerEngine() = default;

    // Makes sure the image is in the local store, fetching it when it is not.
    virtual QCoro::Task<void> pull(QString imageReference) = 0;
    // Starts the container of `specification`, reusing a stopped one with the same
    // specification. Fails with alreadyRunning when it runs.
    virtual QCoro::Task<void> start(TavolenContainerSpecification specification) = 0;
    // Stops a running container and keeps it for a later start. Fails with notRunning.
    virtual QCoro::Task<void> stop(QString id) = 0;
    virtual QCoro::Task<bool> isRunning(QString id) = 0;
    // The identifiers of the containers it runs: those its starts made and those it took over
    // from an earlier service process, which the first call takes over.
    virtual QCoro::Task<QStringList> runningContainers() = 0;
    // The IPv4 address of a running container's first interface, dotted, without prefix.
    virtual QCoro::Task<std::optional<QString>> hostAddress(QString id) = 0;
    // The container's boot log, or the empty text when it never booted.
    virtual QCoro::Task<QString> logs(QString id) = 0;
    // Running services and their memory, and the disk the containers' directories take.
    virtual QCoro::Task<core::ProjectRuntimeResourceUsage> resourceUsage(QStringList ids) = 0;
    // Marks the container to have its root file system saved as a template at its next stop.
    virtual QCoro::Task<void> prepareReusableTemplate(QString id) = 0;
    // Whether a template exists for the specification (never migrates).
    virtual QCoro::Task<bool> hasReusableTemplate(TavolenContainerSpecification specification) = 0;
    // Copies a legacy template of the specification into its environment package.
    virtual QCoro::Task<void> migrateReusableTemplate(TavolenContainerSpecification specification)
        = 0;
    // Forgets the container and removes its directory. Fails with alreadyRunning when it runs.
    virtual QCoro::Task<void> deleteContainer(QString id) = 0;
    // How the first process of a running container ended, once it has; none while it runs and
    // for a container that does not run. Does not wait.
    virtual QCoro::Task<std::optional<ContainerExit>> exitOf(QString id) = 0;
};

} // namespace tavolen::runtime
