/*
 * Tests the single-container engine over EngineFixture, whose fake library state (m_state) records
 * every call and holds handles, addresses, local images, exits and armed failures. Each engine
 * call goes through run, which yields the call's result or throws its error. Data written into a
 * container's root file system shows whether a later start reused that file system or rebuilt it;
 * after restartEngine, only what is on disk tells the engine what to do. Other cases cover errors
 * that leave state consistent, managers made only when first needed, deletion, usage totals,
 * addresses, logs, pulls, and entries planted in the runtime folder that must neither redirect nor
 * block the engine.
 */
#include "runtime/RootFileSystemOrigin.h"
#include "runtime/TavolenContainerManagerFactory.h"

#include "EngineFixture.h"
#include "support/CaseName.h"
#include "support/Polling.h"

#include <QProcess>
#include <QScopeGuard>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace tavolen::runtime {

namespace {

using Error = TavolenSingleContainerEngineError;

// Adds data and disk-size helpers to the shared engine fixture.
class TavolenSingleContainerEngineTest : public EngineFixture
{
protected:
    // Starts a container and writes data into its root file system, as a running database does.
    void startWithData(const TavolenContainerSpecification &specification)
    {
        // The marker text is written after start, so it exists only in this container's root file
        // system and never in the image or a template.
        run(m_engine->start(specification));
        writeTo(rootFileSystem(specification.id), "user data\n", true);
    }
    // True only while the root file system holding the marker survives, which is how the tests
    // tell reuse apart from a rebuild.
    [[nodiscard]] bool hasData(const QString &id) const
    {
        return contentOf(rootFileSystem(id)).contains("user data");
    }

