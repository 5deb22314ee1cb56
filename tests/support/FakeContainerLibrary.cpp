/*
 * Fakes the container library on the local disk. Every part shares one FakeContainerLibraryState
 * through shared pointers, so tests can inspect that state after the library is gone.
 * FakeContainerLibrary opens image stores and makes FakeContainerManagers. A manager creates
 * container directories and root file system files under runtimeRoot and hands out
 * FakeContainerHandles, each tied to a FakeContainerRecord that it also appends to handles. Most
 * operations log their call text to calls first and then consult failIfAsked, so a requested
 * failure is thrown after the call is logged. FakeContainerManagerSource wraps a library for the
 * engine and opens the runtime directory through RuntimeDirectory.
 */
#include "support/FakeContainerLibrary.h"

#include "core/Files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace tavolen::testing {

void FakeContainerLibraryState::failIfAsked(const QString &operation, const QString &id)
{
    // The specific key "<operation> <id>" is checked before the bare operation, so a per-id
    // failure is consumed first. A count of 0 means nothing is pending. A positive count drops by
    // one per failure. A negative count is never decremented, so it fails every time. For example,
    // failures["start a"] = 2 makes the first two starts of a throw and the third succeed.
    for (const QString &key : {operation + u' ' + id, operation}) {
        auto found = failures.find(key);
        if (found == failures.end() || found.value() == 0) {
            continue;
        }
        if (found.value() > 0) {
            --found.value();
        }
        throw FakeContainerLibraryError(QStringLiteral("Fake failure of %1.").arg(key));
    }
}

QStringList FakeContainerLibraryState::callsOf(const QString &operation) const
{
    QStringList result;
    for (const QString &call : calls) {
        // Requiring a space after the operation keeps "create" from also matching "createContainer
        // …" calls.
        if (call == operation || call.startsWith(operation + u' ')) {
            result.append(call);
        }
    }
    return result;
}

QString FakeContainerLibraryState::containerDirectory(const QString &id) const
{
    return runtimeRoot + QStringLiteral("/images/containers/") + id;
}

QString FakeContainerLibraryState::rootFileSystemFile(const QString &id) const
{
    return containerDirectory(id) + QStringLiteral("/rootfs.ext4");
}

std::shared_ptr<FakeContainerRecord>
FakeContainerLibraryState::latestHandle(const QString &id) const
{
    // The search runs from the end because one id can get several handles, for example one from
    // createContainer and one when runningContainers adopts it.
    const auto found = std::find_if(
        handles.crbegin(), handles.crend(), [&id](const auto &handle) { return handle->id == id; });
    return found == handles.crend() ? nullptr : *found;
}

namespace {

void appendToFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // Append mode means each create adds one more boot line. A short write counts as a failure.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append) || file.write(bytes) != bytes.size()) {
        throw FakeContainerLibraryError(QStringLiteral("Cannot write %1.").arg(path));
    }
}

class FakeImageStore : public runtime::ImageStoring
{
public:
    explicit FakeImageStore(std::shared_ptr<FakeContainerLibraryState> state)
        : m_state(std::move(state))
    {}

    QCoro::Task<runtime::ContainerImage> image(QString reference, bool pull) override
    {
        const auto state = m_state;
        state->calls.append(QStringLiteral("image %1 %2").arg(reference, pull ? "pull" : "local"));
        state->failIfAsked(QStringLiteral("image"), reference);
        // A missing image is added only when pull is true and the reference is not in unpullable;
        // a pull just inserts the reference into localImages.
        if (!state->localImages.contains(reference)) {
            if (!pull || state->unpullable.contains(reference)) {
                throw FakeContainerLibraryError(
                    QStringLiteral("Image %1 is not in the store.").arg(reference));
            }
            state->localImages.insert(reference);
        }
        // The digest is "sha256:" followed by the reference itself, so the same reference always
        // yields the same digest.
        co_return runtime::ContainerImage{reference, QStringLiteral("sha256:") + reference};
    }

private:
    std::shared_ptr<FakeContainerLibraryState> m_state;
};

class FakeContainerHandle : public runtime::ContainerHandle
{
public:
    FakeContainerHandle(std::shared_ptr<FakeContainerLibraryState> state,
                        std::shared_ptr<FakeContainerRecord> record)
        : m_state(std::move(state))
        , m_record(std::move(record))
    {}

