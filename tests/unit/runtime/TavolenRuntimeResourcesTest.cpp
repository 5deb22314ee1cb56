/*
 * Tests how the runtime decides whether it can run, how it checks its installed files, how it
 * prepares its storage folders, and how it builds a container manager. The availability checker
 * combines a host description (architecture plus parsed kernel version) with a resource checker:
 * the machine is judged first, and the resources are asked only when the machine passes. The
 * resource checker reads runtime.json and looks for the kernel and init file system in a temporary
 * folder, and the first rule that fails decides the status. The storage and factory tests share
 * one fixture over a fake container library. In them, the factory refuses resources that are not
 * ready before it touches the disk, and it refuses an unsupported host before it calls the
 * library.
 */
#include "core/Files.h"
#include "core/ImageReference.h"
#include "runtime/TavolenContainerManagerFactory.h"
#include "runtime/TavolenRuntimeAvailabilityChecker.h"
#include "runtime/TavolenRuntimeResourceChecker.h"
#include "runtime/TavolenRuntimeStorage.h"

#include "support/CaseName.h"
#include "support/FakeContainerLibrary.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace tavolen::runtime {

namespace {

using core::DevelopmentRuntimeStatus;
using core::TavolenRuntimeResourceStatus;
using Status = TavolenRuntimeResourceStatus;
using FactoryError = TavolenContainerManagerFactoryError;

} // namespace

} // namespace tavolen::runtime

namespace tavolen::core {

// Defined in the core namespace so that argument-dependent lookup lets gtest print these statuses
// in failed comparisons; a ready status with version 0.1.0 prints as its kind text followed by
// (0.1.0).
inline void PrintTo(const TavolenRuntimeResourceStatus &status, std::ostream *out)
{
    *out << toText(status.kind()).toStdString() << '(' << status.version().toStdString() << ')';
}

// The kind is printed as its integer, and the message and version are run together with no
// separator; either one prints as nothing when it is absent.
inline void PrintTo(const DevelopmentRuntimeStatus &status, std::ostream *out)
{
    *out << static_cast<int>(status.kind()) << '('
         << status.message().value_or(QString()).toStdString()
         << status.version().value_or(QString()).toStdString() << ')';
}

} // namespace tavolen::core

namespace tavolen::runtime {

namespace {

// A resource checker that answers what the test says and counts the questions.
class FixedResourceChecker final : public TavolenRuntimeResourceChecking
{
public:
    // The status is fixed at construction and returned unchanged on every call.
    explicit FixedResourceChecker(Status status)
        : m_status(std::move(status))
    {}

