// The container library contract, run against the product's library over real containers: the
// runtime resources installed into a runtime directory that belongs to an ordinary user, an
// image built here and served by Debian's registry on loopback, and everything inside a network
// namespace of the test's own.
#include "containers/RuntimeResourceInstaller.h"
#include "core/CommandRunner.h"
#include "core/ImageReference.h"
#include "runtime/LinuxContainerLibrary.h"
#include "runtime/TavolenSingleContainerEngineError.h"

#include "ContainerLibraryContract.h"
#include "support/LocalRegistry.h"
#include "support/NetworkNamespace.h"
#include "support/Polling.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"
#include "support/TestImages.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <csignal>
#include <optional>
#include <stdexcept>
#include <unistd.h>

namespace tavolen::testing {

namespace {

using namespace std::chrono_literals;

constexpr uid_t userId = 65534;
constexpr gid_t groupId = 65534;

class LinuxEnvironment : public ContainerLibraryEnvironment
{
public:
    LinuxEnvironment()
        : m_runtimeRoot(m_folder.filePath(QStringLiteral("Runtime")))
        , m_library(runtime::LinuxContainerLibrary::Options{
              m_folder.filePath(QStringLiteral("state")),
              {},
              std::make_shared<core::CommandRunner>(),
              m_folder.filePath(QStringLiteral("subuid")),
              m_folder.filePath(QStringLiteral("subgid")),
              {},
              core::TrustedFileSystem::ofOwnFolder(m_folder.path()),
              m_folder.filePath(QStringLiteral("network-state"))})
    {
        m_namespace.emplace();
        // The user reaches the folders shared into containers through this one.
        ::chmod(QFile::encodeName(m_folder.path()).constData(), 0755);
        QDir().mkpath(m_runtimeRoot);
        if (::chown(QFile::encodeName(m_runtimeRoot).constData(), userId, groupId) != 0) {
            throw std::runtime_error("the runtime directory cannot be given to the user");
        }
        runSync(containers::RuntimeResourceInstaller(
                    std::make_shared<core::CommandRunner>(),
                    m_runtimeRoot,
                    containers::RuntimeResourceInstaller::systemSources())
                    .install(),
                120s);
        // The runtime directory's runc link is the user's: here it leads to a program of root's
        // that only notes that it ran. The library must run the runc it finds itself.
        const QString decoy = m_folder.filePath(QStringLiteral("decoy-runc"));
        QFile script(decoy);
        if (!script.open(QIODevice::WriteOnly)
            || script.write("#!/bin/sh\necho \"$@\" >>'" + QFile::encodeName(decoyNotes())
                            + "'\nexit 1\n")
                   < 0) {
            throw std::runtime_error("the decoy runc cannot be written");
        }
        script.close();
        const QByteArray link = QFile::encodeName(kernelFile());
        if (::chmod(QFile::encodeName(decoy).constData(), 0755) != 0
            || ::unlink(link.constData()) != 0
            || ::symlink(QFile::encodeName(decoy).constData(), link.constData()) != 0) {
            throw std::runtime_error("the runc link cannot be changed");
        }
        m_registry.emplace();
        m_registry->start();
        m_registry->push(TestImages::web(m_folder.filePath(QStringLiteral("images"))).folder,
                         QStringLiteral("tests/web:1"));
    }

