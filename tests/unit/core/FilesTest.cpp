/*
 * Unit tests for the core file helpers: atomic whole-file writes and reads, the write-then-commit
 * ReplacementFile, FileDescriptor ownership, makeOwnedFolders, bounded reads of regular files,
 * tree removal and AccountFilesLock around the account files. Each test works in its own
 * TemporaryFolder and checks both the result and what is left beside it, so a stray temporary file
 * counts as a failure. Tests that hand files to another user run only as root and skip otherwise.
 * HoldingChild forks a process that takes a lock and keeps it until letGo, so contention is seen
 * between processes, and FifoAtPath turns a reader that would block on a FIFO into a failure
 * instead of a hang.
 */
#include "core/Files.h"

#include "core/FileDescriptor.h"
#include "core/ReplacementFile.h"

#include "FifoAtPath.h"
#include "support/CaseName.h"
#include "support/FileSizeLimit.h"
#include "support/Polling.h"
#include "support/TemporaryFolder.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tavolen::core {

using namespace std::chrono_literals;

// Two writes through the missing folders a/b: the folders are made, the second, longer content
// replaces all of the first, and nothing else stays in b.
TEST(Files, AtomicWriteCreatesParentsAndReplacesWholeFile)
{
    testing::TemporaryFolder folder;
    const QString path = folder.filePath(QStringLiteral("a/b/data.json"));
    // The first write must also make a and b.
    writeFileAtomically(path, "first");
    writeFileAtomically(path, "second, longer");
    EXPECT_EQ(readFile(path), QByteArray("second, longer"));
    // QDir::Hidden is needed here, because a dot-prefixed temporary left by either write would
    // otherwise be missed.
    EXPECT_EQ(QDir(folder.filePath(QStringLiteral("a/b"))).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("data.json")});
}

// With the file size capped at 4 bytes, the 14-byte write of "new and longer" must fail partway,
// yet the 3-byte old file stays as it was and no temporary remains.
TEST(Files, FailedWriteLeavesTheOldFileWhole)
{
    testing::TemporaryFolder folder;
    const QString path = folder.write(QStringLiteral("data.json"), "old");
    {
        // The limit lives only within these braces, around the failing write alone.
        const testing::FileSizeLimit limit(4);
        EXPECT_THROW(writeFileAtomically(path, "new and longer"), FileError);
    }
    EXPECT_EQ(readFile(path), QByteArray("old"));
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("data.json")});
}

// A folder that holds an entry stands at the target name: a file cannot replace it, so the write
// throws and the folder and its content stay.
TEST(Files, WriteOverAFolderFailsAndKeepsIt)
{
    testing::TemporaryFolder folder;
    QDir().mkpath(folder.filePath(QStringLiteral("data.json/inner")));
    EXPECT_THROW(writeFileAtomically(folder.filePath(QStringLiteral("data.json")), "x"), FileError);
    EXPECT_TRUE(QFileInfo(folder.filePath(QStringLiteral("data.json/inner"))).isDir());
}

// readFile throws FileError both for a path that does not exist and for a folder.
TEST(Files, ReadingAMissingFileOrAFolderFails)
{
    testing::TemporaryFolder folder;
    EXPECT_THROW((void)readFile(folder.filePath(QStringLiteral("missing"))), FileError);
    EXPECT_THROW((void)readFile(folder.path()), FileError);
}

namespace {

constexpr uid_t userId = 65534; // nobody
constexpr gid_t groupId = 65534;

// lstat, so a symlink is described as itself and not as its target; a failed call fails the test
// and returns a zeroed stat.
struct stat statusOf(const QString &path)
{
    struct stat status
    {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &status), 0) << path.toStdString();
    return status;
}

// Every name in a folder, hidden ones included and of any type, so any leftover is counted.
QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

} // namespace