    // Counts allocated blocks rather than the file's length, in 512-byte units as POSIX stat
    // reports them; 8 blocks give 4096. A path that cannot be stat'ed counts as 0.
    static quint64 allocated(const QString &path)
    {
        struct stat status
        {};
        return ::stat(QFile::encodeName(path).constData(), &status) == 0
                   ? static_cast<quint64>(status.st_blocks) * 512U
                   : 0;
    }
};

// After a stop, starting the same specification again reuses the stopped handle, whose create
// count goes to 2, and the data written earlier is still there.
TEST_F(TavolenSingleContainerEngineTest, RestartWithAnEqualSpecificationReusesTheStoppedContainer)
{
    const auto specification = plain(QStringLiteral("tavolen-a"));
    startWithData(specification);
    run(m_engine->stop(specification.id));
    EXPECT_FALSE(run(m_engine->isRunning(specification.id)));

    const qsizetype callsBefore = m_state->calls.size();
    run(m_engine->start(specification));

    EXPECT_TRUE(run(m_engine->isRunning(specification.id)));
    ASSERT_EQ(m_state->handles.size(), 1);
    EXPECT_EQ(m_state->handles.first()->createCount, 2);
    EXPECT_TRUE(m_state->handles.first()->running);
    EXPECT_TRUE(hasData(specification.id));
    // Only the handle's own create and start: no manager call, no template lookup or copy.
    EXPECT_EQ(m_state->calls.mid(callsBefore),
              (QStringList{QStringLiteral("create tavolen-a"), QStringLiteral("start tavolen-a")}));
    // The manager made for the first start serves the restart as well.
    EXPECT_EQ(m_state->managersMade, 1);
}

// The fake ignores SIGTERM for this container, so stop has to fall through to a hard stop.
TEST_F(TavolenSingleContainerEngineTest, StopSendsTermWaitsThenStopsEvenWhenTermIsIgnored)
{
    const auto specification = plain(QStringLiteral("tavolen-a"));
    m_state->ignoringTerm.insert(specification.id);
    run(m_engine->start(specification));

    run(m_engine->stop(specification.id));

    const auto handle = m_state->latestHandle(specification.id);
    // One signal 15 (SIGTERM), one wait of 3000 ms, then exactly one stop.
    EXPECT_EQ(handle->signalsSent, QList<int>{15});
    EXPECT_EQ(handle->waits, QList<std::chrono::milliseconds>{std::chrono::milliseconds(3000)});
    EXPECT_EQ(handle->stopCount, 1);
    EXPECT_FALSE(run(m_engine->isRunning(specification.id)));
}

// A second start, deleting a running container, and a second stop each fail with the engine's own
// error.
TEST_F(TavolenSingleContainerEngineTest, OwnErrorsCarryTheirTexts)
{
    const auto specification = plain(QStringLiteral("tavolen-a"));
    run(m_engine->start(specification));

    try {
        run(m_engine->start(specification));
        FAIL() << "a second start succeeded";
    } catch (const Error &error) {
        EXPECT_EQ(error, Error::alreadyRunning(QStringLiteral("tavolen-a")));
        EXPECT_EQ(error.description(), QStringLiteral("Container tavolen-a is already running."));
    }
    try {
        run(m_engine->deleteContainer(specification.id));
        FAIL() << "deleting a running container succeeded";
    } catch (const Error &error) {
        EXPECT_EQ(error.errorCase(), Error::Case::AlreadyRunning);
    }
    // A refused delete leaves the directory of the running container in place.
    EXPECT_TRUE(QFileInfo::exists(m_state->containerDirectory(specification.id)));

    run(m_engine->stop(specification.id));
    try {
        run(m_engine->stop(specification.id));
        FAIL() << "a second stop succeeded";
    } catch (const Error &error) {
        EXPECT_EQ(error, Error::notRunning(QStringLiteral("tavolen-a")));
        EXPECT_EQ(error.description(), QStringLiteral("Container tavolen-a is not running."));
    }
    EXPECT_EQ(Error::unsupportedNetworkInterface().description(),
              QStringLiteral("The container network interface is unsupported."));
}

TEST_F(TavolenSingleContainerEngineTest, AFailedStopLeavesTheContainerRunning)
{
    const auto specification = plain(QStringLiteral("tavolen-a"));
    run(m_engine->start(specification));
    // Fails only the next stop of this container, so the retry below succeeds.
    m_state->failures.insert(QStringLiteral("stop tavolen-a"), 1);

    EXPECT_THROW(run(m_engine->stop(specification.id)), testing::FakeContainerLibraryError);

    // The failed stop did not mark the container as stopped.
    EXPECT_TRUE(run(m_engine->isRunning(specification.id)));
    run(m_engine->stop(specification.id));
    EXPECT_FALSE(run(m_engine->isRunning(specification.id)));
}

// A first start that fails removes everything it made.
TEST_F(TavolenSingleContainerEngineTest, AFailedFirstStartLeavesNothingAndIsMadeAnewByTheNextStart)
{
    const auto specification = plain(QStringLiteral("tavolen-a"));
    m_state->failures.insert(QStringLiteral("start tavolen-a"), 1);

    EXPECT_THROW(run(m_engine->start(specification)), testing::FakeContainerLibraryError);
    EXPECT_FALSE(run(m_engine->isRunning(specification.id)));
    // The engine stops the handle that failed to start.
    EXPECT_EQ(m_state->latestHandle(specification.id)->stopCount, 1);
    // Nothing of the container's own was there: its folder and its address go at once.
    EXPECT_FALSE(QFileInfo::exists(m_state->containerDirectory(specification.id)));
    EXPECT_FALSE(m_state->addresses.contains(specification.id));

    // The retry deletes the leftover container through the library once and then makes a second
    // handle.
    run(m_engine->start(specification));
    EXPECT_EQ(m_state->callsOf(QStringLiteral("deleteContainer")),
              QStringList{QStringLiteral("deleteContainer tavolen-a")});
    EXPECT_EQ(m_state->handles.size(), 2);
    EXPECT_TRUE(run(m_engine->isRunning(specification.id)));
}

// Unlike a first start, a container whose directory survived a restart keeps its data and address
// when create fails, and the retry reuses it without deleting anything.
TEST_F(TavolenSingleContainerEngineTest, AFailedStartOfAContainerLeftOnDiskKeepsItsData)
{
    const auto specification = database(QStringLiteral("tavolen-a-database"));
    startWithData(specification);
    run(m_engine->stop(specification.id));
    restartEngine();
    m_state->failures.insert(QStringLiteral("create tavolen-a-database"), 1);

    EXPECT_THROW(run(m_engine->start(specification)), testing::FakeContainerLibraryError);
    EXPECT_TRUE(hasData(specification.id));
    EXPECT_TRUE(m_state->addresses.contains(specification.id));

    run(m_engine->start(specification));
    EXPECT_TRUE(hasData(specification.id));
    EXPECT_TRUE(m_state->callsOf(QStringLiteral("deleteContainer")).isEmpty());
}

// The failed create was on the stopped handle, and the retry uses that same handle, so no second
// handle is made.
TEST_F(TavolenSingleContainerEngineTest, AFailedRestartKeepsTheSpecificationAndRetriesTheSameHandle)
{
    const auto specification = plain(QStringLiteral("tavolen-a"));
    startWithData(specification);
    run(m_engine->stop(specification.id));
    m_state->failures.insert(QStringLiteral("create tavolen-a"), 1);

    EXPECT_THROW(run(m_engine->start(specification)), testing::FakeContainerLibraryError);
    run(m_engine->start(specification));

    EXPECT_EQ(m_state->handles.size(), 1);
    EXPECT_TRUE(hasData(specification.id));
}

// Deleting an unknown container needs no manager, so none is made and the library is not called.
TEST_F(TavolenSingleContainerEngineTest, TheManagerIsMadeOnFirstNeedAndKeptOnlyAfterSuccess)
{
    const auto specification = plain(QStringLiteral("tavolen-a"));
    run(m_engine->deleteContainer(QStringLiteral("tavolen-never")));
    EXPECT_EQ(m_state->managersMade, 0);
    EXPECT_TRUE(m_state->calls.isEmpty());

    // A failed makeContainerManager is not counted as a made manager, and it leaves no container
    // directory behind.
    m_state->failures.insert(QStringLiteral("makeContainerManager"), 1);
    EXPECT_THROW(run(m_engine->start(specification)), testing::FakeContainerLibraryError);
    EXPECT_FALSE(QFileInfo::exists(m_state->containerDirectory(specification.id)));

    // An image that cannot be had: the manager made for it is not kept.
    m_state->unpullable.insert(specification.imageReference);
    EXPECT_THROW(run(m_engine->start(specification)), testing::FakeContainerLibraryError);
    // The manager is made (count 1) but thrown away because the image could not be had, so the
    // successful start below makes a second one; stop and delete then reuse it.
    EXPECT_EQ(m_state->managersMade, 1);

    m_state->unpullable.clear();
    run(m_engine->start(specification));
    run(m_engine->stop(specification.id));
    run(m_engine->deleteContainer(specification.id));
    EXPECT_EQ(m_state->managersMade, 2);
}

// One way to change a database specification, and whether the stopped container's root file system
// should survive that change.
struct SpecificationChangeCase
{
    std::string name;
    std::function<void(TavolenContainerSpecification &)> change;
    bool keepsRootFileSystem;
};

class SpecificationChangeTest
    : public TavolenSingleContainerEngineTest
    , public ::testing::WithParamInterface<SpecificationChangeCase>
{};

// A stopped container started with another specification gets a new handle; its root file
// system, with the data written into it, stays while image and template key stay.
TEST_P(SpecificationChangeTest, KeepsTheRootFileSystemOnlyForTheSameImageAndTemplateKey)
{
    // The change must really alter the specification, or the case would only test a plain restart.
    const auto before = database(QStringLiteral("tavolen-a-database"));
    auto after = before;
    GetParam().change(after);
    ASSERT_NE(before, after);
    startWithData(before);
    run(m_engine->stop(before.id));
    // The runtime pulls every image before it starts a project.
    m_state->localImages.insert(after.imageReference);

    run(m_engine->start(after));

    EXPECT_TRUE(run(m_engine->isRunning(after.id)));
    // Any change makes a new handle, even when the file system is kept.
    ASSERT_EQ(m_state->handles.size(), 2);
    const auto handle = m_state->latestHandle(after.id);
    EXPECT_TRUE(handle->running);
    // When the file system is kept, the container is remade on the existing file
    // (createContainerOnFile) with no delete; otherwise the library deletes the container once and
    // the data is gone.
    if (GetParam().keepsRootFileSystem) {
        EXPECT_TRUE(hasData(after.id));
        EXPECT_TRUE(m_state->callsOf(QStringLiteral("deleteContainer")).isEmpty());
        EXPECT_EQ(m_state->callsOf(QStringLiteral("createContainerOnFile")).size(), 1);
    } else {
        EXPECT_FALSE(hasData(after.id));
        EXPECT_EQ(m_state->callsOf(QStringLiteral("deleteContainer")).size(), 1);
    }
    // The new handle runs as the new specification says.
    EXPECT_EQ(handle->configuration.memoryInBytes, after.memoryInBytes);
    EXPECT_EQ(handle->configuration.hostname, after.id);
    // The origin record is rewritten to the new image and template key, so a later restart will
    // judge against them.
    EXPECT_EQ(RootFileSystemOrigin::read(m_state->containerDirectory(after.id)),
              (RootFileSystemOrigin{after.imageReference, after.templateKey}));
}

// Environment, variables, memory and the Registry row keep the file system. The Image row, which
// changes the tag, and the TemplateKey row do not.
INSTANTIATE_TEST_SUITE_P(
    Changes,
    SpecificationChangeTest,
    ::testing::Values(
        SpecificationChangeCase{"EnvironmentVersion",
                                [](TavolenContainerSpecification &s) {
                                    s.environmentDefinition
                                        = EngineFixture::definition(QStringLiteral("8.3"));
                                },
                                true},
        SpecificationChangeCase{"Variable",
                                [](TavolenContainerSpecification &s) {
                                    s.environment.insert(QStringLiteral("MYSQL_USER"),
                                                         QStringLiteral("tavolen"));
                                },
                                true},
        SpecificationChangeCase{
            "Memory", [](TavolenContainerSpecification &s) { s.memoryInBytes *= 2; }, true},
        SpecificationChangeCase{"Registry",
                                [](TavolenContainerSpecification &s) {
                                    s.imageReference
                                        = QStringLiteral("mirror.test:5000/library/mysql:8.4");
                                },
                                true},
        SpecificationChangeCase{"Image",
                                [](TavolenContainerSpecification &s) {
                                    s.imageReference
                                        = QStringLiteral("registry.test/library/mysql:9.0");
                                },
                                false},
        SpecificationChangeCase{"TemplateKey",
                                [](TavolenContainerSpecification &s) {
                                    s.templateKey = QStringLiteral("mysql-9.0-environment");
                                },
                                false}),
    testing::CaseName());

// Alters the specification or the container's directory between a service restart and the next
// start.
struct RestartCase
{
    std::string name;
    std::function<void(TavolenContainerSpecification &, const QString &directory)> change;
    bool keepsRootFileSystem;
};

class RestartTest
    : public TavolenSingleContainerEngineTest
    , public ::testing::WithParamInterface<RestartCase>
{};

// After a restart of the service only the directory is left; the recorded origin decides.
TEST_P(RestartTest, TheRecordedOriginDecidesWhetherARootFileSystemIsReused)
{
    auto specification = database(QStringLiteral("tavolen-a-database"));
    startWithData(specification);
    run(m_engine->stop(specification.id));
    restartEngine();
    // The change runs after the restart, so edits to the origin record are not overwritten by a
    // running engine.
    GetParam().change(specification, m_state->containerDirectory(specification.id));
    m_state->localImages.insert(specification.imageReference);

    run(m_engine->start(specification));

    EXPECT_EQ(hasData(specification.id), GetParam().keepsRootFileSystem);
    EXPECT_EQ(m_state->callsOf(QStringLiteral("deleteContainer")).size(),
              GetParam().keepsRootFileSystem ? 0 : 1);
    // Whichever way it went, the record afterwards names the specification that was started.
    EXPECT_EQ(RootFileSystemOrigin::read(m_state->containerDirectory(specification.id)),
              (RootFileSystemOrigin{specification.imageReference, specification.templateKey}));
}

// An origin record that is missing, not valid JSON, or replaced by a FIFO counts as a mismatch, so
// the container is rebuilt. A FIFO must not block the read.
INSTANTIATE_TEST_SUITE_P(
    Restarts,
    RestartTest,
    ::testing::Values(
        RestartCase{"SameSpecification", [](auto &, const QString &) {}, true},
        RestartCase{"OtherEnvironment",
                    [](TavolenContainerSpecification &s, const QString &) {
                        s.environmentDefinition = EngineFixture::definition(QStringLiteral("8.3"));
                    },
                    true},
        RestartCase{"OtherRegistry",
                    [](TavolenContainerSpecification &s, const QString &) {
                        s.imageReference = QStringLiteral("127.0.0.1:5000/library/mysql:8.4");
                    },
                    true},
        RestartCase{"OtherImage",
                    [](TavolenContainerSpecification &s, const QString &) {
                        s.imageReference = QStringLiteral("registry.test/library/mysql:9.0");
                    },
                    false},
        RestartCase{"RecordIsAFifo",
                    [](TavolenContainerSpecification &, const QString &directory) {
                        const QString record
                            = QDir(directory).filePath(RootFileSystemOrigin::fileName);
                        QFile::remove(record);
                        ::mkfifo(QFile::encodeName(record).constData(), 0600);
                    },
                    false},
        RestartCase{"OtherTemplateKey",
                    [](TavolenContainerSpecification &s, const QString &) {
                        s.templateKey = QStringLiteral("mysql-other");
                    },
                    false},
        RestartCase{"NoRecord",
                    [](TavolenContainerSpecification &, const QString &directory) {
                        QFile::remove(QDir(directory).filePath(RootFileSystemOrigin::fileName));
                    },
                    false},
        RestartCase{"UnreadableRecord",
                    [](TavolenContainerSpecification &, const QString &directory) {
                        EngineFixture::writeTo(
                            QDir(directory).filePath(RootFileSystemOrigin::fileName), "{");
                    },
                    false}),
    testing::CaseName());

// After a restart the local store is emptied: the start fails after one local lookup of the image,
// with no pull, and the data survives.
TEST_F(TavolenSingleContainerEngineTest, ReusingARootFileSystemNeedsTheImageInTheLocalStore)
{
    const auto specification = database(QStringLiteral("tavolen-a-database"));
    startWithData(specification);
    run(m_engine->stop(specification.id));
    restartEngine();
    m_state->localImages.clear();

    EXPECT_THROW(run(m_engine->start(specification)), testing::FakeContainerLibraryError);

    EXPECT_TRUE(hasData(specification.id));
    EXPECT_EQ(m_state->callsOf(QStringLiteral("image")).last(),
              QStringLiteral("image %1 local").arg(specification.imageReference));
}

// Deletion also removes what prepareReusableTemplate made, and reports no disk use for the id
// afterwards.
TEST_F(TavolenSingleContainerEngineTest, DeleteForgetsTheContainerAndRemovesItsDirectory)
{
    const auto specification = plain(QStringLiteral("tavolen-a"));
    run(m_engine->start(specification));
    run(m_engine->stop(specification.id));
    run(m_engine->prepareReusableTemplate(specification.id));
    run(m_engine->deleteContainer(specification.id));

    EXPECT_FALSE(QFileInfo::exists(m_state->containerDirectory(specification.id)));
    EXPECT_EQ(run(m_engine->resourceUsage({specification.id})).diskUsageInBytes, 0U);
    // Forgotten: the next start makes a new container (no stopped handle, no template mark).
    run(m_engine->start(specification));
    run(m_engine->stop(specification.id));
    EXPECT_EQ(m_state->handles.size(), 2);
    EXPECT_FALSE(QFileInfo::exists(legacyTemplate(specification.templateKey)));
}

// The library's delete fails once, and the engine removes the directory itself.
TEST_F(TavolenSingleContainerEngineTest, DeleteFallsBackToRemovingTheDirectory)
{
    const auto specification = plain(QStringLiteral("tavolen-a"));
    run(m_engine->start(specification));
    run(m_engine->stop(specification.id));
    m_state->failures.insert(QStringLiteral("deleteContainer"), 1);

    run(m_engine->deleteContainer(specification.id));

    EXPECT_FALSE(QFileInfo::exists(m_state->containerDirectory(specification.id)));
}

// The usage counts only the running application as an active service with reserved memory. The id
// tavolen-a-node was never started and adds nothing.
TEST_F(TavolenSingleContainerEngineTest, ResourceUsageCountsRunningServicesAndEveryDirectory)
{
    const auto application = plain(QStringLiteral("tavolen-a"));
    const auto store = database(QStringLiteral("tavolen-a-database"));
    run(m_engine->start(application));
    run(m_engine->start(store));
    run(m_engine->stop(store.id));
    // Hidden files are not counted.
    writeTo(QDir(m_state->containerDirectory(application.id)).filePath(QStringLiteral(".scratch")),
            QByteArray(qsizetype(64) * 1024, 'x'));

    const auto usage = run(
        m_engine->resourceUsage({application.id, store.id, QStringLiteral("tavolen-a-node")}));

    EXPECT_EQ(usage.activeServiceCount, 1);
    EXPECT_EQ(usage.reservedMemoryInBytes, application.memoryInBytes);
    // Disk use is the allocated size of the root image, boot log and origin record in each
    // directory, so the 64 KiB hidden file must not appear in the total.
    quint64 expected = 0;
    for (const QString &id : {application.id, store.id}) {
        const QString directory = m_state->containerDirectory(id);
        for (const QString &name : {QStringLiteral("rootfs.ext4"),
                                    QStringLiteral("bootlog.log"),
                                    QString(RootFileSystemOrigin::fileName)}) {
            expected += allocated(QDir(directory).filePath(name));
        }
    }
    EXPECT_GT(expected, 0U);
    EXPECT_EQ(usage.diskUsageInBytes, expected);
}

// The address is the IPv4 of the first configured interface. Containers without networking, and
// containers that have stopped, have none.
TEST_F(TavolenSingleContainerEngineTest, HostAddressIsThatOfARunningContainersFirstInterface)
{
    auto withNetwork = plain(QStringLiteral("tavolen-a-https"));
    auto withoutNetwork = plain(QStringLiteral("tavolen-a-node"));
    withoutNetwork.networking = false;
    run(m_engine->start(withNetwork));
    run(m_engine->start(withoutNetwork));

    const std::optional<QString> address = run(m_engine->hostAddress(withNetwork.id));
    ASSERT_TRUE(address);
    EXPECT_EQ(*address,
              m_state->latestHandle(withNetwork.id)->configuration.interfaces.first().ipv4Address);
    EXPECT_FALSE(run(m_engine->hostAddress(withoutNetwork.id)));

    run(m_engine->stop(withNetwork.id));
    EXPECT_FALSE(run(m_engine->hostAddress(withNetwork.id)));
}

// An unknown container has empty logs; a started one returns the fake's boot line.
TEST_F(TavolenSingleContainerEngineTest, LogsAreTheBootLogOrEmpty)
{
    EXPECT_EQ(run(m_engine->logs(QStringLiteral("tavolen-never"))), QString());

    const auto specification = plain(QStringLiteral("tavolen-a"));
    run(m_engine->start(specification));
    EXPECT_EQ(run(m_engine->logs(specification.id)), QStringLiteral("boot tavolen-a\n"));

    // Ends in a 0xff byte, which is never valid UTF-8, so reading the log fails with FileError
    // instead of returning altered text.
    writeTo(
        QDir(m_state->containerDirectory(specification.id)).filePath(QStringLiteral("bootlog.log")),
        "caf\xc3\xa9\n\n\xff");
    EXPECT_THROW(run(m_engine->logs(specification.id)), core::FileError);
}

// Each pull looks in the local store first and fetches only the missing image; pulling never makes
// a manager.
TEST_F(TavolenSingleContainerEngineTest, PullLooksLocallyFirstAndFetchesOnlyWhatIsMissing)
{
    const QString present = QStringLiteral("registry.test/library/php:8.4-apache");
    const QString missing = QStringLiteral("registry.test/library/mysql:8.4");
    m_state->localImages.insert(present);

    run(m_engine->pull(present));
    run(m_engine->pull(missing));

    EXPECT_EQ(m_state->callsOf(QStringLiteral("image")),
              (QStringList{QStringLiteral("image %1 local").arg(present),
                           QStringLiteral("image %1 local").arg(missing),
                           QStringLiteral("image %1 pull").arg(missing)}));
    m_state->unpullable.insert(QStringLiteral("registry.test/none:1"));
    EXPECT_THROW(run(m_engine->pull(QStringLiteral("registry.test/none:1"))),
                 testing::FakeContainerLibraryError);
    EXPECT_EQ(m_state->managersMade, 0);
}

// Declared early because PlantedEntryCase's functions take this fixture by reference before its
// definition.
class PlantedEntryTest;

// What the user can plant in the runtime directory: the engine works below it by descriptor, so
// nothing it removes, reads or writes is reached through a link, and no special file blocks it.
struct PlantedEntryCase
{
    std::string name;
    // Plants something below the runtime directory; `outside` is a folder outside it.
    std::function<void(PlantedEntryTest &, const QString &outside)> plant;
    std::function<void(PlantedEntryTest &)> operation;
};

// Makes protected fixture members public so the free lambdas in the case table can reach them.
class PlantedEntryTest
    : public TavolenSingleContainerEngineTest
    , public ::testing::WithParamInterface<PlantedEntryCase>
{
public:
    // What the cases reach.
    [[nodiscard]] testing::FakeContainerLibraryState &state() const { return *m_state; }
    [[nodiscard]] TavolenSingleContainerEngine &engine() const { return *m_engine; }
    using EngineFixture::application;
    using EngineFixture::legacyTemplate;
    using EngineFixture::packageDirectory;
    using EngineFixture::paths;
    using EngineFixture::plain;
    using EngineFixture::run;
};

// Creates the link's parent folders first, because the planted path's folder may not exist yet.
void link(const QString &target, const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    ASSERT_TRUE(QFile::link(target, path)) << path.toStdString();
}

// The outside folder starts with one file; after the operation it must hold exactly that file,
// with its content unchanged.
TEST_P(PlantedEntryTest, NothingOutsideTheRuntimeDirectoryIsTouchedAndNothingBlocks)
{
    const QString outside = m_folder.filePath(QStringLiteral("outside"));
    writeTo(outside + QStringLiteral("/secret"), "root's own\n");
    GetParam().plant(*this, outside);

    GetParam().operation(*this);

    EXPECT_EQ(entries(outside), QStringList{QStringLiteral("secret")});
    EXPECT_EQ(contentOf(outside + QStringLiteral("/secret")), QByteArray("root's own\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    PlantedEntryTest,
    ::testing::Values(
        PlantedEntryCase{
            "ContainerFolderLinkedElsewhereIsDeleted",
            [](PlantedEntryTest &test, const QString &outside) {
                // The containers folder is made so the link can stand where a container's
                // directory belongs.
                QDir().mkpath(test.paths().imagesDirectory() + QStringLiteral("/containers"));
                link(outside, test.state().containerDirectory(QStringLiteral("tavolen-a")));
                // The library cannot delete it: the engine removes it itself.
                test.state().failures.insert(QStringLiteral("deleteContainer"), -1);
            },
            [](PlantedEntryTest &test) {
                test.run(test.engine().deleteContainer(QStringLiteral("tavolen-a")));
                // The link itself is gone, and the folder it pointed at is left as it was, which
                // the test body checks.
                EXPECT_FALSE(QFileInfo(test.state().containerDirectory(QStringLiteral("tavolen-a")))
                                 .isSymLink());
            }},
        PlantedEntryCase{
            "ContainerFolderLinkedElsewhereIsReplacedByAStart",
            [](PlantedEntryTest &test, const QString &outside) {
                QDir().mkpath(test.paths().imagesDirectory() + QStringLiteral("/containers"));
                link(outside, test.state().containerDirectory(QStringLiteral("tavolen-a")));
                test.state().failures.insert(QStringLiteral("deleteContainer"), -1);
            },
            [](PlantedEntryTest &test) {
                // The start must replace the linked folder with a real one, not write through the
                // link.
                test.run(test.engine().start(PlantedEntryTest::plain(QStringLiteral("tavolen-a"))));
                EXPECT_TRUE(test.run(test.engine().isRunning(QStringLiteral("tavolen-a"))));
            }},
        PlantedEntryCase{
            "LegacyTemplateLinkedToAnotherFile",
            [](PlantedEntryTest &test, const QString &outside) {
                // A template path that is a link to an outside file must not be used as a
                // template.
                link(outside + QStringLiteral("/secret"),
                     test.legacyTemplate(QStringLiteral("php-8.4-apache")));
            },
            [](PlantedEntryTest &test) {
                const auto specification = PlantedEntryTest::plain(QStringLiteral("tavolen-a"));
                test.run(test.engine().start(specification));
                // Not a template: the container is made from its image.
                EXPECT_EQ(
                    EngineFixture::contentOf(test.state().rootFileSystemFile(specification.id)),
                    testing::FakeContainerLibrary::unpackedContent(specification.imageReference));
            }},
        PlantedEntryCase{"EnvironmentPackageLinkedElsewhere",
                         [](PlantedEntryTest &test, const QString &outside) {
                             // The whole package directory is a link to the outside folder.
                             link(outside, test.packageDirectory());
                         },
                         [](PlantedEntryTest &test) {
                             auto specification
                                 = PlantedEntryTest::application(QStringLiteral("tavolen-a"));
                             // Set false, so start goes straight to the package directory and hits
                             // the planted link.
                             specification.requiresPreparation = false;
                             EXPECT_THROW(test.run(test.engine().start(specification)),
                                          core::FileError);
                         }},
        PlantedEntryCase{
            "BootLogIsAFifo",
            [](PlantedEntryTest &test, const QString &) {
                // A FIFO in the boot log's place must cause FileError instead of a read that waits
                // for a writer.
                const QString folder = test.state().containerDirectory(QStringLiteral("tavolen-a"));
                QDir().mkpath(folder);
                ::mkfifo(QFile::encodeName(folder + QStringLiteral("/bootlog.log")).constData(),
                         0600);
            },
            [](PlantedEntryTest &test) {
                EXPECT_THROW(test.run(test.engine().logs(QStringLiteral("tavolen-a"))),
                             core::FileError);
            }}),
    testing::CaseName());

// A running container's image renamed into a template's place is still attached to its loop
// device: copied, it would give a torn image. It counts as no template at all.
TEST_F(TavolenSingleContainerEngineTest, ATemplateAttachedToALoopDeviceIsNotCopied)
{
    // Skipped without root, since attaching a loop device needs root.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "attaching a loop device needs root";
    }
    const auto specification = plain(QStringLiteral("tavolen-a"));
    m_state->localImages.insert(specification.imageReference);
    const QString live = legacyTemplate(QStringLiteral("php-8.4-apache"));
    writeTo(live, QByteArray(512, 'L'));
    // Owner-only mode, so the attached file has the permissions of a normal template.
    ASSERT_EQ(::chmod(QFile::encodeName(live).constData(), 0600), 0);
    QProcess losetup;
    // --find picks a free device and --show prints its name; the attachment is read-only.
    losetup.start(
        QStringLiteral("losetup"),
        {QStringLiteral("--find"), QStringLiteral("--show"), QStringLiteral("--read-only"), live});
    ASSERT_TRUE(losetup.waitForFinished(int(testing::generousDeadline.count())));
    const QString device = QString::fromUtf8(losetup.readAllStandardOutput().trimmed());
    ASSERT_TRUE(device.startsWith(QStringLiteral("/dev/loop"))) << device.toStdString();
    // Detaches the device even when an assertion below ends the test early.
    const auto detach = qScopeGuard([&device] {
        QProcess::execute(QStringLiteral("losetup"), {QStringLiteral("--detach"), device});
    });

    // The attached template is ignored, so the root file system holds the image's unpacked
    // content.
    run(m_engine->start(specification));
    EXPECT_EQ(contentOf(m_state->rootFileSystemFile(specification.id)),
              testing::FakeContainerLibrary::unpackedContent(specification.imageReference));
}

// The fake reports this container as still running, with a fixed address, when the new engine
// starts.
TEST_F(TavolenSingleContainerEngineTest, ContainersLeftRunningByAnEarlierServiceAreTakenOver)
{
    const auto specification = database(QStringLiteral("tavolen-a-database"));
    startWithData(specification);
    // The service ends with the container running; a new one starts.
    m_state->leftRunning = {specification.id};
    m_state->addresses.insert(specification.id, QStringLiteral("10.77.0.9"));
    restartEngine();

    // The new engine treats the container as its own: running, with an address, counted in usage,
    // and refused for deletion.
    EXPECT_EQ(run(m_engine->runningContainers()), QStringList{specification.id});
    EXPECT_TRUE(run(m_engine->isRunning(specification.id)));
    EXPECT_EQ(run(m_engine->hostAddress(specification.id)), QStringLiteral("10.77.0.9"));
    EXPECT_EQ(run(m_engine->resourceUsage({specification.id})).activeServiceCount, 1);
    EXPECT_THROW(run(m_engine->deleteContainer(specification.id)),
                 TavolenSingleContainerEngineError);
    // The library's list of running containers is asked only once across all the calls above.
    EXPECT_EQ(m_state->callsOf(QStringLiteral("runningContainers")).size(), 1);

    run(m_engine->stop(specification.id));
    EXPECT_FALSE(run(m_engine->isRunning(specification.id)));
    EXPECT_EQ(run(m_engine->runningContainers()), QStringList());
    // The stop goes to the handle that was taken over.
    EXPECT_EQ(m_state->latestHandle(specification.id)->stopCount, 1);
    // Only its folder stays, and the next start finds its data there.
    run(m_engine->start(specification));
    EXPECT_TRUE(hasData(specification.id));
    EXPECT_TRUE(m_state->callsOf(QStringLiteral("deleteContainer")).isEmpty());
    // Two managers were made, one for each engine, and the data survives into the new start.
    EXPECT_EQ(m_state->managersMade, 2);
}

TEST_F(TavolenSingleContainerEngineTest, TellsHowARunningContainersFirstProcessEnded)
{
    const auto specification = plain(QStringLiteral("tavolen-a"));
    // No exit is known for a container that was never started, nor for one that is still running.
    EXPECT_EQ(run(m_engine->exitOf(specification.id)), std::nullopt);
    run(m_engine->start(specification));
    EXPECT_EQ(run(m_engine->exitOf(specification.id)), std::nullopt);

    m_state->exits.insert(specification.id, ContainerExit{3, std::nullopt});
    EXPECT_EQ(run(m_engine->exitOf(specification.id)), (ContainerExit{3, std::nullopt}));
    // describe prefers the exit status, then the signal, and falls back to an unknown status when
    // neither is set.
    EXPECT_EQ(ContainerExit({3, std::nullopt}).describe(), QStringLiteral("exit status 3"));
    EXPECT_EQ(ContainerExit({std::nullopt, 9}).describe(), QStringLiteral("signal 9"));
    EXPECT_EQ(ContainerExit{}.describe(), QStringLiteral("an unknown status"));
}

TEST_F(TavolenSingleContainerEngineTest, OverTheRuntimeStorageStartsNeedTheRuntimeResources)
{
    // Uses the real runtime storage with no runtime resources installed, in place of the fixture's
    // engine.
    TavolenSingleContainerEngine product(TavolenRuntimeStorage(paths(), m_library), m_library);

    // Pulling still works and prepares the storage folders, including templates.
    run(product.pull(QString::fromLatin1(phpImage)));
    EXPECT_TRUE(QFileInfo(paths().templatesDirectory()).isDir());
    try {
        run(product.start(plain(QStringLiteral("tavolen-a"))));
        FAIL() << "started without runtime resources";
    } catch (const TavolenContainerManagerFactoryError &error) {
        EXPECT_EQ(error.errorCase(), TavolenContainerManagerFactoryError::Case::RuntimeNotReady);
    }
    // The start is refused before any manager or container directory is made.
    EXPECT_EQ(m_state->managersMade, 0);
    EXPECT_FALSE(QFileInfo::exists(m_state->containerDirectory(QStringLiteral("tavolen-a"))));
}

} // namespace

} // namespace tavolen::runtime
