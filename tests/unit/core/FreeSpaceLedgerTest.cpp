#include "core/FreeSpaceLedger.h"

#include "core/Files.h"
#include "core/FreeSpaceWatch.h"

#include "support/CaseName.h"
#include "support/Polling.h"
#include "support/PrintTo.h"
#include "support/TemporaryFolder.h"

#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace tavolen::core {

namespace {

// A namespace of its own: the unity build puts other tests of this layer beside these.
namespace ledger {

using namespace std::chrono_literals;

constexpr quint64 mebibyte = quint64{1024} * 1024;
// Far more than any test machine has free, and less than ext4 lets a file be.
constexpr quint64 hugeImageBytes = quint64{8} * 1024 * 1024 * mebibyte;

// A sparse image of `length` bytes that holds no blocks, held open.
std::shared_ptr<const FileDescriptor> sparseImage(const QString &path, quint64 length)
{
    auto image = std::make_shared<FileDescriptor>(
        ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_TRUE(image->valid()) << path.toStdString();
    EXPECT_EQ(::ftruncate(image->get(), off_t(length)), 0) << path.toStdString();
    return image;
}

quint64 freeBytesOf(const QString &path)
{
    struct statvfs space
    {};
    EXPECT_EQ(::statvfs(QFile::encodeName(path).constData(), &space), 0);
    return quint64{space.f_bavail} * space.f_frsize;
}

dev_t deviceOf(const QString &path)
{
    struct stat status
    {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_dev : 0;
}

// Where a running image lies, and what became of its hold, when a need is asked for.
enum class Running { Nothing, HereAndHeld, HereLetGo, OnAnotherFileSystem };

struct RequireCase
{
    const char *name;
    Running running;
    bool refused;
};

class FreeSpaceLedgerRequire : public ::testing::TestWithParam<RequireCase>
{};

// A need counts with what the running images on its file system may still take, as long as
// they are held.
TEST_P(FreeSpaceLedgerRequire, CountsWhatTheRunningImagesThereMayStillTake)
{
    const RequireCase &test = GetParam();
    const testing::TemporaryFolder folder;
    if (freeBytesOf(folder.path()) >= hugeImageBytes) {
        GTEST_SKIP() << "more free than the sparse image could take";
    }
    const QString elsewhere = QStringLiteral("/dev/shm");
    if (test.running == Running::OnAnotherFileSystem
        && (deviceOf(elsewhere) == 0 || deviceOf(elsewhere) == deviceOf(folder.path()))) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    std::optional<testing::TemporaryFolder> other;
    FreeSpaceLedger ledger(0);
    FreeSpaceLedger::Hold hold;
    if (test.running != Running::Nothing) {
        QString image = folder.filePath(QStringLiteral("running.ext4"));
        if (test.running == Running::OnAnotherFileSystem) {
            other.emplace(elsewhere);
            image = other->filePath(QStringLiteral("running.ext4"));
        }
        hold = ledger.hold(sparseImage(image, hugeImageBytes), image);
        EXPECT_TRUE(ledger.holdsAny());
        if (test.running == Running::HereAndHeld) {
            EXPECT_EQ(ledger.runningFileSystems().size(), 1U);
            EXPECT_EQ(ledger.runningFileSystems().front().shownPath, image);
        }
        if (test.running == Running::HereLetGo) {
            hold.release();
            EXPECT_FALSE(ledger.holdsAny());
        }
    }
    const FileDescriptor here(
        ::open(QFile::encodeName(folder.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    try {
        ledger.require(here.get(), folder.path(), QStringLiteral("The blob x"), mebibyte);
        EXPECT_FALSE(test.refused) << "not refused";
        EXPECT_EQ(ledger.untouchedOn(here.get(), folder.path()), 0U);
    } catch (const NoSpaceError &error) {
        ASSERT_TRUE(test.refused) << error.what();
        EXPECT_EQ(error.runningBytes(), hugeImageBytes);
        EXPECT_EQ(error.neededBytes(), mebibyte);
        EXPECT_TRUE(error.description().startsWith(
            QStringLiteral("The blob x needs 1 MiB on the file system of %1, which has ")
                .arg(folder.path())))
            << error.what();
        EXPECT_TRUE(error.description().endsWith(
            QStringLiteral(" free beyond the 0 bytes kept free, of which the images of running "
                           "containers may still take 8 TiB as they fill up: make room or stop "
                           "a project and try again.")))
            << error.what();
        EXPECT_EQ(ledger.untouchedOn(here.get(), folder.path()), hugeImageBytes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    FreeSpaceLedgerRequire,
    ::testing::Values(RequireCase{"NothingRuns", Running::Nothing, false},
                      RequireCase{"AnImageRunsThere", Running::HereAndHeld, true},
                      RequireCase{"ItsHoldWasLetGo", Running::HereLetGo, false},
                      RequireCase{"OnAnotherFileSystem", Running::OnAnotherFileSystem, false}),
    testing::CaseName());

// Two images that each fit, but not together: the second is refused while the first is held,
// and the first is counted from the moment it was let in. An image is never counted against
// itself.
TEST(FreeSpaceLedgerTest, ASecondImageIsRefusedWhileTheFirstMayStillFill)
{
    const testing::TemporaryFolder folder;
    const quint64 each = freeBytesOf(folder.path()) / 5 * 3;
    const QString first = folder.filePath(QStringLiteral("first.ext4"));
    const QString second = folder.filePath(QStringLiteral("second.ext4"));
    FreeSpaceLedger ledger(0);
    const std::shared_ptr<const FileDescriptor> firstImage = sparseImage(first, each);
    FreeSpaceLedger::Hold held = ledger.holdToFill(firstImage, first, QStringLiteral("First"));
    EXPECT_TRUE(held.holds());
    FreeSpaceLedger::Hold again = ledger.holdToFill(firstImage, first, QStringLiteral("Again"));
    again.release();
    try {
        (void)ledger.holdToFill(sparseImage(second, each), second, QStringLiteral("Second"));
        ADD_FAILURE() << "both were let in";
    } catch (const NoSpaceError &error) {
        EXPECT_EQ(error.runningBytes(), each);
        EXPECT_EQ(error.neededBytes(), each);
    }
    EXPECT_EQ(ledger.runningFileSystems().front().holds.size(), 1U);
    held.release();
    EXPECT_TRUE(
        ledger.holdToFill(sparseImage(second, each), second, QStringLiteral("Second")).holds());
}

// The watch over a fake reading of the free space: `free` is what users may use now.
class FreeSpaceWatchTest : public ::testing::Test
{
protected:
    FreeSpaceWatchTest()
        : m_ledger(std::make_shared<FreeSpaceLedger>(256 * mebibyte))
    {}

    std::unique_ptr<FreeSpaceWatch> makeWatch(std::chrono::milliseconds interval = 1h)
    {
        return std::make_unique<FreeSpaceWatch>(
            m_ledger,
            [this](const QString &reason) { m_reasons.append(reason); },
            interval,
            [this](int, const QString &path) {
                if (!m_free) {
                    throw FileError(path, QStringLiteral("Cannot be measured."));
                }
                return FreeSpace(path, *m_free, std::nullopt);
            });
    }

    FreeSpaceLedger::Hold hold(const QString &name)
    {
        const QString image = m_folder.filePath(name);
        return m_ledger->hold(sparseImage(image, mebibyte), image);
    }

    testing::TemporaryFolder m_folder;
    std::shared_ptr<FreeSpaceLedger> m_ledger;
    std::optional<quint64> m_free = 300 * mebibyte;
    QStringList m_reasons;
};

// It reads only while an image runs, tells once when the free space falls under the margin,
// again for an image started while it stays short and again after it was back above; a reading
// that fails tells nothing.
TEST_F(FreeSpaceWatchTest, TellsWhenTheFreeSpaceFallsUnderTheMarginWhileImagesRun)
{
    const std::unique_ptr<FreeSpaceWatch> watch = makeWatch();
    EXPECT_FALSE(watch->watching());
    FreeSpaceLedger::Hold first = hold(QStringLiteral("first.ext4"));
    EXPECT_TRUE(watch->watching());

    watch->check();
    EXPECT_TRUE(m_reasons.isEmpty());
    m_free = 200 * mebibyte;
    watch->check();
    ASSERT_EQ(m_reasons.size(), 1);
    EXPECT_EQ(m_reasons.first(),
              QStringLiteral("The file system of %1 has 200 MiB free for users other than root, "
                             "under the 256 MiB kept free: the running containers are stopped "
                             "before their images take the blocks the file system keeps for "
                             "root.")
                  .arg(m_folder.filePath(QStringLiteral("first.ext4"))));
    watch->check();
    EXPECT_EQ(m_reasons.size(), 1);

    FreeSpaceLedger::Hold second = hold(QStringLiteral("second.ext4"));
    watch->check();
    EXPECT_EQ(m_reasons.size(), 2);
    m_free = std::nullopt;
    watch->check();
    m_free = 256 * mebibyte;
    watch->check();
    m_free = 100 * mebibyte;
    watch->check();
    EXPECT_EQ(m_reasons.size(), 3);

    first.release();
    EXPECT_TRUE(watch->watching());
    second.release();
    EXPECT_FALSE(watch->watching());
}

// Its interval reads on its own, in the event loop.
TEST_F(FreeSpaceWatchTest, ReadsEveryInterval)
{
    const std::unique_ptr<FreeSpaceWatch> watch = makeWatch(10ms);
    const FreeSpaceLedger::Hold running = hold(QStringLiteral("running.ext4"));
    m_free = 0;
    EXPECT_TRUE(testing::runEventsUntil([this] { return !m_reasons.isEmpty(); }));
}

} // namespace ledger

} // namespace

} // namespace tavolen::core
