/*
 * Checks how the engine keeps reusable root file system templates. An environment's templates sit
 * in a package with an environment.json manifest and one file per role, while containers with no
 * environment use hash-named legacy files. Templates are saved right after unpacking when no
 * preparation is needed, or else only at a stop marked by prepareReusableTemplate. Legacy files
 * are migrated into packages, and copies that fail, run out of space, or have their source written
 * or attached meanwhile leave nothing behind. Images others could write are never reused. Stops
 * and root file system remakes that overlap take turns.
 */
#include "core/FreeSpace.h"
#include "core/StoredEnvironmentPackage.h"

#include "EngineFixture.h"
#include "support/CaseName.h"
#include "support/Polling.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tavolen::runtime {

namespace {

using Role = core::StoredEnvironmentComponentRole;

class RootFileSystemTemplatesTest : public EngineFixture
{
protected:
    // An empty optional lets tests ASSERT that a manifest was written before reading its fields.
    [[nodiscard]] std::optional<core::StoredEnvironmentManifest> manifest() const
    {
        return core::StoredEnvironmentPackage::package(QStringLiteral("php-stack"), paths())
            .readManifest();
    }

    // Runs a container once and keeps its prepared root file system as the template.
    void prepareTemplate(const TavolenContainerSpecification &specification,
                         const QByteArray &prepared = "prepared\n")
    {
        // The order matters: the appended bytes stand in for preparation and must be in the root
        // file system before the marked stop takes the template.
        run(m_engine->start(specification));
        writeTo(rootFileSystem(specification.id), prepared, true);
        run(m_engine->prepareReusableTemplate(specification.id));
        run(m_engine->stop(specification.id));
    }

    [[nodiscard]] QStringList clonesInto(const QString &folderPath) const
    {
        QStringList result;
        // The fake records each clone as one text line. From the third space-separated field on is
        // the destination, and the trailing slash keeps a sibling folder that shares the prefix
        // from matching.
        for (const QString &call : m_state->callsOf(QStringLiteral("cloneFile"))) {
            if (call.section(u' ', 2).startsWith(folderPath + u'/')) {
                result.append(call);
            }
        }
        return result;
    }

    // The fixture's day at a chosen hour, so tests can set m_now and compare manifest dates
    // exactly.
    static QDateTime at(int hour) { return QDateTime(QDate(2025, 3, 1), QTime(hour, 0), Qt::UTC); }
};

// Each name is sixteen hexadecimal digits, a 64-bit hash of the key, followed by .ext4. An empty
// key still gets one.
TEST_F(RootFileSystemTemplatesTest, LegacyFileNamesAreTheKeysFnvHashInHexadecimal)
{
    EXPECT_EQ(TavolenSingleContainerEngine::legacyTemplateFileName(QStringLiteral("abc")),
              QStringLiteral("e71fa2190541574b.ext4"));
    EXPECT_EQ(TavolenSingleContainerEngine::legacyTemplateFileName(QString()),
              QStringLiteral("cbf29ce484222325.ext4"));

    // A container of no environment keeps its template under that name.
    auto specification = plain(QStringLiteral("tavolen-a"));
    specification.templateKey = QStringLiteral("abc");
    // Without preparation the template is saved at start, so no stop is needed to see the file.
    specification.requiresPreparation = false;
    run(m_engine->start(specification));
    EXPECT_EQ(entries(paths().templatesDirectory()),
              QStringList{QStringLiteral("e71fa2190541574b.ext4")});
}

TEST_F(RootFileSystemTemplatesTest, AnUnpreparedImageIsKeptRightAfterUnpackingAndReusedByTheNext)
{
    auto first = application(QStringLiteral("tavolen-a"));
    first.requiresPreparation = false;
    // No preparation is needed, so the freshly unpacked image is kept at once as the application
    // template.
    run(m_engine->start(first));

    const QString templatePath = templateFile(Role::Application);
    EXPECT_EQ(contentOf(templatePath),
              testing::FakeContainerLibrary::unpackedContent(first.imageReference));
    const auto written = manifest();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->components,
              (QList<core::StoredEnvironmentComponent>{
                  core::StoredEnvironmentComponent{Role::Application,
                                                   QStringLiteral("application.ext4"),
                                                   first.imageReference,
                                                   first.templateKey}}));
    EXPECT_EQ(written->definition, *first.environmentDefinition);
    // The manifest's creation time comes from the fixture clock, not the system clock.
    EXPECT_EQ(written->createdAt, m_now);