    [[nodiscard]] const runtime::ContainerConfiguration &configuration() const override
    {
        return m_record->configuration;
    }

    QCoro::Task<void> create() override
    {
        const auto state = m_state;
        const auto record = m_record;
        state->calls.append(QStringLiteral("create ") + record->id);
        // createCount grows before the failure check, so it also counts failed attempts. created
        // is set only after the boot line is written.
        ++record->createCount;
        state->failIfAsked(QStringLiteral("create"), record->id);
        // The boot log lives in the container directory, so create fails with a write error if
        // createContainer never made that directory.
        appendToFile(state->containerDirectory(record->id) + QStringLiteral("/bootlog.log"),
                     QByteArray("boot ") + record->id.toUtf8() + '\n');
        record->created = true;
        co_return;
    }

    QCoro::Task<void> start() override
    {
        const auto state = m_state;
        const auto record = m_record;
        state->calls.append(QStringLiteral("start ") + record->id);
        ++record->startCount;
        state->failIfAsked(QStringLiteral("start"), record->id);
        record->running = true;
        // Each start resets how many of the following signals are lost. With signalsLostAfterStart
        // set to 2, the first two signals after a start are lost, and a wait after either one
        // times out.
        record->signalsToLose = state->signalsLostAfterStart;
        record->lastSignalLost = false;
        co_return;
    }

    QCoro::Task<void> signal(int signalNumber) override
    {
        const auto state = m_state;
        const auto record = m_record;
        state->calls.append(QStringLiteral("signal %1 %2").arg(record->id).arg(signalNumber));
        // The signal goes into signalsSent before the failure check, so a signal that fails still
        // shows up there.
        record->signalsSent.append(signalNumber);
        state->failIfAsked(QStringLiteral("signal"), record->id);
        record->lastSignalLost = record->signalsToLose > 0;
        if (record->lastSignalLost) {
            --record->signalsToLose;
        }
        co_return;
    }

    QCoro::Task<void> wait(std::chrono::milliseconds timeout) override
    {
        const auto state = m_state;
        const auto record = m_record;
        state->calls.append(QStringLiteral("wait %1 %2").arg(record->id).arg(timeout.count()));
        record->waits.append(timeout);
        // A wait times out when the container ignores SIGTERM or the last signal was lost.
        // Otherwise it ends the container, whatever the timeout; the timeout is only logged.
        if (state->ignoringTerm.contains(record->id) || record->lastSignalLost) {
            throw FakeContainerLibraryError(QStringLiteral("Timed out waiting."));
        }
        record->running = false;
        co_return;
    }

    QCoro::Task<void> stop() override
    {
        const auto state = m_state;
        const auto record = m_record;
        state->calls.append(QStringLiteral("stop ") + record->id);
        ++record->stopCount;
        state->failIfAsked(QStringLiteral("stop"), record->id);
        record->running = false;
        // Stopping also undoes create, so after a stop both created and running are false.
        record->created = false;
        co_return;
    }

    std::optional<runtime::ContainerExit> exitStatus() override
    {
        // Like the engine fake, an exit is reported only while the record is running. It is looked
        // up by id in the shared exits.
        if (!m_record->running || !m_state->exits.contains(m_record->id)) {
            return std::nullopt;
        }
        return m_state->exits.value(m_record->id);
    }

private:
    std::shared_ptr<FakeContainerLibraryState> m_state;
    std::shared_ptr<FakeContainerRecord> m_record;
};

class FakeContainerManager : public runtime::ContainerManaging
{
public:
    explicit FakeContainerManager(std::shared_ptr<FakeContainerLibraryState> state)
        : m_state(state)
        , m_images(std::move(state))
    {}

    runtime::ImageStoring &imageStore() override { return m_images; }

