#pragma once

#include "core/TavolenRuntimePaths.h"
#include "runtime/AsyncKeyedLock.h"
#include "runtime/ContainerLibrary.h"
#include "runtime/ContainerManagerSource.h"
#include "runtime/TavolenContainerEngine.h"
#include "runtime/TavolenRuntimeStorage.h"
#include "runtime/TavolenSingleContainerEngineError.h"

#include <QDateTime>
#include <QHash>
#include <QSet>

#include <chrono>
#include <functional>
#include <map>
#include <memory>

namespace tavolen::runtime {

// The container engine of the runtime service: one container of the library per specification,
// started again from its own root file system while its specification is unchanged, otherwise
// made from a kept template or from its image. Keeps its bookkeeping in memory; what outlives a
// restart is on disk (container directories, templates, environment packages), and containers an
// earlier service process left running are taken over at the first operation that asks about
// running containers, which the service makes before it answers a request (they run without a
// recorded specification; stopped, only their folder stays). The runtime directory is reached
// through its descriptor only; the legacy templates in it are listed when it is first opened, and
// only those and the ones saved since are migrated into environment packages. A container made anew
// whose create or start fails is deleted at once (folder and address); one that existed keeps its
// root file system. Root file systems and templates are the service's own images
// (core::isOwnImage): one that someone else could have written is never used, and is made again. An
// owner object: its state is touched only on its thread, and it must outlive the tasks of its
// operations.
class TavolenSingleContainerEngine : public TavolenContainerEngine
{
public:
    using Clock = std::function<QDateTime()>;

    // The engine of a runtime directory: images from `storage`, the container manager from a
    // factory over it that checks the runtime resources on this machine.
    TavolenSingleContainerEngine(const TavolenRuntimeStorage &storage,
                                 const std::shared_ptr<ContainerLibrary> &library);
    // `source` gives the image store and the container manager (made on first need), `library`
    // clones files. `stopGracePeriod` is how long a stop waits after SIGTERM; `clock` gives
    // the time written into environment manifests (the system clock when empty).
    TavolenSingleContainerEngine(std::shared_ptr<ContainerManagerSource> source,
                                 std::shared_ptr<ContainerLibrary> library,
                                 std::chrono::milliseconds stopGracePeriod
                                 = std::chrono::seconds(3),
                                 Clock clock = {});

    QCoro::Task<void> pull(QString imageReference) override;
    QCoro::Task<void> start(TavolenContainerSpecification specification) override;
    QCoro::Task<void> stop(QString id) override;
    QCoro::Task<bool> isRunning(QString id) override;
    QCoro::Task<QStringList> runningContainers() override;
    QCoro::Task<std::optional<QString>> hostAddress(QString id) override;
    QCoro::Task<QString> logs(QString id) override;
    QCoro::Task<core::ProjectRuntimeResourceUsage> resourceUsage(QStringList ids) override;
    QCoro::Task<void> prepareReusableTemplate(QString id) override;
    QCoro::Task<bool> hasReusableTemplate(TavolenContainerSpecification specification) override;
    QCoro::Task<void> migrateReusableTemplate(TavolenContainerSpecification specification) override;
    QCoro::Task<void> deleteContainer(QString id) override;
    QCoro::Task<std::optional<ContainerExit>> exitOf(QString id) override;

    // "<runtime root>/images/containers/<id>".
    [[nodiscard]] QString containerDirectory(const QString &id) const;
    // The legacy template file name of a template key: its 64-bit FNV-1a hash as 16 lower-case
    // hexadecimal digits, then ".ext4".
    [[nodiscard]] static QString legacyTemplateFileName(const QString &templateKey);

private:
    // A container made by makeContainer(), and whether its root file system is new (nothing of
    // the container's own was on disk).
    struct MadeContainer
    {
        std::unique_ptr<ContainerHandle> handle;
        bool fresh = true;
    };