    [[nodiscard]] Status status() const override
    {
        // Counting happens inside a const override, which is why m_asked is mutable; the
        // availability test reads the count to prove that resources were never consulted.
        ++m_asked;
        return m_status;
    }
    [[nodiscard]] int asked() const { return m_asked; }

private:
    Status m_status;
    mutable int m_asked = 0;
};

// One row of the availability table: the host's architecture and raw kernel release string, what
// the stubbed resource checker answers, and the combined status expected.
struct AvailabilityCase
{
    const char *name;
    const char *architecture;
    const char *kernelRelease;
    Status resources;
    DevelopmentRuntimeStatus expected;
};

class Availability : public ::testing::TestWithParam<AvailabilityCase>
{};

// Builds the host from the row's strings, so kernel parsing is tested along with the checker's
// decision.
TEST_P(Availability, ByMachineThenResources)
{
    const AvailabilityCase &availability = GetParam();
    const auto resources = std::make_shared<FixedResourceChecker>(availability.resources);
    const TavolenRuntimeAvailabilityChecker checker(
        RuntimeHostSystem{QString::fromLatin1(availability.architecture),
                          KernelVersion::parse(QString::fromLatin1(availability.kernelRelease))},
        resources);

    // Only the NotRunning rows can prove the order of the checks, because a supported machine must
    // ask for its resources anyway.
    EXPECT_EQ(checker.status(), availability.expected);
    if (availability.expected.kind() == DevelopmentRuntimeStatus::Case::NotRunning) {
        EXPECT_EQ(resources->asked(), 0) << "an unsupported machine's resources are not looked at";
    }
}

// Every unsupported row expects this same message, whatever made the machine unsupported.
const DevelopmentRuntimeStatus unsupported = DevelopmentRuntimeStatus::notRunning(
    QStringLiteral("Tavolen Runtime is unsupported on this computer."));
const DevelopmentRuntimeStatus releaseReady
    = DevelopmentRuntimeStatus::ready(QStringLiteral("0.1.0"));

// The rows bracket the kernel floor: 5.10.0, a bare 5.10 and 6.8-rc1 pass, while 5.9.300, 4.19, an
// unparsable release and a release with no minor part fail. Only x86_64 and aarch64 pass; the
// i686, arm64 and riscv64 rows fail. Any resource status other than ready becomes notInstalled,
// but only on a supported machine.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    Availability,
    ::testing::Values(AvailabilityCase{"ReadyReportsTheReleaseVersion",
                                       "x86_64",
                                       "6.1.0-18-amd64",
                                       Status::ready(QStringLiteral("7.7.7")),
                                       releaseReady},
                      AvailabilityCase{"OldestKernelOnArm",
                                       "aarch64",
                                       "5.10.0",
                                       Status::ready(QStringLiteral("0.1.0")),
                                       releaseReady},
                      AvailabilityCase{"KernelWithoutPatchNumber",
                                       "x86_64",
                                       "5.10",
                                       Status::ready(QStringLiteral("0.1.0")),
                                       releaseReady},
                      AvailabilityCase{"KernelWithSuffixOnMinor",
                                       "x86_64",
                                       "6.8-rc1",
                                       Status::ready(QStringLiteral("0.1.0")),
                                       releaseReady},
                      AvailabilityCase{"KernelTooOld",
                                       "x86_64",
                                       "5.9.300",
                                       Status::ready(QStringLiteral("0.1.0")),
                                       unsupported},
                      AvailabilityCase{"KernelFourDotNineteen",
                                       "aarch64",
                                       "4.19.0-26-arm64",
                                       Status::ready(QStringLiteral("0.1.0")),
                                       unsupported},
                      AvailabilityCase{"KernelReleaseUnreadable",
                                       "x86_64",
                                       "unknown",
                                       Status::ready(QStringLiteral("0.1.0")),
                                       unsupported},
                      AvailabilityCase{"KernelWithoutMinor",
                                       "x86_64",
                                       "6",
                                       Status::ready(QStringLiteral("0.1.0")),
                                       unsupported},
                      AvailabilityCase{"ArchitectureNotBuiltFor",
                                       "i686",
                                       "6.1.0",
                                       Status::ready(QStringLiteral("0.1.0")),
                                       unsupported},
                      AvailabilityCase{"RegistryArchitectureNameIsNotUnames",
                                       "arm64",
                                       "6.1.0",
                                       Status::ready(QStringLiteral("0.1.0")),
                                       unsupported},
                      AvailabilityCase{"UnsupportedWinsOverMissingResources",
                                       "riscv64",
                                       "6.1.0",
                                       Status::notInstalled(),
                                       unsupported},
                      AvailabilityCase{"NotInstalled",
                                       "x86_64",
                                       "6.1.0",
                                       Status::notInstalled(),
                                       DevelopmentRuntimeStatus::notInstalled()},
                      AvailabilityCase{"IncompatibleManifest",
                                       "x86_64",
                                       "6.1.0",
                                       Status::incompatibleManifest(),
                                       DevelopmentRuntimeStatus::notInstalled()},
                      AvailabilityCase{"MissingKernel",
                                       "x86_64",
                                       "6.1.0",
                                       Status::missingKernel(),
                                       DevelopmentRuntimeStatus::notInstalled()},
                      AvailabilityCase{"MissingInitFileSystem",
                                       "aarch64",
                                       "6.1.0",
                                       Status::missingInitFileSystem(),
                                       DevelopmentRuntimeStatus::notInstalled()}),
    testing::CaseName());

// Reads the real machine, so it can only check that an architecture was read and that the kernel
// release parsed.
TEST(RuntimeHostSystem, ThisMachineReadsAsUnameReportsIt)
{
    const RuntimeHostSystem machine = RuntimeHostSystem::current();
    EXPECT_FALSE(machine.architecture.isEmpty());
    EXPECT_TRUE(machine.kernelVersion.has_value());
}

// With the defaults this builds a manifest the resource checker accepts. The extra text is spliced
// in just before the closing brace, so it must begin with a comma, for example ,"extra":[1].
QByteArray manifest(qint64 schemaVersion = 1,
                    const char *containerizationVersion = "0.26.4",
                    const char *kernelFileName = "runc",
                    const char *extra = "")
{
    // The first arg fills %1 with the schema number and the three-string arg fills %2, %3 and %4
    // in one pass, so a % sign in a later argument is not substituted again.
    return QStringLiteral(R"({"schemaVersion":%1,"runtimeVersion":"0.2.0",)"
                          R"("containerizationVersion":"%2","kernelFileName":"%3",)"
                          R"("initImageReference":"tavolen/initfs:0.26.4"%4})")
        .arg(schemaVersion)
        .arg(QString::fromLatin1(containerizationVersion),
             QString::fromLatin1(kernelFileName),
             QString::fromLatin1(extra))
        .toUtf8();
}

// What a test lays out in the runtime directory.
struct Layout
{
    // Defaults to a valid manifest; nullopt leaves runtime.json out entirely.
    std::optional<QByteArray> manifest = runtime::manifest();
    bool kernel = true;
    // When this is set, kernels/runc is made as a folder and the kernel flag is ignored.
    bool kernelIsFolder = false;
    bool initFileSystem = true;
    // Controls initfs/installed.json, which is separate from the image file itself.
    bool marker = true;
};

// The file names match the default manifest, whose kernelFileName is runc; with the defaults every
// rule of the resource checker is met.
void layOut(const testing::TemporaryFolder &folder, const Layout &layout)
{
    if (layout.manifest) {
        folder.write(QStringLiteral("runtime.json"), *layout.manifest);
    }
    if (layout.kernelIsFolder) {
        QDir().mkpath(folder.filePath(QStringLiteral("kernels/runc")));
    } else if (layout.kernel) {
        folder.write(QStringLiteral("kernels/runc"), "#!/bin/sh\n");
    }
    if (layout.initFileSystem) {
        folder.write(QStringLiteral("initfs/initfs.ext4"), QByteArray(16, '\0'));
    }
    if (layout.marker) {
        folder.write(QStringLiteral("initfs/installed.json"), "{}");
    }
}

struct ResourceCase
{
    const char *name;
    Layout layout;
    Status expected;
};

class ResourceStatus : public ::testing::TestWithParam<ResourceCase>
{};

// Each case lays out a fresh folder and points a real checker at it. The rows show the order of
// the rules: the manifest must parse and name everything, then it must be compatible, then the
// kernel must exist, then the init file system and its marker.
TEST_P(ResourceStatus, FirstRuleThatAppliesDecides)
{
    const testing::TemporaryFolder folder;
    layOut(folder, GetParam().layout);
    const TavolenRuntimeResourceChecker checker(core::TavolenRuntimePaths{folder.path()});
    EXPECT_EQ(checker.status(), GetParam().expected);
}

// Unknown manifest members are ignored, but a kernel name that climbs out of kernels/ makes the
// manifest itself unacceptable, even though ../runtime.json exists. Schema 2 and the container
// library versions 0.26.5 and 0.26 are all incompatible, and incompatibility is reported before
// missing files. A kernel folder counts as present, and a missing marker counts the same as a
// missing init image.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    ResourceStatus,
    ::testing::Values(
        ResourceCase{"ReadyWithTheManifestsVersion", {}, Status::ready(QStringLiteral("0.2.0"))},
        ResourceCase{"UnknownMembersIgnored",
                     {.manifest = manifest(1, "0.26.4", "runc", R"(,"extra":[1])")},
                     Status::ready(QStringLiteral("0.2.0"))},
        ResourceCase{"KernelFolderCountsAsPresent",
                     {.kernelIsFolder = true},
                     Status::ready(QStringLiteral("0.2.0"))},
        ResourceCase{"NoManifest", {.manifest = std::nullopt}, Status::notInstalled()},
        ResourceCase{
            "ManifestNotJson", {.manifest = QByteArray("runtime")}, Status::notInstalled()},
        ResourceCase{
            "ManifestWithoutInitImageReference",
            {.manifest = QByteArray(
                 R"({"schemaVersion":1,"runtimeVersion":"0.2.0","containerizationVersion":"0.26.4","kernelFileName":"runc"})")},
            Status::notInstalled()},
        ResourceCase{"KernelNameOutsideTheKernelsFolder",
                     {.manifest = manifest(1, "0.26.4", "../runtime.json")},
                     Status::notInstalled()},
        ResourceCase{"SchemaTwoEvenWithEverythingPresent",
                     {.manifest = manifest(2)},
                     Status::incompatibleManifest()},
        ResourceCase{"LaterContainerLibraryPatch",
                     {.manifest = manifest(1, "0.26.5")},
                     Status::incompatibleManifest()},
        ResourceCase{"IncompatibleBeforeMissingFiles",
                     {.manifest = manifest(1, "0.26"), .kernel = false, .initFileSystem = false},
                     Status::incompatibleManifest()},
        ResourceCase{"NoKernel", {.kernel = false}, Status::missingKernel()},
        ResourceCase{"KernelUnderAnotherName",
                     {.manifest = manifest(1, "0.26.4", "crun")},
                     Status::missingKernel()},
        ResourceCase{
            "NoInitFileSystem", {.initFileSystem = false}, Status::missingInitFileSystem()},
        ResourceCase{"NoInitFileSystemMarker", {.marker = false}, Status::missingInitFileSystem()}),
    testing::CaseName());