// Until commit the new bytes live only at file.path(); commit puts them at the target with the
// given mode, and an object dropped without commit leaves the target alone and takes its temporary
// file with it.
TEST(ReplacementFile, TheTargetChangesOnlyOnCommit)
{
    testing::TemporaryFolder folder;
    const QString target = folder.write(QStringLiteral("rootfs.ext4"), "old");
    {
        ReplacementFile file(target);
        file.write("new");
        EXPECT_EQ(readFile(target), QByteArray("old"));
        EXPECT_EQ(readFile(file.path()), QByteArray("new"));
        // The mode check below masks st_mode with 07777, dropping the file-type bits so 0640
        // compares as set here.
        file.commit(0640);
    }
    EXPECT_EQ(readFile(target), QByteArray("new"));
    EXPECT_EQ(statusOf(target).st_mode & 07777, 0640U);
    EXPECT_EQ(entriesOf(folder.path()), QStringList{QStringLiteral("rootfs.ext4")});

    {
        // No commit: destruction alone must discard the written bytes and remove the temporary
        // file.
        ReplacementFile abandoned(target);
        abandoned.write("never seen");
    }
    EXPECT_EQ(readFile(target), QByteArray("new"));
    EXPECT_EQ(entriesOf(folder.path()), QStringList{QStringLiteral("rootfs.ext4")});
}

// A commit that cannot put a file where a non-empty folder stands throws, keeps the folder and
// removes the temporary; with no folder at all for the target, construction itself throws.
TEST(ReplacementFile, AFailedCommitKeepsTheTargetAndLeavesNoFile)
{
    testing::TemporaryFolder folder;
    const QString target = folder.filePath(QStringLiteral("target"));
    QDir().mkpath(target + QStringLiteral("/inner"));
    ReplacementFile file(target);
    file.write("bytes");
    EXPECT_THROW(file.commit(0644), FileError) << "a file cannot replace a folder that holds files";
    EXPECT_TRUE(QFileInfo(target + QStringLiteral("/inner")).isDir());
    EXPECT_EQ(entriesOf(folder.path()), QStringList{QStringLiteral("target")});

    EXPECT_THROW(ReplacementFile(folder.filePath(QStringLiteral("missing/target"))), FileError);
}

// The second constructor argument picks the folder for the temporary file; commit still moves it
// onto the target in another folder, and ingest is empty afterwards.
TEST(ReplacementFile, MadeInAnotherFolderItStillReplacesTheTarget)
{
    testing::TemporaryFolder folder;
    QDir().mkpath(folder.filePath(QStringLiteral("ingest")));
    QDir().mkpath(folder.filePath(QStringLiteral("blobs")));
    const QString target = folder.filePath(QStringLiteral("blobs/blob"));
    ReplacementFile file(target, folder.filePath(QStringLiteral("ingest")));
    // The temporary's path lies below ingest, proving the second argument was used.
    EXPECT_TRUE(file.path().startsWith(folder.filePath(QStringLiteral("ingest/"))));
    file.write("blob");
    file.commit(0444);
    EXPECT_EQ(readFile(target), QByteArray("blob"));
    EXPECT_TRUE(entriesOf(folder.filePath(QStringLiteral("ingest"))).isEmpty());
}

// A FileDescriptor owns one descriptor: move construction and move assignment hand it on without
// closing it, and only the last owner's destruction closes it.
TEST(FileDescriptor, ClosesOnceWhenMovedOrDestroyed)
{
    testing::TemporaryFolder folder;
    const QByteArray path = QFile::encodeName(folder.write(QStringLiteral("f"), "x"));
    const int raw = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        FileDescriptor first(raw);
        FileDescriptor second(std::move(first));
        EXPECT_EQ(second.get(), raw);
        FileDescriptor third;
        third = std::move(second);
        EXPECT_EQ(third.get(), raw);
        // F_GETFD succeeds only on an open descriptor, so -1 here would mean a move closed it
        // early.
        EXPECT_NE(::fcntl(raw, F_GETFD), -1);
    }
    // After the block the last owner, third, is gone, so F_GETFD must now fail.
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "closed when the last owner went";
}

// Folders made on the way belong to the base's owner; existing ones keep theirs; no link is
// followed and nothing is made outside the base.
class OwnedFolders : public ::testing::Test
{
protected:
    // Builds base/existing, a link base/link to a folder outside the base, a link base-link
    // pointing at the base itself and a plain file base/file, the shapes the refusal cases need.
    OwnedFolders()
    {
        QDir().mkpath(base() + QStringLiteral("/existing"));
        QDir().mkpath(m_folder.filePath(QStringLiteral("elsewhere")));
        QFile::link(m_folder.filePath(QStringLiteral("elsewhere")),
                    base() + QStringLiteral("/link"));
        QFile::link(base(), m_folder.filePath(QStringLiteral("base-link")));
        m_folder.write(QStringLiteral("base/file"), "x");
    }