    QCoro::Task<std::shared_ptr<ContainerManaging>> containerManager();
    // Takes over the containers an earlier service process left running, once.
    QCoro::Task<void> adoptRunningContainers();
    // The stopped container of an unchanged specification, else one made anew.
    QCoro::Task<MadeContainer> containerToStart(TavolenContainerSpecification specification);
    // Lets go of the stopped container of the identifier before a new one is made: its root
    // file system stays when the specification keeps it, otherwise the container is deleted.
    QCoro::Task<void> releaseStoppedContainer(TavolenContainerSpecification specification,
                                              std::shared_ptr<ContainerManaging> manager);
    // After a failed create or start: a container made anew goes whole, one that existed is
    // kept stopped.
    QCoro::Task<void> abandonStart(QString id, MadeContainer container);
    // On the root file system left on disk, from a template, or from the image.
    QCoro::Task<MadeContainer> makeContainer(TavolenContainerSpecification specification,
                                             std::shared_ptr<ContainerManaging> manager);
    // No handle when no root file system of the same origin is on disk.
    // The helpers of makeContainer reach everything through `runtime`, the runtime directory it
    // opened.
    QCoro::Task<MadeContainer>
    containerOnKeptRootFileSystem(TavolenContainerSpecification specification,
                                  core::FolderDescriptor runtime,
                                  std::shared_ptr<ContainerManaging> manager);
    QCoro::Task<MadeContainer> containerFromImage(TavolenContainerSpecification specification,
                                                  core::FolderDescriptor runtime,
                                                  std::shared_ptr<ContainerManaging> manager);
    // A container whose folder does not stay when this fails.
    QCoro::Task<MadeContainer> containerFromTemplate(TavolenContainerSpecification specification,
                                                     QString templateFile,
                                                     core::FolderDescriptor runtime,
                                                     std::shared_ptr<ContainerManaging> manager);
    // Sends SIGTERM and waits the grace period for the container to end; failures are left to
    // the forced stop that follows.
    QCoro::Task<void> askToEnd(ContainerHandle *handle);
    // Saves the stopped container's root file system as its specification's template; a
    // failure leaves it for another stop.
    QCoro::Task<void> takePreparedTemplate(QString id);
    // Deletes a container through the manager, else removes its folder by descriptor.
    QCoro::Task<void> discardContainer(QString id, std::shared_ptr<ContainerManaging> manager);
    [[nodiscard]] quint64 allocatedSizeOfContainer(const QString &id);
    // The runtime directory as the source keeps it open.
    [[nodiscard]] core::FolderDescriptor runtimeDirectory();
    // The runtime directory for an operation that reaches below it. The engine's first opening
    // lists the legacy templates there (the next one again while they could not be listed).
    [[nodiscard]] core::FolderDescriptor openRuntimeDirectory();
    // The names below the runtime directory of the legacy templates in it; none when they
    // cannot be listed.
    [[nodiscard]] std::optional<QSet<QString>>
    listLegacyTemplates(const core::FolderDescriptor &runtime) const;
    // Whether a legacy template may stand at `name` (below the runtime directory): it was there
    // when the directory was first opened, or this engine saved it since.
    [[nodiscard]] bool mayBeLegacyTemplate(const QString &name) const;
    // "images/containers/<id>" below the runtime directory.
    [[nodiscard]] static QString containerName(const QString &id);
    // The name below the runtime directory of a path inside it.
    [[nodiscard]] QString nameBelowRoot(const QString &path) const;
    [[nodiscard]] static ContainerConfigurationStep
    configurationStep(const TavolenContainerSpecification &specification);

    // Templates, by their names below the runtime directory `runtime`, opened by the caller.
    [[nodiscard]] QString
    legacyTemplateFile(const TavolenContainerSpecification &specification) const;
    [[nodiscard]] std::optional<QString>
    environmentTemplateFile(const TavolenContainerSpecification &specification) const;
    [[nodiscard]] std::optional<QString>
    existingTemplateFile(const TavolenContainerSpecification &specification,
                         const core::FolderDescriptor &runtime) const;
    QCoro::Task<std::optional<QString>>
    existingTemplateFile(TavolenContainerSpecification specification,
                         core::FolderDescriptor runtime,
                         bool migratingLegacy);
    // Copies the specification's legacy template to `target`, its environment template, unless
    // that is there; `target` when it is there now.
    QCoro::Task<std::optional<QString>>
    migrateLegacyTemplateIfNeeded(TavolenContainerSpecification specification,
                                  QString target,
                                  core::FolderDescriptor runtime);
    QCoro::Task<void> cacheTemplate(TavolenContainerSpecification specification,
                                    core::FolderDescriptor runtime);
    // Clones the image `source` into a file without a name beside `destination` and links it
    // into place once whole, so a copy cut short never stands anywhere; the copy stays the
    // service's own, like every image it mounts. A source attached to a loop device, or changed
    // or attached while it was copied, gives no copy: core::FileError. Nor does one whose blocks
    // the library's free space ledger has no room for: core::NoSpaceError.
    QCoro::Task<void>
    cloneTemplate(core::FolderDescriptor runtime, QString source, QString destination);
    void writeEnvironmentManifestIfNeeded(const core::FolderDescriptor &runtime,
                                          const TavolenContainerSpecification &specification);

    std::shared_ptr<ContainerManagerSource> m_source;
    std::shared_ptr<ContainerLibrary> m_library;
    core::TavolenRuntimePaths m_paths;
    std::chrono::milliseconds m_stopGracePeriod;
    Clock m_clock;

    std::shared_ptr<ContainerManaging> m_manager;
    std::map<QString, std::unique_ptr<ContainerHandle>> m_containers;
    std::map<QString, std::unique_ptr<ContainerHandle>> m_stoppedContainers;
    QHash<QString, TavolenContainerSpecification> m_specifications;
    QSet<QString> m_pendingPreparedTemplates;
    // Running containers taken over from an earlier service process.
    QSet<QString> m_adopted;
    bool m_adoptionDone = false;
    // The legacy templates that migrations look for: those in the runtime directory when it was
    // first opened, and those saved since. None until they were listed.
    std::optional<QSet<QString>> m_legacyTemplates;
    // One writer per template file at a time; one adoption.
    AsyncKeyedLock m_templateWrites;
    AsyncKeyedLock m_adoption;
    // Starts, stops and deletes of one container take turns, by its identifier; and so do the
    // remakes of root file systems, all of them, each within the free space as it found it.
    AsyncKeyedLock m_containerTurns;
    AsyncKeyedLock m_remakes;
};

} // namespace tavolen::runtime