// Chains a real resource checker into the availability checker: the resources report the
// manifest's runtimeVersion 0.2.0, while availability still reports the release version.
TEST(ResourceStatus, ReadyResourcesOfAnotherVersionReportTheReleaseVersion)
{
    const testing::TemporaryFolder folder;
    layOut(folder, {});
    const auto resources
        = std::make_shared<TavolenRuntimeResourceChecker>(core::TavolenRuntimePaths{folder.path()});
    EXPECT_EQ(resources->status(), Status::ready(QStringLiteral("0.2.0")));
    const TavolenRuntimeAvailabilityChecker checker(
        RuntimeHostSystem{QStringLiteral("x86_64"), KernelVersion{6, 1, 0}}, resources);
    EXPECT_EQ(checker.status(), releaseReady);
}

// The fixture for the storage and factory tests; storage() builds a new storage object on each
// call, so every check reads the disk again and carries no state from an earlier call.
class RuntimeStorageTest : public ::testing::Test
{
protected:
    // The root sits two levels below the temporary folder, so prepare has to create parents as
    // well.
    [[nodiscard]] core::TavolenRuntimePaths paths() const
    {
        // Two levels that do not exist yet.
        return core::TavolenRuntimePaths{m_folder.filePath(QStringLiteral("data/Tavolen/Runtime"))};
    }
    // Passes the same fake library that the test inspects afterwards.
    [[nodiscard]] TavolenRuntimeStorage storage() const { return {paths(), m_library}; }