    auto second = first;
    second.id = QStringLiteral("tavolen-b");
    run(m_engine->start(second));
    // One createContainer across two starts shows the second root file system was cloned from the
    // template, not unpacked again.
    EXPECT_EQ(m_state->callsOf(QStringLiteral("createContainer")).size(), 1);
    EXPECT_EQ(contentOf(rootFileSystem(second.id)), contentOf(templatePath));
}

TEST_F(RootFileSystemTemplatesTest, APreparedTemplateIsTakenAtTheMarkedStopOnly)
{
    const auto first = application(QStringLiteral("tavolen-a"));
    run(m_engine->start(first));
    run(m_engine->stop(first.id));
    // A stop that was not marked saves nothing.
    EXPECT_FALSE(QFileInfo::exists(templateFile(Role::Application)));

    run(m_engine->start(first));
    writeTo(rootFileSystem(first.id), "prepared\n", true);
    run(m_engine->prepareReusableTemplate(first.id));
    // Marking does not copy; the template exists only once the stop has run.
    EXPECT_FALSE(run(m_engine->hasReusableTemplate(first)));
    run(m_engine->stop(first.id));

    EXPECT_TRUE(run(m_engine->hasReusableTemplate(first)));
    EXPECT_EQ(contentOf(templateFile(Role::Application)), contentOf(rootFileSystem(first.id)));
    EXPECT_TRUE(contentOf(templateFile(Role::Application)).endsWith("prepared\n"));

    // The mark was consumed: the next stop takes nothing, even with a changed root file system.
    run(m_engine->start(first));
    writeTo(rootFileSystem(first.id), "later\n", true);
    run(m_engine->stop(first.id));
    EXPECT_FALSE(contentOf(templateFile(Role::Application)).contains("later"));

    auto second = first;
    second.id = QStringLiteral("tavolen-b");
    run(m_engine->start(second));
    EXPECT_TRUE(contentOf(rootFileSystem(second.id)).endsWith("prepared\n"));
}

TEST_F(RootFileSystemTemplatesTest, ALegacyTemplateIsMigratedIntoThePackageByTheNextContainer)
{
    const auto specification = database(QStringLiteral("tavolen-a-database"));
    writeImage(legacyTemplate(specification.templateKey), "legacy database\n");

    // A legacy file counts as reusable before any migration has written a package.
    EXPECT_TRUE(run(m_engine->hasReusableTemplate(specification)));
    EXPECT_FALSE(QFileInfo::exists(packageDirectory()));

    run(m_engine->pull(specification.imageReference));
    // The pull comes first so the image is in the local store when start migrates the legacy file
    // and clones it.
    run(m_engine->start(specification));

    EXPECT_EQ(contentOf(templateFile(Role::Database)), "legacy database\n");
    EXPECT_EQ(contentOf(rootFileSystem(specification.id)), "legacy database\n");
    // Migration copies, leaving the legacy file in place.
    EXPECT_TRUE(QFileInfo::exists(legacyTemplate(specification.templateKey)));
    const auto written = manifest();
    ASSERT_TRUE(written);
    ASSERT_EQ(written->components.size(), 1);
    EXPECT_EQ(written->components.first().role, Role::Database);
    EXPECT_EQ(written->components.first().fileName, QStringLiteral("database.ext4"));
    // The container came from the migrated template, so no image was unpacked.
    EXPECT_TRUE(m_state->callsOf(QStringLiteral("createContainer")).isEmpty());
}