    [[nodiscard]] QString base() const { return m_folder.filePath(QStringLiteral("base")); }

    testing::TemporaryFolder m_folder;
};

// makeOwnedFolders(base, path) makes only the missing levels; repeating it, or asking for the base
// itself, has nothing to do and must not throw.
TEST_F(OwnedFolders, MakesTheMissingFoldersBelowTheBase)
{
    const QString deep = base() + QStringLiteral("/existing/a/b/c");
    makeOwnedFolders(base(), deep);
    EXPECT_TRUE(QFileInfo(deep).isDir());
    makeOwnedFolders(base(), deep); // again: nothing to do
    makeOwnedFolders(base(), base());
    // One argument: the base is the closest folder that exists, and the path through ".." ends up
    // as base/new.
    makeOwnedFolders(base() + QStringLiteral("/existing/../new"));
    EXPECT_TRUE(QFileInfo(base() + QStringLiteral("/new")).isDir());
}

// Each case must throw: a path through or onto a link, a base that is itself a link, a path below
// a file, a path outside the base, a sibling whose name only begins with the base's, and a base
// that does not exist.
TEST_F(OwnedFolders, RefusesLinksFilesAndPathsOutsideTheBase)
{
    const struct
    {
        QString base;
        QString path;
    } refused[] = {
        {base(), base() + QStringLiteral("/link/inside")},
        {base(), base() + QStringLiteral("/link")},
        {m_folder.filePath(QStringLiteral("base-link")),
         m_folder.filePath(QStringLiteral("base-link/a"))},
        {base(), base() + QStringLiteral("/file/a")},
        {base(), m_folder.filePath(QStringLiteral("outside"))},
        {base(), base() + QStringLiteral("-sibling/a")},
        {base() + QStringLiteral("/missing"), base() + QStringLiteral("/missing/a")},
    };
    // The checks after the loop show that no refused call made anything, neither at a link's
    // target nor outside the base.
    for (const auto &c : refused) {
        EXPECT_THROW(makeOwnedFolders(c.base, c.path), FileError) << c.path.toStdString();
    }
    // elsewhere is where base/link points, so an entry there would mean a link was followed.
    EXPECT_TRUE(entriesOf(m_folder.filePath(QStringLiteral("elsewhere"))).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(m_folder.filePath(QStringLiteral("outside"))));
    // base-sibling/a begins with the base's text yet lies outside it; nothing may be made there,
    // so the base is matched by whole folder names.
    EXPECT_FALSE(QFileInfo::exists(base() + QStringLiteral("-sibling")));
}

// As root the base is first handed to the unprivileged id; folders made below it must then get
// that uid and gid, while existing, made by root in the fixture, keeps uid 0.
TEST_F(OwnedFolders, AsRootTheFoldersMadeAreTheBasesOwners)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to hand folders to another user";
    }
    // Only the base changes owner; base/existing stays root's.
    ASSERT_EQ(::chown(QFile::encodeName(base()).constData(), userId, groupId), 0);
    makeOwnedFolders(base(), base() + QStringLiteral("/existing/made/too"));
    for (const char *made : {"/existing/made", "/existing/made/too"}) {
        const struct stat status = statusOf(base() + QLatin1String(made));
        EXPECT_EQ(status.st_uid, userId) << made;
        EXPECT_EQ(status.st_gid, groupId) << made;
    }
    EXPECT_EQ(statusOf(base() + QStringLiteral("/existing")).st_uid, 0U)
        << "a folder that existed keeps its owner";

    // With the closest existing folder as the base.
    makeOwnedFolders(base() + QStringLiteral("/fresh/one"));
    // fresh is missing, so base is the closest existing folder and gives its owner to both new
    // levels.
    EXPECT_EQ(statusOf(base() + QStringLiteral("/fresh")).st_uid, userId);
    EXPECT_EQ(statusOf(base() + QStringLiteral("/fresh/one")).st_uid, userId);
}

// matchOwner gives the temporary file the owner of a reference path before commit renames it; the
// third argument of writeFileAtomically does the same for an atomic write.
TEST(ReplacementFile, AsRootTakesTheOwnerOfAReferenceBeforeTheRename)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to hand files to another user";
    }
    testing::TemporaryFolder folder;
    ASSERT_EQ(::chown(QFile::encodeName(folder.path()).constData(), userId, groupId), 0);
    const QString target = folder.filePath(QStringLiteral("data"));
    ReplacementFile file(target);
    file.matchOwner(folder.path());
    file.commit(0600);
    EXPECT_EQ(statusOf(target).st_uid, userId);
    EXPECT_EQ(statusOf(target).st_gid, groupId);

    const QString written = folder.filePath(QStringLiteral("written"));
    writeFileAtomically(written, "bytes", folder.path());
    EXPECT_EQ(statusOf(written).st_uid, userId);
    EXPECT_EQ(statusOf(written).st_gid, groupId);
}