    testing::TemporaryFolder m_folder;
    // Initialised from paths(), which reads m_folder, so this member has to stay declared after
    // m_folder.
    std::shared_ptr<testing::FakeContainerLibrary> m_library
        = std::make_shared<testing::FakeContainerLibrary>(paths().root);
};

// The second prepare shows that folders which already exist do not cause an error.
TEST_F(RuntimeStorageTest, PrepareCreatesEveryManagedFolderAndMayRunAgain)
{
    EXPECT_EQ(storage().prepare(), paths());
    for (const QString &folder : paths().managedDirectories()) {
        EXPECT_TRUE(QFileInfo(folder).isDir()) << folder.toStdString();
    }
    EXPECT_EQ(storage().prepare(), paths());
}

// A plain file stands where the templates folder belongs.
TEST_F(RuntimeStorageTest, AFileInAFoldersPlaceStopsPreparationThere)
{
    ASSERT_TRUE(QDir().mkpath(paths().root));
    m_folder.write(QStringLiteral("data/Tavolen/Runtime/templates"), "not a folder");

    try {
        (void)storage().prepare();
        FAIL() << "prepared over a file";
    } catch (const core::FileError &error) {
        // The error names the folder that could not be made, not the root.
        EXPECT_EQ(error.path(), paths().templatesDirectory());
    }
    // Together with the next check, this shows that preparation goes through the folders in order
    // and stops at the first failure: the images folder comes before templates and the
    // environments folder comes after it.
    EXPECT_TRUE(QFileInfo(paths().imagesDirectory()).isDir()) << "folders before it stay";
    EXPECT_FALSE(QFileInfo::exists(paths().environmentsDirectory())) << "later ones are not made";
    EXPECT_EQ(m_folder.read(QStringLiteral("data/Tavolen/Runtime/templates")), "not a folder");
}