    QCoro::Task<std::unique_ptr<runtime::ContainerHandle>>
    createContainer(QString id,
                    QString imageReference,
                    quint64 rootFileSystemSizeInBytes,
                    bool networking,
                    runtime::ContainerConfigurationStep configure) override
    {
        const auto state = m_state;
        state->calls.append(QStringLiteral("createContainer %1 %2 %3")
                                .arg(id, imageReference)
                                .arg(rootFileSystemSizeInBytes));
        state->failIfAsked(QStringLiteral("createContainer"), id);
        // The image is fetched with pull allowed, so createContainer also logs an "image <ref>
        // pull" call and fails if the image is unpullable.
        co_await m_images.image(imageReference, true);
        const QString directory = state->containerDirectory(id);
        // An existing directory is refused rather than reused, so creating the same id twice
        // without deleteContainer in between throws.
        if (QFileInfo::exists(directory) || !QDir().mkpath(directory)) {
            throw FakeContainerLibraryError(
                QStringLiteral("Container directory %1 exists.").arg(directory));
        }
        const QString rootFileSystem = state->rootFileSystemFile(id);
        // The new file holds only unpackedContent of the image, for example "unpacked img\n" for
        // reference img.
        appendToFile(rootFileSystem, FakeContainerLibrary::unpackedContent(imageReference));
        // As the library makes its images: one nobody else can read or write.
        QFile::setPermissions(rootFileSystem, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        co_return makeHandle(id, rootFileSystem, networking, configure);
    }

    QCoro::Task<std::unique_ptr<runtime::ContainerHandle>>
    createContainerOnFile(QString id,
                          runtime::ContainerImage image,
                          QString rootFileSystemFile,
                          bool networking,
                          runtime::ContainerConfigurationStep configure) override
    {
        const auto state = m_state;
        state->calls.append(QStringLiteral("createContainerOnFile %1 %2").arg(id, image.reference));
        state->failIfAsked(QStringLiteral("createContainerOnFile"), id);
        // Only the file's existence as a regular file is checked; its content is not compared with
        // the image.
        if (!QFileInfo(rootFileSystemFile).isFile()) {
            throw FakeContainerLibraryError(
                QStringLiteral("No root file system at %1.").arg(rootFileSystemFile));
        }
        co_return makeHandle(id, rootFileSystemFile, networking, configure);
    }

    // The contents stay; the file becomes one nobody else can write.
    QCoro::Task<void> remakeRootFileSystem(QString id, quint64 rootFileSystemSizeInBytes) override
    {
        const auto state = m_state;
        state->calls.append(
            QStringLiteral("remakeRootFileSystem %1 %2").arg(id).arg(rootFileSystemSizeInBytes));
        state->failIfAsked(QStringLiteral("remakeRootFileSystem"), id);
        // remakesRunning counts the remakes that are between here and the end of the sleep.
        // mostRemakesAtOnce keeps the peak, so tests can see whether remakes overlapped.
        state->mostRemakesAtOnce = std::max(state->mostRemakesAtOnce, ++state->remakesRunning);
        if (state->remakeDuration.count() > 0) {
            co_await QCoro::sleepFor(state->remakeDuration);
        }
        --state->remakesRunning;
        const QString file = state->rootFileSystemFile(id);
        // The root file system file must already exist. It is read whole and written back with the
        // same bytes through core::writeFileAtomically, then set to owner-only access.
        QFile input(file);
        if (!input.open(QIODevice::ReadOnly)) {
            throw FakeContainerLibraryError(QStringLiteral("Cannot read %1.").arg(file));
        }
        const QByteArray bytes = input.readAll();
        input.close();
        core::writeFileAtomically(file, bytes);
        QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        co_return;
    }

    QCoro::Task<void> deleteContainer(QString id) override
    {
        const auto state = m_state;
        state->calls.append(QStringLiteral("deleteContainer ") + id);
        state->failIfAsked(QStringLiteral("deleteContainer"), id);
        const QFileInfo entry(state->containerDirectory(id));
        // The address lease is dropped even when the deletion then fails. A recreated id therefore
        // gets a fresh address.
        state->addresses.remove(id);
        // As the real library: whatever stands in the folder's place is removed, not followed.
        if (entry.isSymLink() || (entry.exists() && !entry.isDir())) {
            QFile::remove(entry.filePath());
        }
        // A symlink or plain file removed above still counts as no container, so the test sees
        // both the removal and the error.
        if (entry.isSymLink() || !entry.isDir()) {
            throw FakeContainerLibraryError(QStringLiteral("No container %1.").arg(id));
        }
        QDir(entry.filePath()).removeRecursively();
        co_return;
    }

    QCoro::Task<std::vector<runtime::AdoptedContainer>> runningContainers() override
    {
        const auto state = m_state;
        state->calls.append(QStringLiteral("runningContainers"));
        std::vector<runtime::AdoptedContainer> adopted;
        // std::exchange empties leftRunning. Only the first call hands the containers over; later
        // calls and mayHaveRunningContainers see none.
        const QStringList ids = std::exchange(state->leftRunning, {});
        for (const QString &id : ids) {
            // Adopted containers always get networking and no configuration step. makeHandle
            // appends the record first, so latestHandle returns the record just made.
            auto handle = makeHandle(id, state->rootFileSystemFile(id), true, {});
            const auto record = state->latestHandle(id);
            record->created = true;
            record->running = true;
            adopted.push_back(runtime::AdoptedContainer{id, std::move(handle)});
        }
        co_return adopted;
    }

private:
    std::unique_ptr<runtime::ContainerHandle>
    makeHandle(const QString &id,
               const QString &rootFileSystemFile,
               bool networking,
               const runtime::ContainerConfigurationStep &configure)
    {
        auto record = std::make_shared<FakeContainerRecord>();
        record->id = id;
        record->rootFileSystemFile = rootFileSystemFile;
        record->configuration = FakeContainerLibrary::imageConfiguration();
        if (networking) {
            if (!m_state->addresses.contains(id)) {
                m_state->addresses.insert(id,
                                          QStringLiteral("10.77.0.%1").arg(m_state->nextAddress++));
            }
            record->configuration.interfaces.append(runtime::ContainerNetworkInterface{
                m_state->addresses.value(id), 24, QStringLiteral("10.77.0.1"), std::nullopt});
        }
        // The caller's step runs after the image defaults and the network interface are filled in,
        // so it can change either.
        if (configure) {
            configure(record->configuration);
        }
        // The record is shared between the state and the handle, so tests can read it through
        // handles after the handle is destroyed.
        m_state->handles.append(record);
        return std::make_unique<FakeContainerHandle>(m_state, record);
    }

    std::shared_ptr<FakeContainerLibraryState> m_state;
    FakeImageStore m_images;
};

} // namespace

