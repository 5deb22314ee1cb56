#pragma once

#include "core/Error.h"
#include "runtime/ContainerLibrary.h"
#include "runtime/ContainerManagerSource.h"
#include "runtime/RuntimeDirectory.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

namespace tavolen::testing {

// The failure the fake raises where a test asked for one.
class FakeContainerLibraryError : public core::Error
{
public:
    using Error::Error;
};

// What one fake container handle went through.
struct FakeContainerRecord
{
    QString id;
    runtime::ContainerConfiguration configuration;
    QString rootFileSystemFile;
    bool created = false;
    bool running = false;
    int createCount = 0;
    int startCount = 0;
    int stopCount = 0;
    QList<int> signalsSent;
    QList<std::chrono::milliseconds> waits;
    // Signals still to be lost since the last start, and whether the last one sent was.
    int signalsToLose = 0;
    bool lastSignalLost = false;
};

// The state every part of the fake shares, so tests can look at it after the engine is gone.
struct FakeContainerLibraryState
{
    QString runtimeRoot;
    // Every call in order: "<operation> <argument>…", e.g. "createContainer tavolen-a".
    QStringList calls;
    // Images in the local store; a pull adds the reference unless it is in `unpullable`.
    QSet<QString> localImages;
    QSet<QString> unpullable;
    // Failures to raise, by "<operation>" (any argument) or "<operation> <id>"; a count of -1
    // fails every time, otherwise that many times.
    QHash<QString, int> failures;
    // Containers whose first process ignores SIGTERM: their wait times out.
    QSet<QString> ignoringTerm;
    // Signals lost after each start, as a container's first process drops those it gets before
    // it has set up its handlers: a wait after a lost signal times out.
    int signalsLostAfterStart = 0;
    // How long a clone takes, so clones of two tasks overlap.
    std::chrono::milliseconds cloneDuration{0};
    // How long a remake takes, and the most remakes that ran at once.
    std::chrono::milliseconds remakeDuration{0};
    int remakesRunning = 0;
    int mostRemakesAtOnce = 0;
    // Called halfway through each clone with the source's path: what befalls the source while it
    // is copied.
    std::function<void(const QString &source)> duringClone;
    int managersMade = 0;
    int nextAddress = 2;
    QHash<QString, QString> addresses;                   // id -> leased IPv4 address
    QList<std::shared_ptr<FakeContainerRecord>> handles; // in order of making
    // Containers an earlier service left running: a manager hands them over once.
    QStringList leftRunning;
    // Running containers whose first process has ended, and how.
    QHash<QString, runtime::ContainerExit> exits;
    // A folder of this process's whose file system alone the library trusts; empty: the
    // runtime directory's.
    QString trustedFolder;
    // The library's free space ledger (ContainerLibrary::freeSpace()), keeping nothing free.
    std::shared_ptr<core::FreeSpaceLedger> freeSpace = std::make_shared<core::FreeSpaceLedger>(0);

    // Throws FakeContainerLibraryError when a failure for `operation` (with `id`) is pending.
    void failIfAsked(const QString &operation, const QString &id = {});
    [[nodiscard]] QStringList callsOf(const QString &operation) const;
    [[nodiscard]] QString containerDirectory(const QString &id) const;
    [[nodiscard]] QString rootFileSystemFile(const QString &id) const;
    // The handle made last for `id`, or null.
    [[nodiscard]] std::shared_ptr<FakeContainerRecord> latestHandle(const QString &id) const;
};

// A container library that keeps everything on the local disk: createContainer writes a small
// "rootfs.ext4" naming its image (so copies can be told apart), the configuration is filled
// from a fixed image default, cloneFile copies the bytes (a failed clone leaves half a file).
class FakeContainerLibrary : public runtime::ContainerLibrary
{
public:
    explicit FakeContainerLibrary(QString runtimeRoot);

    [[nodiscard]] const std::shared_ptr<FakeContainerLibraryState> &state() const
    {
        return m_state;
    }

    std::shared_ptr<runtime::ImageStoring>
    openImageStore(core::FolderDescriptor runtimeDirectory) override;
    QCoro::Task<std::shared_ptr<runtime::ContainerManaging>>
    makeContainerManager(core::FolderDescriptor runtimeDirectory, QString kernelFile) override;
    core::TrustedFileSystem
    trustedFileSystem(const core::FolderDescriptor &runtimeDirectory) override;
    bool mayHaveRunningContainers(const core::FolderDescriptor &runtimeDirectory) override;
    QCoro::Task<void> cloneFile(QString source, QString destination) override;
    [[nodiscard]] core::FreeSpaceLedger &freeSpace() const override;

    // The content createContainer writes into a new root file system of `imageReference`.
    [[nodiscard]] static QByteArray unpackedContent(const QString &imageReference);
    // The configuration the fake fills from any image, before the configuration step.
    [[nodiscard]] static runtime::ContainerConfiguration imageConfiguration();

private:
    std::shared_ptr<FakeContainerLibraryState> m_state;
};

// The engine's source of stores and managers over a fake library: prepares the runtime
// directory's folders as the runtime storage does, and makes managers without checking resources.
class FakeContainerManagerSource : public runtime::ContainerManagerSource
{
public:
    explicit FakeContainerManagerSource(std::shared_ptr<FakeContainerLibrary> library);

    [[nodiscard]] core::TavolenRuntimePaths paths() const override;
    core::FolderDescriptor runtimeDirectory() override;
    bool mayHaveRunningContainers() override;
    std::shared_ptr<runtime::ImageStoring> makeImageStore() override;
    QCoro::Task<std::shared_ptr<runtime::ContainerManaging>> makeContainerManager() override;

private:
    std::shared_ptr<FakeContainerLibrary> m_library;
    runtime::RuntimeDirectory m_directory;
};

} // namespace tavolen::testing