// A FIFO and a link to /dev/null, each named as a JSON file, must be refused with "Not a regular
// file." without reading anything; FifoAtPath fails the test rather than letting it hang if
// readFile waits on the FIFO for a writer.
TEST(Files, ReadingAFifoOrADeviceFailsWithoutWaitingOrReading)
{
    testing::TemporaryFolder folder;
    const QString fifoPath = folder.filePath(QStringLiteral("fifo.json"));
    // Kept alive through the loop; its destructor reports a reader that blocked.
    const testing::FifoAtPath fifo(fifoPath);
    const QString devicePath = folder.filePath(QStringLiteral("device.json"));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/null"), devicePath));
    for (const QString &path : {fifoPath, devicePath}) {
        try {
            (void)readFile(path);
            ADD_FAILURE() << "read " << path.toStdString();
        } catch (const FileError &error) {
            // The message is the path given, a colon and the reason, the same shape the bounded
            // reads below use.
            EXPECT_EQ(error.description(), path + QStringLiteral(": Not a regular file."));
        }
    }
}

// What a write of data.json finds beside it, and whether it removes it.
TEST(Files, AWriteRemovesTheTemporaryFilesOfKilledWritesOnly)
{
    // Beside data.json: a stale temporary, one locked by a write in progress, one whose suffix has
    // another shape, another file's temporary and a symlink named like a temporary; only the stale
    // one may go.
    testing::TemporaryFolder folder;
    const QString path = folder.write(QStringLiteral("data.json"), "old");
    (void)folder.write(QStringLiteral(".data.json.Ab12Cd"), "left by a killed write");
    (void)folder.write(QStringLiteral(".data.json.Zz98Yy"), "a write in progress");
    (void)folder.write(QStringLiteral(".data.json.short"), "another name");
    (void)folder.write(QStringLiteral(".other.json.Ab12Cd"), "another file's");
    (void)folder.write(QStringLiteral("kept"), "linked to");
    // The symlink with a temporary's name must stay, and kept, where it points, must keep its
    // content.
    ASSERT_TRUE(QFile::link(folder.filePath(QStringLiteral("kept")),
                            folder.filePath(QStringLiteral(".data.json.Link01"))));
    // A write in progress holds a lock on its temporary file.
    const int inProgress = ::open(
        QFile::encodeName(folder.filePath(QStringLiteral(".data.json.Zz98Yy"))).constData(),
        O_RDONLY | O_CLOEXEC);
    ASSERT_GE(inProgress, 0);
    // An exclusive flock, the lock the comment above names, marks the file as in use, so the write
    // below must leave it in place.
    ASSERT_EQ(::flock(inProgress, LOCK_EX), 0);

    // The lock is held across the whole write and released only afterwards.
    writeFileAtomically(path, "new");
    ::close(inProgress);

    EXPECT_EQ(readFile(path), QByteArray("new"));
    // Sorted by name so the comparison does not depend on directory order; Ab12Cd is the one name
    // missing from the expected list.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name),
              (QStringList{QStringLiteral(".data.json.Link01"),
                           QStringLiteral(".data.json.Zz98Yy"),
                           QStringLiteral(".data.json.short"),
                           QStringLiteral(".other.json.Ab12Cd"),
                           QStringLiteral("data.json"),
                           QStringLiteral("kept")}));
    EXPECT_EQ(folder.read(QStringLiteral("kept")), QByteArray("linked to"));
}