TEST_F(RootFileSystemTemplatesTest, MigrationWritesNothingWhenThePackageHasTheTemplate)
{
    const auto specification = database(QStringLiteral("tavolen-a-database"));
    writeImage(legacyTemplate(specification.templateKey), "legacy\n");
    writeImage(templateFile(Role::Database), "packaged\n");

    run(m_engine->migrateReusableTemplate(specification));

    EXPECT_EQ(contentOf(templateFile(Role::Database)), "packaged\n");
    EXPECT_EQ(entries(packageDirectory()), QStringList{QStringLiteral("database.ext4")});
    // An existing package template wins: the legacy one is neither copied nor compared, and the
    // fake records no call at all.
    EXPECT_TRUE(m_state->calls.isEmpty());

    // Nothing to migrate for a container of no environment, or with no legacy template.
    run(m_engine->migrateReusableTemplate(plain(QStringLiteral("tavolen-b"))));
    run(m_engine->migrateReusableTemplate(application(QStringLiteral("tavolen-c"))));
    EXPECT_EQ(entries(packageDirectory()), QStringList{QStringLiteral("database.ext4")});
}

TEST_F(RootFileSystemTemplatesTest, LegacyTemplatesAreListedOnceWhenTheRuntimeDirectoryIsOpened)
{
    const auto specification = database(QStringLiteral("tavolen-a-database"));
    // This first query lists the legacy templates, before the file below is written.
    EXPECT_FALSE(run(m_engine->hasReusableTemplate(specification)));
    writeImage(legacyTemplate(specification.templateKey), "late\n");

    run(m_engine->migrateReusableTemplate(specification));
    // The same engine keeps using its first listing, so the late file is not seen.
    EXPECT_FALSE(QFileInfo::exists(templateFile(Role::Database)));

    // The service started again finds it.
    restartEngine();
    run(m_engine->migrateReusableTemplate(specification));
    EXPECT_EQ(contentOf(templateFile(Role::Database)), "late\n");

    // One the engine saved itself is migrated too.
    prepareTemplate(plain(QStringLiteral("tavolen-b")), "saved\n");
    // The plain container's key php-8.4-apache is also the application's, so the legacy template
    // it saved migrates into the application role.
    run(m_engine->migrateReusableTemplate(application(QStringLiteral("tavolen-c"))));
    EXPECT_TRUE(contentOf(templateFile(Role::Application)).endsWith("saved\n"));
}

TEST_F(RootFileSystemTemplatesTest, SavingASecondRoleKeepsTheFirstAndTheCreationDate)
{
    // Two saves at different hours show which manifest date each one sets.
    m_now = at(8);
    prepareTemplate(application(QStringLiteral("tavolen-a")));
    m_now = at(10);
    prepareTemplate(database(QStringLiteral("tavolen-a-database")));

    const auto written = manifest();
    ASSERT_TRUE(written);
    ASSERT_EQ(written->components.size(), 2);
    // The first role saved stays listed and comes first; the second is added after it.
    EXPECT_EQ(written->components.at(0).role, Role::Application);
    EXPECT_EQ(written->components.at(1).role, Role::Database);
    EXPECT_EQ(written->components.at(1).imageReference, QString::fromLatin1(mysqlImage));
    // createdAt keeps the first save's time, while updatedAt takes the latest.
    EXPECT_EQ(written->createdAt, at(8));
    EXPECT_EQ(written->updatedAt, at(10));
}

TEST_F(RootFileSystemTemplatesTest, AnExistingTemplateIsNeverReplaced)
{
    m_now = at(8);
    prepareTemplate(application(QStringLiteral("tavolen-a")), "first\n");
    m_now = at(11);
    prepareTemplate(application(QStringLiteral("tavolen-b")), "second\n");

    // The second prepared template was not written over the first.
    EXPECT_TRUE(contentOf(templateFile(Role::Application)).endsWith("first\n"));
    // Although nothing was replaced, the manifest's updatedAt still moves to the second stop's
    // time.
    EXPECT_EQ(manifest()->updatedAt, at(11));
    // Only one clone ever targeted the package, so the second stop did not even copy.
    EXPECT_EQ(clonesInto(packageDirectory()).size(), 1);

    // A legacy target is left alone entirely.
    prepareTemplate(plain(QStringLiteral("tavolen-c")), "third\n");
    // Both plain containers share a key and therefore one legacy file; the first written stays.
    prepareTemplate(plain(QStringLiteral("tavolen-d")), "fourth\n");
    EXPECT_TRUE(contentOf(legacyTemplate(QStringLiteral("php-8.4-apache"))).endsWith("third\n"));
    EXPECT_EQ(clonesInto(paths().templatesDirectory()).size(), 1);
}