// makeOCIStores prepares the folders itself (the content folder exists afterwards) and then makes
// exactly one library call, which opens the image store at the root.
TEST_F(RuntimeStorageTest, OpensTheStoresAfterPreparing)
{
    const TavolenOCIStores stores = storage().makeOCIStores();
    EXPECT_NE(stores.imageStore, nullptr);
    EXPECT_TRUE(QFileInfo(paths().contentDirectory()).isDir());
    EXPECT_EQ(m_library->state()->calls,
              QStringList{QStringLiteral("openImageStore ") + paths().root});
}

TEST_F(RuntimeStorageTest, RegistryHostComesFromTheManifest)
{
    // docker.io is the fallback both when no manifest exists and when the manifest names no host.
    EXPECT_EQ(storage().registryHost(), u"docker.io") << "without a manifest";
    core::writeFileAtomically(paths().manifestFile(), manifest());
    EXPECT_EQ(storage().registryHost(), u"docker.io") << "a manifest without a host";
    core::writeFileAtomically(paths().manifestFile(),
                              manifest(1, "0.26.4", "runc", R"(,"registryHost":"127.0.0.1:5000")"));
    EXPECT_EQ(storage().registryHost(), u"127.0.0.1:5000");
    // Read anew each time: a mirror set while the service runs counts at once.
    core::writeFileAtomically(
        paths().manifestFile(),
        manifest(1, "0.26.4", "runc", R"(,"registryHost":"Mirror.Example.org")"));
    // The host is lowercased, so Mirror.Example.org is stored as mirror.example.org.
    EXPECT_EQ(storage().registryHost(), u"mirror.example.org");
    // Only host[:port]: anything more would change the repository every reference names.
    for (const char *host : {"mirror.example.org/evil", "mirror:port", "a b", ":5000"}) {
        const QByteArray extra = QByteArray(R"(,"registryHost":")") + host + '"';
        core::writeFileAtomically(paths().manifestFile(),
                                  manifest(1, "0.26.4", "runc", extra.constData()));
        EXPECT_THROW((void)storage().registryHost(), core::InvalidRegistryHostError) << host;
    }
}

// Reuses the storage fixture, so the factory and the test share the same folder and the same fake
// library.
class ContainerManagerFactoryTest : public RuntimeStorageTest
{
protected:
    // The resource status is stubbed, so any status can be combined with files actually on disk;
    // the host defaults to a supported one.
    [[nodiscard]] TavolenContainerManagerFactory
    factory(Status resources, RuntimeHostSystem host = supportedHost) const
    {
        return {storage(),
                std::make_shared<FixedResourceChecker>(std::move(resources)),
                m_library,
                std::move(host)};
    }

    // Writes only the manifest; the kernel and init image files are not needed because the stubbed
    // checker stands in for the file checks.
    void layOutResources() const
    {
        ASSERT_TRUE(QDir().mkpath(paths().root));
        core::writeFileAtomically(paths().manifestFile(), manifest());
    }

    // aarch64 with kernel 6.6.0 passes both the architecture check and the kernel floor.
    static inline const RuntimeHostSystem supportedHost{QStringLiteral("aarch64"),
                                                        KernelVersion{6, 6, 0}};
};