// readRegularFile(path, limit) takes a regular file of up to limit bytes, an empty one included,
// and refuses a larger file, a symlink, a FIFO and a folder, each with its own reason: at limit
// 100 the 100-byte file is read, at 99 it is "larger than 99 bytes".
TEST(Files, BoundedReadTakesOnlyRegularFilesWithinTheBound)
{
    testing::TemporaryFolder folder;
    const QString file = folder.write(QStringLiteral("root.crt"), QByteArray(100, 'x'));
    EXPECT_EQ(readRegularFile(file, 100), QByteArray(100, 'x'));
    EXPECT_EQ(readRegularFile(folder.write(QStringLiteral("empty"), {}), 100), QByteArray());

    // A symlink to the valid file: refused as a link even though its target would pass.
    const QString link = folder.filePath(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(file, link));
    const QString fifo = folder.filePath(QStringLiteral("fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const struct
    {
        QString path;
        QString reason;
    } refusals[] = {
        {file, QStringLiteral("Is larger than 99 bytes.")},
        {link, QStringLiteral("Is a symbolic link, not a regular file.")},
        {fifo, QStringLiteral("Is not a regular file.")},
        {folder.path(), QStringLiteral("Is not a regular file.")},
    };
    // Each refusal must throw, and its message must be the path, ": " and the reason from the
    // table.
    for (const auto &refusal : refusals) {
        try {
            (void)readRegularFile(refusal.path, 99);
            ADD_FAILURE() << refusal.path.toStdString() << " was read";
        } catch (const FileError &error) {
            EXPECT_EQ(error.description(), refusal.path + QStringLiteral(": ") + refusal.reason);
        }
    }
    // A missing file throws as well; its message is not pinned here.
    EXPECT_THROW((void)readRegularFile(folder.filePath(QStringLiteral("missing")), 99), FileError);
}

// An image counts as this process's own only as it makes them: a regular file of its user with
// the mode 0600 and one name. Whatever else root left in a user's folder is no image of its own.
TEST(Files, AnOwnImageIsExactlyAFileOfTheModeThisProcessMakesWithOneName)
{
    // Every file holds the same bytes; only mode, link count and type differ from case to case.
    testing::TemporaryFolder folder;
    // chmod sets the whole mode, so each case carries exactly the bits named, setuid included.
    const auto file = [&](const char *name, mode_t mode) {
        const QString path = folder.write(QString::fromLatin1(name), QByteArray("ext4"));
        EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
        return path;
    };
    const QString twoNames = file("two names", 0600);
    // A second hard link gives twoNames a link count of 2, which the one-name rule refuses.
    ASSERT_EQ(::link(QFile::encodeName(twoNames).constData(),
                     QFile::encodeName(folder.filePath(QStringLiteral("other name"))).constData()),
              0);
    const QString link = folder.filePath(QStringLiteral("link"));
    // link is a symlink to a 0600 file; lstat below describes the link itself, so it is no image.
    ASSERT_TRUE(QFile::link(file("target", 0600), link));
    const struct
    {
        QString path;
        bool own;
    } cases[] = {
        {file("0600", 0600), true},
        {file("0644", 0644), false},
        {file("0640", 0640), false},
        {file("0700", 0700), false},
        {file("0400", 0400), false},
        {file("setuid", 04600), false},
        {twoNames, false},
        {link, false},
        {folder.path(), false},
    };
    // isOwnImage takes an lstat result and is true only for mode exactly 0600: more bits (0644,
    // 0640, 0700, setuid), fewer bits (0400), a second name, a link or a folder each give false.
    for (const auto &c : cases) {
        struct stat status
        {};
        ASSERT_EQ(::lstat(QFile::encodeName(c.path).constData(), &status), 0);
        EXPECT_EQ(isOwnImage(status), c.own) << c.path.toStdString();
    }
}

// removeTree deletes a 2000-level tree and the symlink at its bottom without following it, so
// outside/kept survives, and calling it again on the vanished path does not throw.
TEST(Files, TreeRemovalTakesLinksNotTheirTargetsAndAnyDepth)
{
    testing::TemporaryFolder folder;
    const QString outside = folder.write(QStringLiteral("outside/kept"), "kept");
    // Made level by level: the whole path is longer than the system takes at once.
    ASSERT_EQ(::mkdir(QFile::encodeName(folder.filePath(QStringLiteral("tree"))).constData(), 0755),
              0);
    // Each level is made and opened relative to the descriptor of the one above, so no long path
    // is ever passed; the parent is closed once the child is open, so at most two are open at a
    // time.
    int current = ::open(QFile::encodeName(folder.filePath(QStringLiteral("tree"))).constData(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(current, 0);
    // 2000 levels of "d/" add about 4000 characters below the temporary folder's own path.
    for (int level = 0; level < 2000; ++level) {
        ASSERT_EQ(::mkdirat(current, "d", 0755), 0);
        const int next = ::openat(current, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(current);
        ASSERT_GE(next, 0);
        current = next;
    }
    // The link sits in the deepest folder and points at the absolute path of outside, beyond the
    // tree.
    ASSERT_EQ(::symlinkat(QFile::encodeName(folder.filePath(QStringLiteral("outside"))).constData(),
                          current,
                          "link"),
              0);
    ::close(current);

    removeTree(folder.filePath(QStringLiteral("tree")));
    EXPECT_FALSE(QFileInfo::exists(folder.filePath(QStringLiteral("tree"))));
    EXPECT_TRUE(QFileInfo::exists(outside));
    EXPECT_NO_THROW(removeTree(folder.filePath(QStringLiteral("tree"))))
        << "nothing there is no error";
}

// A child process that holds what `hold` took in it until let go: only async-signal-safe calls
// in `hold`, as the test has threads.
class HoldingChild
{
public:
    // Two pipes: the child writes one byte on ready once hold() has run (1 if it succeeded), then
    // blocks reading release; the parent keeps only release's write end, so closing it gives the
    // child end-of-file and it exits.
    explicit HoldingChild(const std::function<bool()> &hold = [] { return true; })
    {
        int ready[2] = {-1, -1};
        int release[2] = {-1, -1};
        EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(release, O_CLOEXEC), 0);
        // The child path below runs hold and then only raw system calls before _exit.
        m_pid = ::fork();
        if (m_pid == 0) {
            // hold runs in the child, so whatever it takes, such as an fcntl lock, belongs to
            // another process than the test's.
            const char held = hold() ? 1 : 0;
            (void)!::write(ready[1], &held, 1);
            ::close(release[1]);
            char byte = 0;
            (void)!::read(release[0], &byte, 1);
            ::_exit(0);
        }
        // Release's write end now belongs to m_release; closing it is the signal for the child to
        // end.
        m_release = FileDescriptor(release[1]);
        ::close(release[0]);
        ::close(ready[1]);
        char held = 0;
        // Blocks until the child has run hold, so what it took is held before the constructor
        // returns.
        EXPECT_EQ(::read(ready[0], &held, 1), 1);
        EXPECT_EQ(held, 1);
        ::close(ready[0]);
    }
    // Destruction also ends the child and reaps it, so a test that leaves early does not leave it
    // running.
    ~HoldingChild() { letGo(); }
    HoldingChild(const HoldingChild &) = delete;
    HoldingChild &operator=(const HoldingChild &) = delete;

    [[nodiscard]] pid_t pid() const noexcept { return m_pid; }
    // Ends the child and waits for its end.
    void letGo()
    {
        // Closing the write end gives the child end-of-file; m_pid of -1 after a failed fork skips
        // the wait.
        m_release.close();
        if (m_pid > 0) {
            ::waitpid(m_pid, nullptr, 0);
        }
    }

private:
    pid_t m_pid = -1;
    FileDescriptor m_release;
};

// For a HoldingChild: the write lock lckpwdf() takes, on the file `passwordLock`.
std::function<bool()> lockingAsLckpwdf(const QByteArray &passwordLock)
{
    // Opens the lock file for writing, making it if needed, and takes an fcntl write lock on the
    // whole file: l_start and l_len stay 0 from the value-initialization, and l_len 0 reaches to
    // the end. F_SETLK does not wait; the result is true only if both steps worked, and the
    // descriptor stays open so the lock lasts until the process ends.
    return [passwordLock] {
        const int file = ::open(passwordLock.constData(), O_WRONLY | O_CREAT, 0600);
        struct flock whole
        {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        return file >= 0 && ::fcntl(file, F_SETLK, &whole) == 0;
    };
}

// Whether a write lock as lckpwdf() takes it on the ".pwd.lock" of `folder` must wait.
bool passwordFilesLocked(const testing::TemporaryFolder &folder)
{
    // F_GETLK only asks and takes nothing, so a read-only descriptor does for a write-lock query.
    const FileDescriptor file(
        ::open(QFile::encodeName(folder.filePath(QStringLiteral(".pwd.lock"))).constData(),
               O_RDONLY | O_CLOEXEC));
    struct flock probe
    {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    // F_GETLK leaves l_type as F_UNLCK when nothing would block the probe; a lock file that cannot
    // be opened counts as not locked.
    return file.valid() && ::fcntl(file.get(), F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// While the lock lives, .pwd.lock is write-locked and subuid.lock and subgid.lock each hold this
// process's id followed by a NUL byte (pid 1234 gives the five bytes "1234\0"); another thread of
// this process must wait and give up after 50 ms. Once released, the .lock files are gone.
TEST(AccountFilesLock, TakesTheSystemsLocksAndLetsThemGo)
{
    const testing::TemporaryFolder folder;
    const QString subuid = folder.write(QStringLiteral("subuid"), "alice:100000:65536\n");
    // subgid is only named, not written: the lock must also cover a file that does not exist yet.
    const QString subgid = folder.filePath(QStringLiteral("subgid"));
    {
        const AccountFilesLock lock({subuid, subgid});
        EXPECT_TRUE(passwordFilesLocked(folder));
        const QByteArray process = QByteArray::number(::getpid()) + '\0';
        EXPECT_EQ(folder.read(QStringLiteral("subuid.lock")), process);
        EXPECT_EQ(folder.read(QStringLiteral("subgid.lock")), process);
        // Another writer of this process waits its turn.
        std::thread other([&subuid] { EXPECT_THROW(AccountFilesLock({subuid}, 50ms), FileError); });
        other.join();
    }
    EXPECT_FALSE(passwordFilesLocked(folder));
    EXPECT_EQ(folder.fileNames(),
              (QStringList{QStringLiteral(".pwd.lock"), QStringLiteral("subuid")}));
}

// What holds one of the locks, and how the message names it.
struct HolderCase
{
    std::string name;
    QString lock; // the lock's file name in the folder
    // Takes it: a child holds the password-file lock, or a lock file names the child's id, or
    // nothing valid.
    enum class Kind { PasswordFiles, LiveProcess, NoProcessId } kind;
};

// Each parameter names the lock file to occupy and how it is held.
class AccountFilesHeld : public ::testing::TestWithParam<HolderCase>
{};

// Waited for, within a bound: then refused with the lock and its holder named, nothing changed
// and none of the locks left; once the holder is gone, taken (a lock file of a process that is
// gone at once, as the system's tools take it over).
TEST_P(AccountFilesHeld, WaitsThenNamesTheLockAndItsHolder)
{
    // before records the folder once the holder is in place, so the refusal can be shown to change
    // nothing.
    const HolderCase &test = GetParam();
    const testing::TemporaryFolder folder;
    const QString subuid = folder.write(QStringLiteral("subuid"), "alice:100000:65536\n");
    const QString subgid = folder.write(QStringLiteral("subgid"), "alice:100000:65536\n");
    const QByteArray passwordLock
        = QFile::encodeName(folder.write(QStringLiteral(".pwd.lock"), {}));
    // Empty in the NoProcessId case, where no process holds anything.
    std::optional<HoldingChild> child;
    if (test.kind == HolderCase::Kind::PasswordFiles) {
        child.emplace(lockingAsLckpwdf(passwordLock));
    } else if (test.kind == HolderCase::Kind::LiveProcess) {
        child.emplace();
        // The child's id and a NUL, the same shape this process writes, so the lock file names a
        // live process.
        folder.write(test.lock, QByteArray::number(child->pid()) + '\0');
    } else {
        // Text with no number in it, so the holder is reported as a lock without a process id.
        folder.write(test.lock, "none\n");
    }
    const QStringList before = folder.fileNames();
    try {
        // 100 ms is the wait bound; the message renders it as "0.1 s".
        const AccountFilesLock lock({subuid, subgid}, 100ms);
        ADD_FAILURE() << "taken while held";
    } catch (const FileError &error) {
        // The error's path is the lock file of the lock that stayed held.
        EXPECT_EQ(error.path(), folder.filePath(test.lock));
        const QString holder = child ? QStringLiteral("Held by process %1").arg(child->pid())
                                     : QStringLiteral("Held by a lock without a process id");
        EXPECT_TRUE(error.description().contains(holder)) << error.what();
        EXPECT_TRUE(error.description().contains(QStringLiteral("for more than 0.1 s")))
            << error.what();
    }
    // A refused attempt must drop every lock it took on the way, so the listing is as before.
    EXPECT_EQ(folder.fileNames(), before);

    // With no process behind it, nothing will ever let this lock go, so the case ends here.
    if (!child) {
        return;
    }
    // With the holder gone, even a 0 ms bound succeeds: a lock file of a process that is gone is
    // taken over at once, and the password lock is free.
    child->letGo();
    const AccountFilesLock lock({subuid, subgid}, 0ms);
    // subgid.lock now names this process, also in the case where the child's id stood in it.
    EXPECT_EQ(folder.read(QStringLiteral("subgid.lock")), QByteArray::number(::getpid()) + '\0');
}

// CaseName turns each HolderCase's name into the test's name.
INSTANTIATE_TEST_SUITE_P(Cases,
                         AccountFilesHeld,
                         ::testing::Values(HolderCase{"ThePasswordFileLock",
                                                      QStringLiteral(".pwd.lock"),
                                                      HolderCase::Kind::PasswordFiles},
                                           HolderCase{"ALockFileOfALiveProcess",
                                                      QStringLiteral("subgid.lock"),
                                                      HolderCase::Kind::LiveProcess},
                                           HolderCase{"ALockFileWithoutAProcessId",
                                                      QStringLiteral("subuid.lock"),
                                                      HolderCase::Kind::NoProcessId}),
                         testing::CaseName());

// The writer starts while the child holds the password lock and must wait; letGo ends the child,
// after which the writer takes the lock within the generous deadline and writes subuid.
TEST(AccountFilesLock, AWriterWaitsForTheHolderToLetGo)
{
    const testing::TemporaryFolder folder;
    const QByteArray passwordLock = QFile::encodeName(folder.filePath(QStringLiteral(".pwd.lock")));
    HoldingChild child(lockingAsLckpwdf(passwordLock));
    std::thread writer([&folder] {
        const AccountFilesLock lock({folder.filePath(QStringLiteral("subuid"))},
                                    testing::generousDeadline);
        lock.replace(folder.filePath(QStringLiteral("subuid")), "alice:100000:65536\n");
    });
    child.letGo();
    writer.join();
    EXPECT_EQ(folder.read(QStringLiteral("subuid")), QByteArray("alice:100000:65536\n"));
}

// replace writes new content with the old file's mode and keeps the old file beside it as name
// plus "-", with its mode and modification time; a file that did not exist is made with 0644 and
// gets no "-" copy.
TEST(AccountFilesLock, ReplacesAFileAsTheSystemsToolsDo)
{
    const testing::TemporaryFolder folder;
    const QString subuid = folder.write(QStringLiteral("subuid"), "alice:100000:65536\n");
    const QByteArray name = QFile::encodeName(subuid);
    ASSERT_EQ(::chmod(name.constData(), 0640), 0);
    // An old timestamp for both access and modification time, so a copy that kept it is told apart
    // from one written now.
    const timespec past[] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, name.constData(), past, 0), 0);
    {
        const AccountFilesLock lock({subuid});
        lock.replace(subuid, "alice:100000:65536\nbob:165536:65536\n");
        lock.replace(folder.filePath(QStringLiteral("subgid")), "bob:100000:65536\n");
    }
    const auto status = [&folder](const QString &file) {
        struct stat found
        {};
        EXPECT_EQ(::stat(QFile::encodeName(folder.filePath(file)).constData(), &found), 0);
        return found;
    };
    EXPECT_EQ(folder.read(QStringLiteral("subuid")),
              QByteArray("alice:100000:65536\nbob:165536:65536\n"));
    EXPECT_EQ(status(QStringLiteral("subuid")).st_mode & 07777, 0640U);
    // The old file beside it, as it was.
    EXPECT_EQ(folder.read(QStringLiteral("subuid-")), QByteArray("alice:100000:65536\n"));
    EXPECT_EQ(status(QStringLiteral("subuid-")).st_mode & 07777, 0640U);
    // The copy carries the time set before the replace, not the time of the replace.
    EXPECT_EQ(status(QStringLiteral("subuid-")).st_mtim.tv_sec, past[1].tv_sec);
    // A missing file is made as the tools make it.
    EXPECT_EQ(folder.read(QStringLiteral("subgid")), QByteArray("bob:100000:65536\n"));
    EXPECT_EQ(status(QStringLiteral("subgid")).st_mode & 07777, 0644U);
    EXPECT_EQ(folder.fileNames(),
              (QStringList{QStringLiteral(".pwd.lock"),
                           QStringLiteral("subgid"),
                           QStringLiteral("subuid"),
                           QStringLiteral("subuid-")}));
}

} // namespace tavolen::core