TEST_F(RootFileSystemTemplatesTest, AnUnreadableManifestIsReplacedListingOnlyTheSavedRole)
{
    writeTo(templateFile(Role::Application), "application\n");
    // Malformed JSON makes the existing manifest unreadable.
    writeTo(QDir(packageDirectory()).filePath(QStringLiteral("environment.json")), "{ not json");

    prepareTemplate(database(QStringLiteral("tavolen-a-database")));

    const auto written = manifest();
    ASSERT_TRUE(written);
    ASSERT_EQ(written->components.size(), 1);
    // The unreadable manifest is replaced by one that lists only the role just saved, while the
    // older application file stays on disk.
    EXPECT_EQ(written->components.first().role, Role::Database);
    // A new manifest takes the current time as its creation date.
    EXPECT_EQ(written->createdAt, m_now);
    EXPECT_TRUE(QFileInfo::exists(templateFile(Role::Application)));
}

TEST_F(RootFileSystemTemplatesTest, AMissingRootFileSystemSavesNothingAndTheStopSucceeds)
{
    const auto specification = application(QStringLiteral("tavolen-a"));
    run(m_engine->start(specification));
    run(m_engine->prepareReusableTemplate(specification.id));
    // The root file system disappears after the mark but before the stop that would copy it.
    QFile::remove(rootFileSystem(specification.id));

    run(m_engine->stop(specification.id));

    // The stop still finishes and the container is no longer running.
    EXPECT_FALSE(run(m_engine->isRunning(specification.id)));
    EXPECT_FALSE(QFileInfo::exists(packageDirectory()));
}

TEST_F(RootFileSystemTemplatesTest, ACopyCutShortAtStopIsNeverTakenForATemplate)
{
    const auto specification = application(QStringLiteral("tavolen-a"));
    // The fake fails the first cloneFile call only.
    m_state->failures.insert(QStringLiteral("cloneFile"), 1);

    prepareTemplate(specification);

    // The failed copy does not fail the stop itself.
    EXPECT_FALSE(run(m_engine->isRunning(specification.id)));
    EXPECT_FALSE(run(m_engine->hasReusableTemplate(specification)));
    // No partial file and no manifest are left in the package.
    EXPECT_TRUE(entries(packageDirectory()).isEmpty());

    // The container was stopped normally and the next marked stop takes the template.
    run(m_engine->start(specification));
    run(m_engine->prepareReusableTemplate(specification.id));
    run(m_engine->stop(specification.id));
    EXPECT_EQ(contentOf(templateFile(Role::Application)),
              contentOf(rootFileSystem(specification.id)));
    // After the earlier failed copy the package holds just the template and its manifest, with
    // nothing left over.
    EXPECT_EQ(
        entries(packageDirectory()),
        (QStringList{QStringLiteral("application.ext4"), QStringLiteral("environment.json")}));
}

TEST_F(RootFileSystemTemplatesTest, ACopyCutShortRightAfterUnpackingFailsTheStart)
{
    auto specification = application(QStringLiteral("tavolen-a"));
    specification.requiresPreparation = false;
    // Without preparation the clone runs during start, so its failure reaches start.
    m_state->failures.insert(QStringLiteral("cloneFile"), 1);

    EXPECT_THROW(run(m_engine->start(specification)), testing::FakeContainerLibraryError);
    EXPECT_FALSE(run(m_engine->hasReusableTemplate(specification)));
    EXPECT_TRUE(entries(packageDirectory()).isEmpty());

    // The unpacked root file system stays and is used as it is.
    run(m_engine->start(specification));
    EXPECT_TRUE(run(m_engine->isRunning(specification.id)));
    // The second start uses the unpacked root file system in place with createContainerOnFile, and
    // no new container is created from the image.
    EXPECT_EQ(m_state->callsOf(QStringLiteral("createContainerOnFile")).size(), 1);
}