FakeContainerLibrary::FakeContainerLibrary(QString runtimeRoot)
    : m_state(std::make_shared<FakeContainerLibraryState>())
{
    m_state->runtimeRoot = std::move(runtimeRoot);
}

std::shared_ptr<runtime::ImageStoring>
FakeContainerLibrary::openImageStore(core::FolderDescriptor runtimeDirectory)
{
    m_state->calls.append(QStringLiteral("openImageStore ") + runtimeDirectory.path());
    m_state->failIfAsked(QStringLiteral("openImageStore"));
    return std::make_shared<FakeImageStore>(m_state);
}

QCoro::Task<std::shared_ptr<runtime::ContainerManaging>>
FakeContainerLibrary::makeContainerManager(core::FolderDescriptor runtimeDirectory,
                                           QString kernelFile)
{
    const auto state = m_state;
    state->calls.append(
        QStringLiteral("makeContainerManager %1 %2").arg(runtimeDirectory.path(), kernelFile));
    state->failIfAsked(QStringLiteral("makeContainerManager"));
    ++state->managersMade;
    co_return std::make_shared<FakeContainerManager>(state);
}

core::TrustedFileSystem
FakeContainerLibrary::trustedFileSystem(const core::FolderDescriptor &runtimeDirectory)
{
    // With no trustedFolder set, the runtime directory's own path is trusted.
    return core::TrustedFileSystem::ofOwnFolder(
        m_state->trustedFolder.isEmpty() ? runtimeDirectory.path() : m_state->trustedFolder);
}

core::FreeSpaceLedger &FakeContainerLibrary::freeSpace() const
{
    return *m_state->freeSpace;
}

bool FakeContainerLibrary::mayHaveRunningContainers(const core::FolderDescriptor &)
{
    // This stays true while leftRunning still holds ids, that is, until a manager's
    // runningContainers has adopted them.
    return !m_state->leftRunning.isEmpty();
}