    runtime::ContainerLibrary &library() override { return m_library; }
    [[nodiscard]] QString runtimeRoot() const override { return m_runtimeRoot; }
    [[nodiscard]] QString kernelFile() const override
    {
        return runtimeRoot() + QStringLiteral("/kernels/runc");
    }
    // What the program the runc link leads to wrote, when it ran.
    [[nodiscard]] QString decoyNotes() const
    {
        return m_folder.filePath(QStringLiteral("decoy-runc-ran"));
    }
    [[nodiscard]] QString pullableImage() const override
    {
        return core::ImageReference::onRegistry(
                   m_registry->host(), QStringLiteral("tests/web"), QStringLiteral("1"))
            .toString();
    }
    [[nodiscard]] QString missingImage() const override
    {
        return core::ImageReference::onRegistry(
                   m_registry->host(), QStringLiteral("tests/none"), QStringLiteral("1"))
            .toString();
    }

private:
    // Declared first: left last, after the registry and the folder are gone.
    std::optional<NetworkNamespace> m_namespace;
    TemporaryFolder m_folder;
    QString m_runtimeRoot;
    runtime::LinuxContainerLibrary m_library;
    std::optional<LocalRegistry> m_registry;
};

} // namespace

ContainerLibraryEnvironmentOrReason makeContainerLibraryEnvironment()
{
    if (::geteuid() != 0) {
        return {nullptr, QStringLiteral("running containers needs root")};
    }
    return {std::make_unique<LinuxEnvironment>(), {}};
}

// Beyond the shared contract: what the product's library does with an engine's configuration.
TEST_F(ContainerLibraryContract, LinuxLibraryRefusesInterfacesItDidNotMake)
{
    const QString id = newId("two-interfaces");
    const runtime::ContainerConfigurationStep addInterface
        = [](runtime::ContainerConfiguration &configuration) {
              configuration.interfaces.append(configuration.interfaces.first());
          };
    std::unique_ptr<runtime::ContainerHandle> container = runSync(
        manager().createContainer(
            id, m_environment->pullableImage(), contractRootFileSystemSize, true, addInterface),
        120s);
    try {
        runSync(container->create());
        ADD_FAILURE() << "created a container with two interfaces";
    } catch (const runtime::TavolenSingleContainerEngineError &error) {
        EXPECT_EQ(error, runtime::TavolenSingleContainerEngineError::unsupportedNetworkInterface());
    }
    runSync(container->stop());
}

TEST_F(ContainerLibraryContract, LinuxLibraryRunsItsOwnRuncWhereverTheKernelLinkLeads)
{
    const QString id = newId("own-runc");
    const runtime::ContainerConfigurationStep unchanged = [](runtime::ContainerConfiguration &) {};
    std::unique_ptr<runtime::ContainerHandle> container = runSync(
        manager().createContainer(
            id, m_environment->pullableImage(), contractRootFileSystemSize, false, unchanged),
        120s);
    runSync(container->create());
    runSync(container->start());
    runSync(container->stop());
    const QString notes = dynamic_cast<const LinuxEnvironment &>(*m_environment).decoyNotes();
    EXPECT_FALSE(QFileInfo::exists(notes)) << "the program the runc link leads to ran";
}

TEST_F(ContainerLibraryContract, LinuxLibraryBindsTheSharedFolderAndStartsDespiteAnUnreadableMac)
{
    const QString id = newId("shared");
    const QString project = m_environment->runtimeRoot() + QStringLiteral("/project");
    ASSERT_TRUE(QDir().mkpath(project));
    // A folder the user can write: a root's one would be refused.
    ASSERT_EQ(::chown(QFile::encodeName(project).constData(), userId, groupId), 0);
    const runtime::ContainerConfigurationStep configure
        = [&](runtime::ContainerConfiguration &configuration) {
              configuration.interfaces.first().macAddress = QStringLiteral("not a mac");
              configuration.mounts.append(runtime::ContainerMount{
                  QStringLiteral("bind"), project, QStringLiteral("/srv/project"), {}});
          };
    std::unique_ptr<runtime::ContainerHandle> container = runSync(
        manager().createContainer(
            id, m_environment->pullableImage(), contractRootFileSystemSize, true, configure),
        120s);
    runSync(container->create());
    runSync(container->start());
    // The image's boot script writes into /srv/project when it is there.
    EXPECT_TRUE(
        pollUntil([&project] { return QFileInfo::exists(project + QStringLiteral("/started")); }));
    runSync(container->signal(SIGTERM));
    runSync(container->wait(generousDeadline));
    runSync(container->stop());
}

} // namespace tavolen::testing