// An owner means nothing on another file system than the one the library trusts (there the user
// may have written it): such an image is never copied into a template.
TEST_F(RootFileSystemTemplatesTest, AnImageOffTheTrustedFileSystemIsNotCopied)
{
    // /dev/shm is used only to find a folder on another device; the test skips where it shares one
    // with the temporary folder.
    const testing::TemporaryFolder elsewhere(QStringLiteral("/dev/shm"));
    struct stat trusted
    {};
    struct stat runtime
    {};
    if (::stat(QFile::encodeName(elsewhere.path()).constData(), &trusted) != 0
        || ::stat(QFile::encodeName(m_folder.path()).constData(), &runtime) != 0
        || trusted.st_dev == runtime.st_dev) {
        GTEST_SKIP() << "needs /dev/shm on another file system than the temporary folder";
    }
    // The library now trusts only the other file system, so images under the runtime folder fail
    // the ownership check.
    m_state->trustedFolder = elsewhere.path();
    auto specification = application(QStringLiteral("tavolen-a"));
    specification.requiresPreparation = false;

    try {
        run(m_engine->start(specification));
        ADD_FAILURE() << "the image was copied";
    } catch (const core::FileError &error) {
        // The error names the trusted folder, so its description must mention that path.
        EXPECT_TRUE(
            error.description().contains(QStringLiteral("that holds %1,").arg(elsewhere.path())))
            << error.what();
    }
    // The check happens before any copy is attempted.
    EXPECT_TRUE(m_state->callsOf(QStringLiteral("cloneFile")).isEmpty());
    EXPECT_FALSE(run(m_engine->hasReusableTemplate(specification)));
}

TEST_F(RootFileSystemTemplatesTest, ACopyCutShortFromATemplateLeavesNoContainerBehind)
{
    const auto first = application(QStringLiteral("tavolen-a"));
    prepareTemplate(first);
    auto second = first;
    second.id = QStringLiteral("tavolen-b");
    m_state->failures.insert(QStringLiteral("cloneFile"), 1);

    EXPECT_THROW(run(m_engine->start(second)), testing::FakeContainerLibraryError);
    // A failed clone from the template removes the new container's folder as well.
    EXPECT_FALSE(QFileInfo::exists(m_state->containerDirectory(second.id)));

    // An image missing from the local store does the same.
    m_state->localImages.clear();
    EXPECT_THROW(run(m_engine->start(second)), testing::FakeContainerLibraryError);
    EXPECT_FALSE(QFileInfo::exists(m_state->containerDirectory(second.id)));

    m_state->localImages.insert(second.imageReference);
    // Restoring the image lets the same start succeed from the template.
    run(m_engine->start(second));
    EXPECT_EQ(contentOf(rootFileSystem(second.id)), contentOf(templateFile(Role::Application)));
}

// A copy holds as many blocks as its source: it is not begun when they would leave less free
// than the library keeps, and the container it was for is not left behind.
TEST_F(RootFileSystemTemplatesTest, ACopyThatWouldLeaveLessFreeThanIsKeptIsNotBegun)
{
    const auto first = application(QStringLiteral("tavolen-a"));
    prepareTemplate(first);
    auto second = first;
    second.id = QStringLiteral("tavolen-b");
    // Clones counted so far, so the check below shows that no new copy began.
    const qsizetype clones = m_state->callsOf(QStringLiteral("cloneFile")).size();
    // A ledger built with the largest quint64 leaves room for no copy at all.
    m_state->freeSpace
        = std::make_shared<core::FreeSpaceLedger>(std::numeric_limits<quint64>::max());

    try {
        run(m_engine->start(second));
        ADD_FAILURE() << "the template was copied";
    } catch (const core::NoSpaceError &error) {
        // Only the message's start is compared; the file system named after it depends on where
        // the temporary folder lives.
        EXPECT_TRUE(error.description().startsWith(
            QStringLiteral("The copy of %1 needs 4 KiB on the file system of ")
                .arg(templateFile(Role::Application))))
            << error.what();
    }
    EXPECT_EQ(m_state->callsOf(QStringLiteral("cloneFile")).size(), clones);
    EXPECT_FALSE(QFileInfo::exists(m_state->containerDirectory(second.id)));

    // A ledger of 0 keeps nothing back, so the same start now copies.
    m_state->freeSpace = std::make_shared<core::FreeSpaceLedger>(0);
    run(m_engine->start(second));
    EXPECT_EQ(contentOf(rootFileSystem(second.id)), contentOf(templateFile(Role::Application)));
}