// The kernel URL comes from the manifest's kernelFileName (runc) under kernels/, and the init file
// system URL is a fixed path under initfs/. configuration() also prepares the managed folders.
TEST_F(ContainerManagerFactoryTest, ResolvesTheRuntimeProgramAndInitFileSystem)
{
    layOutResources();
    const TavolenRuntimeConfiguration configuration
        = factory(Status::ready(QStringLiteral("0.2.0"))).configuration();
    EXPECT_EQ(configuration.kernelURL,
              QUrl::fromLocalFile(paths().root + QStringLiteral("/kernels/runc")));
    EXPECT_EQ(configuration.initFileSystemURL,
              QUrl::fromLocalFile(paths().root + QStringLiteral("/initfs/initfs.ext4")));
    EXPECT_TRUE(QFileInfo(paths().logsDirectory()).isDir()) << "the folders are prepared";

    const auto manager
        = testing::runSync(factory(Status::ready(QStringLiteral("0.2.0"))).makeContainerManager());
    EXPECT_NE(manager, nullptr);
    EXPECT_EQ(m_library->state()->callsOf(QStringLiteral("makeContainerManager")),
              QStringList{QStringLiteral("makeContainerManager %1 %2")
                              .arg(paths().root, configuration.kernelURL.toLocalFile())});
}

// Every status that is not ready is rejected with runtimeNotReady carrying that same status, and
// all of them share one user-facing text.
TEST_F(ContainerManagerFactoryTest, RefusesResourcesThatAreNotReady)
{
    for (const Status &status : {Status::notInstalled(),
                                 Status::incompatibleManifest(),
                                 Status::missingKernel(),
                                 Status::missingInitFileSystem()}) {
        try {
            (void)factory(status).configuration();
            ADD_FAILURE() << "configured with " << toText(status.kind()).toStdString();
        } catch (const FactoryError &error) {
            EXPECT_EQ(error, FactoryError::runtimeNotReady(status));
            EXPECT_EQ(error.description(),
                      u"Tavolen Runtime is not ready. Install or repair it in Settings.");
        }
    }
    // This shows the readiness check happens before anything is prepared: not even the root folder
    // is created.
    EXPECT_FALSE(QFileInfo::exists(paths().root))
        << "nothing is prepared for resources that are not ready";
}

// The stub says ready but no manifest was written, so the factory fails while reading the
// manifest, not at the readiness check.
TEST_F(ContainerManagerFactoryTest, AManifestGoneSinceTheCheckIsUnreadable)
{
    try {
        (void)factory(Status::ready(QStringLiteral("0.2.0"))).configuration();
        FAIL() << "configured without a manifest";
    } catch (const FactoryError &error) {
        EXPECT_EQ(error, FactoryError::unreadableManifest());
        EXPECT_EQ(error.description(), u"The Tavolen Runtime manifest could not be read.");
    }
}

// A file in the content folder's place makes preparation fail, and the storage's FileError reaches
// the caller unchanged.
TEST_F(ContainerManagerFactoryTest, PassesOnAFolderItCannotPrepare)
{
    layOutResources();
    m_folder.write(QStringLiteral("data/Tavolen/Runtime/content"), "x");
    EXPECT_THROW((void)factory(Status::ready(QStringLiteral("0.2.0"))).configuration(),
                 core::FileError);
}

// A kernel below the floor is reported as runtimeNotReady with incompatibleManifest, even though
// the stub says ready.
TEST_F(ContainerManagerFactoryTest, AnUnsupportedMachineMakesNoManager)
{
    layOutResources();
    const TavolenContainerManagerFactory unsupportedFactory
        = factory(Status::ready(QStringLiteral("0.2.0")),
                  RuntimeHostSystem{QStringLiteral("x86_64"), KernelVersion{5, 4, 0}});
    try {
        (void)testing::runSync(unsupportedFactory.makeContainerManager());
        FAIL() << "made a manager on kernel 5.4";
    } catch (const FactoryError &error) {
        EXPECT_EQ(error, FactoryError::runtimeNotReady(Status::incompatibleManifest()));
    }
    // No library call at all, so the host check comes before the manager is made.
    EXPECT_TRUE(m_library->state()->calls.isEmpty());
}

TEST_F(ContainerManagerFactoryTest, PassesOnTheLibrarysFailure)
{
    layOutResources();
    // The failure is armed for a single makeContainerManager call, and the library's own error
    // type must reach the caller unchanged.
    m_library->state()->failures.insert(QStringLiteral("makeContainerManager"), 1);
    EXPECT_THROW((void)testing::runSync(
                     factory(Status::ready(QStringLiteral("0.2.0"))).makeContainerManager()),
                 testing::FakeContainerLibraryError);
}

} // namespace

} // namespace tavolen::runtime
