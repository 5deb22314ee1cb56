/*
 * Runs a contract that each container library implementation must meet, as a gtest fixture. Each
 * test gets its environment from makeContainerLibraryEnvironment in SetUp, or is skipped when the
 * environment gives only a reason. The container manager is made lazily on first use, from the
 * environment's library, runtime root and kernel file. Every identifier handed out by newId is
 * remembered, and TearDown deletes the containers whose directories still exist. Only then does it
 * drop the manager and the environment. The tests cover image lookup and pull, a container's
 * create/start/stop life cycle and its kept address, containers without networking, and whole-file
 * cloning.
 */
#include "ContainerLibraryContract.h"

#include "core/Error.h"
#include "core/FolderDescriptor.h"

#include "support/Polling.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <csignal>
#include <unistd.h>

namespace tavolen::testing {

using namespace std::chrono_literals;
using runtime::ContainerConfiguration;
using runtime::ContainerHandle;
using runtime::ContainerImage;

namespace {

// Gives an empty array when the file cannot be opened, so a missing copy never equals the
// non-empty bytes it is compared with.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Sends SIGTERM until the container's first process ends, up to the generous deadline. That
// process is the init of the container's PID namespace: until it has set up its handlers the
// kernel drops a SIGTERM sent to it from outside, and on a loaded machine that can be a while
// after start().
void terminate(ContainerHandle &container)
{
    // Each wait gives the process this long to end before SIGTERM is sent again.
    constexpr auto resendAfter = 200ms;
    const QDeadlineTimer deadline(generousDeadline);
    runSync(container.signal(SIGTERM));
    for (;;) {
        try {
            // Returning here is the only way out without an error: a wait that completes means the
            // process ended.
            runSync(container.wait(resendAfter));
            return;
        } catch (const core::Error &) {
            // A wait that throws only ends the loop once the overall deadline has passed, and the
            // last wait's error is rethrown.
            if (deadline.hasExpired()) {
                throw;
            }
        }
        try {
            runSync(container.signal(SIGTERM));
        } catch (const core::Error &) {
            // Ended since the wait: the next wait says so.
        }
    }
}

} // namespace

// GTEST_SKIP returns from SetUp, so the test body does not run and m_environment stays null.
// TearDown copes with that, because m_manager is never made.
void ContainerLibraryContract::SetUp()
{
    ContainerLibraryEnvironmentOrReason made = makeContainerLibraryEnvironment();
    if (!made.environment) {
        GTEST_SKIP() << made.skipReason.toStdString();
    }
    m_environment = std::move(made.environment);
}

void ContainerLibraryContract::TearDown()
{
    // A test that never called manager() has nothing to delete, and no manager is made just for
    // tear down.
    if (m_manager) {
        for (const QString &id : std::as_const(m_ids)) {
            // Directories that are absent are skipped: either creation never got that far, or the
            // test already deleted the container itself.
            if (!QFileInfo::exists(containerDirectory(id))) {
                continue;
            }
            try {
                runSync(m_manager->deleteContainer(id), 60s);
            } catch (const std::exception &error) {
                // A failed deletion is recorded but does not stop the deletion of the other
                // identifiers.
                ADD_FAILURE() << "tear down of " << id.toStdString() << ": " << error.what();
            }
        }
    }
    // The manager came from the environment's library, so it is dropped before the environment.
    m_manager.reset();
    m_environment.reset();
}

QString ContainerLibraryContract::newId(const char *name)
{
    // The process ID keeps identifiers apart across test processes. For example, pid 4242 with
    // "web" gives "tvl-4242-web".
    QString id = QStringLiteral("tvl-%1-%2").arg(::getpid()).arg(QLatin1String(name));
    m_ids.append(id);
    return id;
}

QString ContainerLibraryContract::containerDirectory(const QString &id) const
{
    // This is the per-container folder that the tests and TearDown check on disk, for example
    // rootfs.ext4 and bootlog.log inside it.
    return m_environment->runtimeRoot() + QStringLiteral("/images/containers/") + id;
}

runtime::ContainerManaging &ContainerLibraryContract::manager()
{
    // The manager is made once per test, on first use, with a 60 s limit. Later calls return the
    // same one.
    if (!m_manager) {
        m_manager = runSync(m_environment->library().makeContainerManager(
                                core::FolderDescriptor::open(m_environment->runtimeRoot()),
                                m_environment->kernelFile()),
                            60s);
    }
    return *m_manager;
}

TEST_F(ContainerLibraryContract, ImageLookupIsLocalUnlessPullIsAsked)
{
    runtime::ImageStoring &images = manager().imageStore();
    const QString reference = m_environment->pullableImage();
    // Without pull, an image that is not in the local store is an error rather than a download.
    EXPECT_ANY_THROW(runSync(images.image(reference, false)));
    const ContainerImage pulled = runSync(images.image(reference, true), 60s);
    EXPECT_EQ(pulled.reference, reference);
    EXPECT_TRUE(pulled.digest.startsWith(QStringLiteral("sha256:")));
    // After the pull, a local lookup returns the very image the pull gave.
    EXPECT_EQ(runSync(images.image(reference, false)), pulled);

    // A store opened on its own sees the same images.
    const std::shared_ptr<runtime::ImageStoring> opened = m_environment->library().openImageStore(
        core::FolderDescriptor::open(m_environment->runtimeRoot()));
    EXPECT_EQ(runSync(opened->image(reference, false)), pulled);
    // Asking to pull does not help an image the registry lacks; the lookup still fails.
    EXPECT_ANY_THROW(runSync(opened->image(m_environment->missingImage(), true), 60s));
}

TEST_F(ContainerLibraryContract, RunsStopsAndRunsAContainerAgainWithItsAddress)
{
    const QString id = newId("web");
    // This step runs on the configuration the manager builds. It edits the first interface, so it
    // relies on networking having added one.
    const runtime::ContainerConfigurationStep configure
        = [](ContainerConfiguration &configuration) {
              configuration.hostname = QStringLiteral("contract-host");
              configuration.environment.append(QStringLiteral("GREETING=contract"));
              configuration.interfaces.first().macAddress = QStringLiteral("66:2d:76:e2:85:a9");
          };
    std::unique_ptr<ContainerHandle> container = runSync(
        manager().createContainer(
            id, m_environment->pullableImage(), contractRootFileSystemSize, true, configure),
        120s);
    const QString directory = containerDirectory(id);
    EXPECT_TRUE(QFileInfo(directory + QStringLiteral("/rootfs.ext4")).isFile());

    const ContainerConfiguration &configuration = container->configuration();
    EXPECT_FALSE(configuration.arguments.isEmpty());
    EXPECT_TRUE(configuration.environment.contains(QStringLiteral("GREETING=contract")));
    EXPECT_EQ(configuration.hostname, QStringLiteral("contract-host"));
    // With networking on, there is exactly one interface, and the library fills in its address and
    // gateway itself.
    ASSERT_EQ(configuration.interfaces.size(), 1);
    const QString address = configuration.interfaces.first().ipv4Address;
    EXPECT_FALSE(address.isEmpty());
    EXPECT_FALSE(configuration.interfaces.first().ipv4Gateway.isEmpty());
    EXPECT_EQ(configuration.interfaces.first().macAddress, QStringLiteral("66:2d:76:e2:85:a9"));

    // A second container of that identifier cannot be made while its directory exists.
    EXPECT_ANY_THROW(
        runSync(manager().createContainer(
                    id, m_environment->pullableImage(), contractRootFileSystemSize, true, {}),
                60s));

    // create() is what writes bootlog.log, before start.
    runSync(container->create());
    EXPECT_TRUE(QFileInfo(directory + QStringLiteral("/bootlog.log")).isFile());
    runSync(container->start());
    // The image's process serves until SIGTERM, so it is ended first. The second stop checks that
    // stopping an already stopped container succeeds.
    terminate(*container);
    runSync(container->stop());
    runSync(container->stop());

    // The same handle again, then a new one over the existing file.
    runSync(container->create());
    runSync(container->start());
    runSync(container->stop());
    // The same handle can be created and started again, and its address does not change between
    // runs.
    EXPECT_EQ(container->configuration().interfaces.first().ipv4Address, address);
    container.reset();
    const ContainerImage image
        = runSync(manager().imageStore().image(m_environment->pullableImage(), false));
    // A fresh handle over the kept root file system, with the same configuration step, gets the
    // same address back.
    container = runSync(manager().createContainerOnFile(
        id, image, directory + QStringLiteral("/rootfs.ext4"), true, configure));
    EXPECT_EQ(container->configuration().interfaces.first().ipv4Address, address);
    runSync(container->create());
    runSync(container->start());
    runSync(container->stop());

    runSync(manager().deleteContainer(id));
    EXPECT_FALSE(QFileInfo::exists(directory));
    // Deleting an identifier that no longer exists is an error.
    EXPECT_ANY_THROW(runSync(manager().deleteContainer(id)));
}

TEST_F(ContainerLibraryContract, ContainersWithoutNetworkingHaveNoInterface)
{
    const QString id = newId("offline");
    std::unique_ptr<ContainerHandle> container
        = runSync(manager().createContainer(
                      id, m_environment->pullableImage(), contractRootFileSystemSize, false, {}),
                  120s);
    // With networking off, the configuration has no interface at all, and the life cycle still
    // runs. The container is stopped without a signal.
    EXPECT_TRUE(container->configuration().interfaces.isEmpty());
    runSync(container->create());
    runSync(container->start());
    runSync(container->stop());
}

TEST_F(ContainerLibraryContract, ClonesAFileWhole)
{
    const QString folder = m_environment->runtimeRoot() + QStringLiteral("/clones");
    ASSERT_TRUE(QDir().mkpath(folder));
    // 3 MiB of zeros with "start" over the first five bytes and "end" appended gives 3,145,731
    // bytes, so both ends of the copy are checked.
    QByteArray bytes(qsizetype{3} * 1024 * 1024, '\0');
    bytes.replace(0, 5, "start");
    bytes.append("end");
    QFile source(folder + QStringLiteral("/source"));
    ASSERT_TRUE(source.open(QIODevice::WriteOnly));
    source.write(bytes);
    source.close();
    // Into a file without a name, which is then linked into place.
    const core::FolderDescriptor clones = core::FolderDescriptor::open(folder);
    // The clone goes into an unnamed file through its descriptor path. The file only gets a name
    // when it is linked as "copy".
    const core::FileDescriptor copy = clones.makeUnnamedFile();
    runSync(
        m_environment->library().cloneFile(source.fileName(), core::descriptorPath(copy.get())));
    clones.linkUnnamed(copy.get(), QStringLiteral("copy"));
    EXPECT_EQ(fileBytes(folder + QStringLiteral("/copy")), bytes);
}

} // namespace tavolen::testing