// What a container started over an image does to it while the image is copied: the user can
// rename a template or a stopped container's image into another container's folder and start
// that one meanwhile. `disturb` gets the image's path and keeps the loop devices it attaches.
struct CopyDisturbance
{
    std::string name;
    // Set for cases that attach a loop device, which needs root; they are skipped otherwise.
    bool needsRoot;
    // Called while the fake's clone runs; attached devices are added to the list for TearDown.
    std::function<void(const QString &image, QStringList &devices)> disturb;
};

class TemplateCopyDisturbanceTest
    : public RootFileSystemTemplatesTest
    , public ::testing::WithParamInterface<CopyDisturbance>
{
protected:
    void TearDown() override
    {
        // Detaches each loop device the Attached case made, so the image is freed even if the test
        // failed part way.
        for (const QString &device : std::as_const(m_devices)) {
            QProcess::execute(QStringLiteral("losetup"), {QStringLiteral("--detach"), device});
        }
    }

    QStringList m_devices;
};

TEST_P(TemplateCopyDisturbanceTest, ACopyOfAnImageChangedOrAttachedMeanwhileIsDiscarded)
{
    if (GetParam().needsRoot && ::geteuid() != 0) {
        GTEST_SKIP() << "attaching a loop device needs root";
    }
    const auto disturb = [this](const QString &source) {
        // The fake hands over the clone's source as a link; symLinkTarget gives the image itself,
        // which is the file disturbed.
        GetParam().disturb(QFileInfo(source).symLinkTarget(), m_devices);
    };

    // Taken at a marked stop: no template.
    const auto first = application(QStringLiteral("tavolen-a"));
    // Every clone is disturbed, including the one at the marked stop.
    m_state->duringClone = disturb;
    prepareTemplate(first);
    // The copy was discarded, so no template exists and the package is empty.
    EXPECT_FALSE(run(m_engine->hasReusableTemplate(first)));
    EXPECT_TRUE(entries(packageDirectory()).isEmpty());

    // Copied into a new container's root file system: no container.
    m_state->duringClone = nullptr;
    prepareTemplate(application(QStringLiteral("tavolen-b")));
    // Saved from another application container, this template also serves first, since both share
    // the role.
    ASSERT_TRUE(run(m_engine->hasReusableTemplate(first)));
    auto third = first;
    third.id = QStringLiteral("tavolen-c");
    m_state->duringClone = disturb;
    // The disturbed copy into a new root file system fails the start with a FileError.
    EXPECT_THROW(run(m_engine->start(third)), core::FileError);
    EXPECT_FALSE(QFileInfo::exists(m_state->containerDirectory(third.id)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    TemplateCopyDisturbanceTest,
    ::testing::Values(CopyDisturbance{"Written",
                                      false,
                                      [](const QString &image, QStringList &) {
                                          QFile file(image);
                                          ASSERT_TRUE(file.open(QIODevice::ReadWrite));
                                          // The image is written over in place with as many bytes
                                          // as it holds, so its content changes but not its size.
                                          file.write(QByteArray(file.size(), 'X'));
                                      }},
                      CopyDisturbance{
                          "Attached",
                          true,
                          [](const QString &image, QStringList &devices) {
                              QProcess losetup;
                              // --find takes a free loop device and --show prints its name;
                              // read-only is enough to hold the image attached.
                              losetup.start(QStringLiteral("losetup"),
                                            {QStringLiteral("--find"),
                                             QStringLiteral("--show"),
                                             QStringLiteral("--read-only"),
                                             image});
                              ASSERT_TRUE(
                                  losetup.waitForFinished(int(testing::generousDeadline.count())));
                              const QString device
                                  = QString::fromUtf8(losetup.readAllStandardOutput().trimmed());
                              ASSERT_TRUE(device.startsWith(QStringLiteral("/dev/loop")));
                              // Kept so TearDown detaches it.
                              devices.append(device);
                          }}),
    testing::CaseName());

// Each stop is already under way once made, as the test comment at its call explains; awaiting
// them in order only waits for both, and does not make them run one after the other.
QCoro::Task<void> both(QCoro::Task<void> first, QCoro::Task<void> second)
{
    co_await std::move(first);
    co_await std::move(second);
}

TEST_F(RootFileSystemTemplatesTest, TwoContainersStoppingTogetherWriteOneTemplateOnce)
{
    const auto first = application(QStringLiteral("tavolen-a"));
    auto second = first;
    second.id = QStringLiteral("tavolen-b");
    for (const auto &specification : {first, second}) {
        run(m_engine->start(specification));
        writeTo(rootFileSystem(specification.id), specification.id.toUtf8() + '\n', true);
        run(m_engine->prepareReusableTemplate(specification.id));
    }
    // Slowed clones make the two stops overlap while the first copies.
    m_state->cloneDuration = std::chrono::milliseconds(50);

    // The first stop runs until its copy waits, then the second until it waits for its turn.
    QCoro::Task<void> firstStop = m_engine->stop(first.id);
    QCoro::Task<void> secondStop = m_engine->stop(second.id);
    run(both(std::move(firstStop), std::move(secondStop)));

    // Only one copy reached the package: the second stop waited its turn and then found the
    // template there.
    EXPECT_EQ(clonesInto(packageDirectory()).size(), 1);
    // The template holds the first container's root file system, the one whose stop ran first.
    EXPECT_EQ(contentOf(templateFile(Role::Application)), contentOf(rootFileSystem(first.id)));
    EXPECT_EQ(
        entries(packageDirectory()),
        (QStringList{QStringLiteral("application.ext4"), QStringLiteral("environment.json")}));
    EXPECT_EQ(manifest()->components.size(), 1);
}

// An image that someone else could have written (as the user could the images of earlier
// installations, which were theirs) is never handed on: the engine makes its own instead.
TEST_F(RootFileSystemTemplatesTest, ImagesOthersCouldWriteAreMadeAgain)
{
    const auto othersMayWrite = [](const QString &path) {
        writeTo(path, "planted\n");
        // Mode 0664 lets the group write the file, which is enough to make it untrusted.
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0664), 0);
    };
    prepareTemplate(application(QStringLiteral("tavolen-a")), "first\n");
    othersMayWrite(templateFile(Role::Application));
    othersMayWrite(legacyTemplate(QStringLiteral("php-8.4-apache")));
    // With both the package template and the legacy one writable by others, neither counts as
    // reusable.
    EXPECT_FALSE(run(m_engine->hasReusableTemplate(application(QStringLiteral("tavolen-b")))));

    // Made from its image, and its template taken again, the engine's own.
    m_state->calls.clear();
    prepareTemplate(application(QStringLiteral("tavolen-b")), "second\n");
    // The container was made anew from its image.
    EXPECT_EQ(m_state->callsOf(QStringLiteral("createContainer")).size(), 1);
    EXPECT_TRUE(contentOf(templateFile(Role::Application)).endsWith("second\n"));
    struct stat made
    {};
    ASSERT_EQ(::stat(QFile::encodeName(templateFile(Role::Application)).constData(), &made), 0);
    // Masking with 07777 keeps every permission bit, including the special ones, so anything
    // beyond owner read and write would fail.
    EXPECT_EQ(made.st_mode & 07777, 0600U);

    // A container's own root file system that others could write is not started again.
    othersMayWrite(rootFileSystem(QStringLiteral("tavolen-b")));
    m_state->calls.clear();
    run(m_engine->start(application(QStringLiteral("tavolen-b"))));
    // The untrusted root file system is replaced rather than reused, through one clone from the
    // template, and the container is started on that file.
    EXPECT_EQ(m_state->callsOf(QStringLiteral("createContainerOnFile")).size(), 1);
    EXPECT_FALSE(contentOf(rootFileSystem(QStringLiteral("tavolen-b"))).contains("planted"));
    EXPECT_EQ(m_state->callsOf(QStringLiteral("cloneFile")).size(), 1) << "from the template";
    run(m_engine->stop(QStringLiteral("tavolen-b")));

    // A database's holds the project's data: made again with its contents.
    const TavolenContainerSpecification data = database(QStringLiteral("tavolen-b-database"));
    run(m_engine->start(data));
    run(m_engine->stop(data.id));
    othersMayWrite(rootFileSystem(data.id));
    m_state->calls.clear();
    run(m_engine->start(data));
    // A database is not cloned again but remade in place, with its id and size, so its data
    // survives.
    EXPECT_EQ(m_state->callsOf(QStringLiteral("remakeRootFileSystem")),
              QStringList{QStringLiteral("remakeRootFileSystem %1 %2")
                              .arg(data.id)
                              .arg(data.rootFileSystemSizeInBytes)});
    EXPECT_EQ(m_state->callsOf(QStringLiteral("createContainerOnFile")).size(), 1);
    EXPECT_TRUE(m_state->callsOf(QStringLiteral("createContainer")).isEmpty());
    // The remade file keeps the earlier contents.
    EXPECT_EQ(contentOf(rootFileSystem(data.id)), QByteArray("planted\n"));
    run(m_engine->stop(data.id));
}