QCoro::Task<void> FakeContainerLibrary::cloneFile(QString source, QString destination)
{
    const auto state = m_state;
    // Recorded by the paths the descriptors stand for; a file without a name by its folder.
    const auto shown = [](const QString &path) {
        const QFileInfo given(path);
        // A /proc/ path that is a symlink is replaced by its target. A file that does not exist
        // yet is shown as its folder's canonical path plus its name.
        const QFileInfo file(path.startsWith(QStringLiteral("/proc/")) && given.isSymLink()
                                 ? given.symLinkTarget()
                                 : path);
        const QString folder = QFileInfo(file.absolutePath()).canonicalFilePath();
        return file.exists() ? file.canonicalFilePath() : folder + u'/' + file.fileName();
    };
    state->calls.append(QStringLiteral("cloneFile %1 %2").arg(shown(source), shown(destination)));
    if (state->cloneDuration.count() > 0) {
        co_await QCoro::sleepFor(state->cloneDuration);
    }
    QFile input(source);
    if (!input.open(QIODevice::ReadOnly)) {
        throw FakeContainerLibraryError(QStringLiteral("Cannot read %1.").arg(source));
    }
    // Half the source is read before duringClone runs and the rest after it, so a test can change
    // the source mid-copy. For example, a 10-byte source gives bytes 0 to 4 from before the
    // callback, and the file's content from offset 5 on is read after it.
    QByteArray bytes = input.read(input.size() / 2);
    if (state->duringClone) {
        state->duringClone(source);
    }
    bytes += input.readAll();
    QFile output(destination);
    // The destination is truncated before the failure check, so a requested cloneFile failure
    // leaves half the data rather than the old content.
    if (!output.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw FakeContainerLibraryError(QStringLiteral("Cannot write %1.").arg(destination));
    }
    try {
        // The cloneFile failure is checked only after the whole source has been read. The rethrow
        // passes the original error on to the caller.
        state->failIfAsked(QStringLiteral("cloneFile"));
    } catch (const FakeContainerLibraryError &) {
        // A copy cut short: part of the data is there.
        output.write(bytes.left(bytes.size() / 2));
        throw;
    }
    if (output.write(bytes) != bytes.size()) {
        throw FakeContainerLibraryError(QStringLiteral("Cannot write %1.").arg(destination));
    }
}

QByteArray FakeContainerLibrary::unpackedContent(const QString &imageReference)
{
    return QByteArray("unpacked ") + imageReference.toUtf8() + '\n';
}

runtime::ContainerConfiguration FakeContainerLibrary::imageConfiguration()
{
    runtime::ContainerConfiguration configuration;
    // These fixed defaults are the start of every handle's configuration; networking and configure
    // steps then change the handle's own copy.
    configuration.arguments = {QStringLiteral("/entrypoint"), QStringLiteral("serve")};
    configuration.environment
        = {QStringLiteral("PATH=/usr/bin:/bin"), QStringLiteral("HOME=/root")};
    configuration.workingDirectory = QStringLiteral("/");
    return configuration;
}

FakeContainerManagerSource::FakeContainerManagerSource(
    std::shared_ptr<FakeContainerLibrary> library)
    : m_library(std::move(library))
    , m_directory(core::TavolenRuntimePaths{m_library->state()->runtimeRoot})
{}

core::TavolenRuntimePaths FakeContainerManagerSource::paths() const
{
    return core::TavolenRuntimePaths{m_library->state()->runtimeRoot};
}

core::FolderDescriptor FakeContainerManagerSource::runtimeDirectory()
{
    return m_directory.open();
}

bool FakeContainerManagerSource::mayHaveRunningContainers()
{
    return m_library->mayHaveRunningContainers(runtimeDirectory());
}

std::shared_ptr<runtime::ImageStoring> FakeContainerManagerSource::makeImageStore()
{
    return m_library->openImageStore(runtimeDirectory());
}

QCoro::Task<std::shared_ptr<runtime::ContainerManaging>>
FakeContainerManagerSource::makeContainerManager()
{
    const core::TavolenRuntimePaths runtimePaths = paths();
    // The kernel file passed on is "runc" in the kernels directory of the runtime paths; the fake
    // library only logs it.
    co_return co_await m_library->makeContainerManager(
        runtimeDirectory(), QDir(runtimePaths.kernelsDirectory()).filePath(QStringLiteral("runc")));
}

} // namespace tavolen::testing