// The description of the failure `task` ends with; empty when it succeeds.
QCoro::Task<QString> failureOf(QCoro::Task<void> task)
{
    // Only core::Error is caught; any other exception still ends the awaiting task.
    try {
        co_await std::move(task);
    } catch (const core::Error &error) {
        co_return error.description();
    }
    co_return QString();
}

// Awaits both, whatever each ends with; the descriptions of those that failed.
QCoro::Task<QStringList> bothEnding(QCoro::Task<void> first, QCoro::Task<void> second)
{
    QStringList failures;
    failures.append(co_await failureOf(std::move(first)));
    failures.append(co_await failureOf(std::move(second)));
    // Successes give empty strings, and these are dropped so only failures remain.
    failures.removeAll(QString());
    co_return failures;
}

// Two starts that each make a root file system again: of one container (the same folder,
// the same mount point), or of two (the free space each looks at).
TEST_F(RootFileSystemTemplatesTest, RemakesTakeTurns)
{
    const TavolenContainerSpecification first = database(QStringLiteral("tavolen-a-database"));
    const TavolenContainerSpecification second = database(QStringLiteral("tavolen-b-database"));
    struct Case
    {
        const char *name = nullptr;
        TavolenContainerSpecification other;
        QStringList failures;
    };
    // With one container twice, the second start finds it running after the first's remake. With
    // two containers, both remakes run, but never at once.
    const Case cases[] = {
        {"OneContainer",
         first,
         {QStringLiteral("Container tavolen-a-database is already running.")}},
        {"TwoContainers", second, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &specification : {first, c.other}) {
            // The first case leaves its root file systems behind, so the second case makes only
            // the one it lacks.
            if (!QFileInfo::exists(rootFileSystem(specification.id))) {
                run(m_engine->start(specification));
                run(m_engine->stop(specification.id));
            }
            writeTo(rootFileSystem(specification.id), "planted\n");
            // Writable by others, so each start must remake the file.
            ASSERT_EQ(
                ::chmod(QFile::encodeName(rootFileSystem(specification.id)).constData(), 0664), 0);
        }
        m_state->calls.clear();
        // Reset per case so the peak of remakes running at once counts this case alone.
        m_state->mostRemakesAtOnce = 0;
        m_state->remakeDuration = std::chrono::milliseconds(50);

        QCoro::Task<void> firstStart = m_engine->start(first);
        QCoro::Task<void> otherStart = m_engine->start(c.other);
        EXPECT_EQ(run(bothEnding(std::move(firstStart), std::move(otherStart))), c.failures);
        // A peak of one shows the remakes took turns, even for two different containers.
        EXPECT_EQ(m_state->mostRemakesAtOnce, 1);
        EXPECT_EQ(m_state->callsOf(QStringLiteral("remakeRootFileSystem")).size(),
                  c.failures.isEmpty() ? 2 : 1);
        for (const QString &id : {first.id, c.other.id}) {
            // Whatever is still running is stopped so the next case begins from stopped
            // containers.
            if (run(m_engine->isRunning(id))) {
                run(m_engine->stop(id));
            }
        }
        m_state->remakeDuration = std::chrono::milliseconds(0);
    }
}

} // namespace

} // namespace tavolen::runtime
