/*
 * Tests FolderDescriptor, a handle on an opened folder whose operations take names relative to it.
 * The fixture builds inside/ and outside/ in a temporary folder; parameterized cases plant links,
 * hard links, FIFOs or device links inside and check that each operation throws FileError while
 * outside/secret stays as it was. Other tests cover removal that takes links rather than their
 * targets, trees deeper than the open-file limit, whole-file writes, status that does not follow
 * links and paths that follow the folder when it is moved. Root-only tests check that what is made
 * goes to the folder's owner, that a folder swapped in during a mkdirat held by strace is never
 * given away, and that a user's file is read only when it is theirs with one name.
 */
#include "core/FolderDescriptor.h"

#include "core/Files.h"

#include "support/CaseName.h"
#include "support/HostProbes.h"
#include "support/PrintTo.h"
#include "support/TemporaryFolder.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>

#include <array>
#include <fcntl.h>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavolen::core {

namespace {

constexpr uid_t userId = 65534; // nobody
constexpr gid_t groupId = 65534;

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

// ASSERT_EQ inside a void helper returns only from the helper, so a caller carries on after a
// failed link.
void makeLink(const QString &target, const QString &link)
{
    ASSERT_EQ(::symlink(encoded(target).constData(), encoded(link).constData()), 0)
        << link.toStdString();
}

// lstat, so a link is described as itself; a failure fails the test and returns a zeroed stat.
struct stat statusOf(const QString &path)
{
    struct stat status
    {};
    EXPECT_EQ(::lstat(encoded(path).constData(), &status), 0) << path.toStdString();
    return status;
}

// A folder with a file outside it that links inside point at.
class FolderDescriptorTest : public ::testing::Test
{
public:
    // inside/data/file and outside/secret exist before inside is opened; insideFolder is the
    // handle every case works through.
    FolderDescriptorTest()
    {
        workspace.write(QStringLiteral("outside/secret"), "not yours");
        workspace.write(QStringLiteral("inside/data/file"), "yours");
        insideFolder = FolderDescriptor::open(workspace.filePath(QStringLiteral("inside")));
    }

    [[nodiscard]] QString inside(const QString &name) const
    {
        return workspace.filePath(QStringLiteral("inside/") + name);
    }
    [[nodiscard]] QString outside(const QString &name = {}) const
    {
        return workspace.filePath(QStringLiteral("outside/") + name);
    }

    // "owned", a folder of user `userId`; for root only.
    [[nodiscard]] QString ownedFolder() const
    {
        QString owned = workspace.filePath(QStringLiteral("owned"));
        EXPECT_TRUE(QDir().mkpath(owned));
        EXPECT_EQ(::chown(encoded(owned).constData(), userId, groupId), 0);
        return owned;
    }

    testing::TemporaryFolder workspace;
    FolderDescriptor insideFolder;
};

// Every way a name below the folder can lead elsewhere or block: refused, nothing changed.
struct Refusal
{
    std::string name;
    // plant sets up the trap before the call; operation is the call that must throw.
    std::function<void(FolderDescriptorTest &)> plant;
    std::function<void(const FolderDescriptor &)> operation;
};

class FolderDescriptorRefusalTest
    : public FolderDescriptorTest
    , public ::testing::WithParamInterface<Refusal>
{};

// After the throw, outside holds only secret with its old bytes: nothing there was read through a
// link, written, made or removed.
TEST_P(FolderDescriptorRefusalTest, RefusesWithoutTouchingAnythingOutside)
{
    GetParam().plant(*this);
    EXPECT_THROW(GetParam().operation(insideFolder), FileError);
    EXPECT_EQ(readFile(outside(QStringLiteral("secret"))), QByteArray("not yours"));
    EXPECT_EQ(QDir(outside()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("secret")});
}

// inside/linked: a symlink to the outside folder, a name that looks inside but leads out.
const auto linkedFolder = [](FolderDescriptorTest &test) {
    makeLink(test.workspace.filePath(QStringLiteral("outside")),
             test.workspace.filePath(QStringLiteral("inside/linked")));
};
// inside/data/secret: a symlink to outside/secret.
const auto linkedFile = [](FolderDescriptorTest &test) {
    makeLink(test.workspace.filePath(QStringLiteral("outside/secret")),
             test.workspace.filePath(QStringLiteral("inside/data/secret")));
};

INSTANTIATE_TEST_SUITE_P(
    Cases,
    FolderDescriptorRefusalTest,
    ::testing::Values(
        Refusal{"ReadThroughALinkedFolder",
                linkedFolder,
                [](const FolderDescriptor &f) { (void)f.readFile(u"linked/secret", 100); }},
        Refusal{"ReadALinkedFile",
                linkedFile,
                [](const FolderDescriptor &f) { (void)f.readFile(u"data/secret", 100); }},
        Refusal{"ReadAboveTheFolder",
                [](FolderDescriptorTest &) {},
                [](const FolderDescriptor &f) { (void)f.readFile(u"../outside/secret", 100); }},
        Refusal{"ReadAFifo",
                [](FolderDescriptorTest &test) {
                    // A FIFO would make a plain read-only open wait for a writer; it must be
                    // refused instead.
                    ASSERT_EQ(
                        ::mkfifo(encoded(test.inside(QStringLiteral("fifo"))).constData(), 0600),
                        0);
                },
                [](const FolderDescriptor &f) { (void)f.readFile(u"fifo", 100); }},
        Refusal{"ReadALinkToADevice",
                [](FolderDescriptorTest &test) {
                    // A link to /dev/zero, which would yield bytes without end.
                    makeLink(QStringLiteral("/dev/zero"), test.inside(QStringLiteral("zero")));
                },
                [](const FolderDescriptor &f) { (void)f.readFile(u"zero", 100); }},
        Refusal{"ReadAHardLinkedFile",
                [](FolderDescriptorTest &test) {
                    // A hard link is no link entry: the name is a regular file, but its inode is
                    // outside/secret's, now with a link count of 2.
                    ASSERT_EQ(
                        ::link(encoded(test.outside(QStringLiteral("secret"))).constData(),
                               encoded(test.inside(QStringLiteral("data/secret"))).constData()),
                        0);
                },
                [](const FolderDescriptor &f) { (void)f.readFile(u"data/secret", 100); }},
        Refusal{"ReadAFileLargerThanTheLimit",
                [](FolderDescriptorTest &) {},
                [](const FolderDescriptor &f) { (void)f.readFile(u"data/file", 4); }},
        Refusal{"WriteThroughALinkedFolder",
                linkedFolder,
                [](const FolderDescriptor &f) { f.writeFile(u"linked/secret", "changed"); }},
        Refusal{"MakeFoldersThroughALinkedFolder",
                linkedFolder,
                [](const FolderDescriptor &f) { (void)f.makeFolders(u"linked/new"); }},
        Refusal{"OpenAFolderThatIsALink",
                linkedFolder,
                [](const FolderDescriptor &f) { (void)f.folder(u"linked"); }},
        Refusal{
            "CreateAFileThroughALinkedFolder",
            linkedFolder,
            [](const FolderDescriptor &f) { (void)f.openFile(u"linked/new", O_WRONLY | O_CREAT); }},
        Refusal{"AppendToALinkedFile",
                linkedFile,
                [](const FolderDescriptor &f) {
                    (void)f.openFile(u"data/secret", O_WRONLY | O_APPEND | O_CREAT);
                }},
        Refusal{"AppendToAHardLinkedFile",
                [](FolderDescriptorTest &test) {
                    // The same hard link, this time opened to append.
                    ASSERT_EQ(
                        ::link(encoded(test.outside(QStringLiteral("secret"))).constData(),
                               encoded(test.inside(QStringLiteral("data/secret"))).constData()),
                        0);
                },
                [](const FolderDescriptor &f) {
                    // If openFile returned, this write would reach outside/secret through the
                    // shared inode; the throw must come from openFile itself.
                    const FileDescriptor opened
                        = f.openFile(u"data/secret", O_WRONLY | O_APPEND | O_CREAT);
                    EXPECT_EQ(::write(opened.get(), "changed", 7), 7);
                }},
        Refusal{"RemoveThroughALinkedFolder",
                linkedFolder,
                [](const FolderDescriptor &f) { f.remove(u"linked/secret"); }}),
    testing::CaseName());

// Opening refuses a symlink unless Links::Follow is passed and, when given an owner id, refuses a
// folder of any other owner; ownerId reports the owner found.
TEST_F(FolderDescriptorTest, OpeningRefusesALinkAndAFolderOfAnotherOwner)
{
    const QString link = workspace.filePath(QStringLiteral("link"));
    makeLink(outside(), link);
    try {
        (void)FolderDescriptor::open(link);
        ADD_FAILURE() << "a link was opened as a folder";
    } catch (const FileError &error) {
        EXPECT_EQ(error.description(),
                  link + QStringLiteral(": Is a symbolic link, not a folder."));
    }
    EXPECT_NO_THROW((void)FolderDescriptor::open(
        workspace.filePath(QStringLiteral("link")), std::nullopt, FolderDescriptor::Links::Follow));
    EXPECT_THROW((void)FolderDescriptor::open(outside(), ::geteuid() + 1), FileError);
    EXPECT_EQ(FolderDescriptor::open(outside(), ::geteuid()).ownerId(), ::geteuid());
}

// remove on a symlink deletes only the link; on a folder it deletes the whole tree, links inside
// included, without entering their targets; removing what is already gone does not throw.
TEST_F(FolderDescriptorTest, RemovingALinkRemovesOnlyTheLink)
{
    linkedFolder(*this);
    insideFolder.remove(u"linked");
    EXPECT_FALSE(QFileInfo::exists(inside(QStringLiteral("linked"))));
    EXPECT_EQ(readFile(outside(QStringLiteral("secret"))), QByteArray("not yours"));

    // Links inside a removed tree go, what they point at stays.
    QDir().mkpath(inside(QStringLiteral("data/deeper")));
    makeLink(outside(), inside(QStringLiteral("data/deeper/link")));
    insideFolder.remove(u"data");
    EXPECT_FALSE(QFileInfo::exists(inside(QStringLiteral("data"))));
    EXPECT_EQ(readFile(outside(QStringLiteral("secret"))), QByteArray("not yours"));
    EXPECT_NO_THROW(insideFolder.remove(u"data"));
}

// Builds 300 nested levels with a file at levels 0, 50, ..., 250, then lowers the soft open-file
// limit to 64, so a walk that kept one descriptor per level would run out; allocatedSize and
// remove must still work.
TEST_F(FolderDescriptorTest, RemovesATreeDeeperThanTheOpenFileLimit)
{
    constexpr int depth = 300;
    const FolderDescriptor top = insideFolder.makeFolders(u"deep");
    {
        // A copy of top, so reassigning level walks down without moving top.
        FolderDescriptor level = top;
        for (int i = 0; i < depth; ++i) {
            level = level.makeFolders(u"d");
            if (i % 50 == 0) {
                level.writeFile(u"file", "x");
            }
        }
    }
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &previous), 0);
    rlimit low = previous;
    low.rlim_cur = 64;
    // Only rlim_cur drops and the hard limit stays, so this process may raise it back afterwards.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    quint64 size = 0;
    EXPECT_NO_THROW(size = top.allocatedSize());
    EXPECT_NO_THROW(insideFolder.remove(u"deep"));
    ::setrlimit(RLIMIT_NOFILE, &previous);
    // size changes from 0 only if allocatedSize returned a count.
    EXPECT_GT(size, 0U);
    EXPECT_FALSE(QFileInfo::exists(inside(QStringLiteral("deep"))));
}

// writeFile at a symlink replaces the link with a regular file of the given mode instead of
// writing through it; outside/secret keeps its bytes and no temporary is left in data.
TEST_F(FolderDescriptorTest, WritesWholeFilesAndReplacesALinkInsteadOfFollowingIt)
{
    linkedFile(*this);
    insideFolder.writeFile(u"data/secret", "new", 0600);
    EXPECT_EQ(readFile(inside(QStringLiteral("data/secret"))), QByteArray("new"));
    EXPECT_TRUE(S_ISREG(statusOf(inside(QStringLiteral("data/secret"))).st_mode));
    EXPECT_EQ(statusOf(inside(QStringLiteral("data/secret"))).st_mode & 07777, 0600U);
    EXPECT_EQ(readFile(outside(QStringLiteral("secret"))), QByteArray("not yours"));
    // Limit 3 equals the length of "new", so a file exactly at the limit is read.
    EXPECT_EQ(insideFolder.readFile(u"data/secret", 3), QByteArray("new"));
    // A missing file and a missing folder on the way both give nullopt instead of an error.
    EXPECT_EQ(insideFolder.readFileIfPresent(u"data/none", 3), std::nullopt);
    EXPECT_EQ(insideFolder.readFileIfPresent(u"none/none", 3), std::nullopt);
    EXPECT_EQ(QDir(inside(QStringLiteral("data"))).entryList(QDir::Files | QDir::Hidden),
              (QStringList{QStringLiteral("file"), QStringLiteral("secret")}));
}

// status describes a link as a link (S_ISLNK) and isFile is false for it; a missing name, a
// missing folder or a path through a file give nullopt instead of an error.
TEST_F(FolderDescriptorTest, StatusTellsEntriesWithoutFollowingLinks)
{
    linkedFile(*this);
    EXPECT_TRUE(insideFolder.isFile(u"data/file"));
    EXPECT_FALSE(insideFolder.isFile(u"data/secret"));
    EXPECT_TRUE(S_ISLNK(insideFolder.status(u"data/secret")->st_mode));
    EXPECT_EQ(insideFolder.status(u"data/none"), std::nullopt);
    EXPECT_EQ(insideFolder.status(u"data/file/below"), std::nullopt);
    EXPECT_EQ(insideFolder.status(u"none/below"), std::nullopt);
}

// anchoredPath names a folder through this process's open descriptor, so after inside is renamed
// and a link to outside is put at its old name, the path still leads to the moved data; for
// data/file it throws.
TEST_F(FolderDescriptorTest, AnchoredPathsStandForTheFolderWhereverItIsMoved)
{
    const QString before = insideFolder.anchoredPath(u"data");
    ASSERT_EQ(::rename(encoded(inside({})).constData(),
                       encoded(workspace.filePath(QStringLiteral("moved"))).constData()),
              0);
    // inside({}) ends in "/", which chopped(1) drops to give the folder's own name.
    makeLink(outside(), inside({}).chopped(1));
    EXPECT_TRUE(QFileInfo(before + QStringLiteral("/file")).isFile());
    EXPECT_EQ(readFile(before + QStringLiteral("/file")), QByteArray("yours"));
    EXPECT_THROW((void)insideFolder.anchoredPath(u"data/file"), FileError);
    // programPath is a /proc/<pid>/fd/ path of this process.
    EXPECT_TRUE(insideFolder.programPath(u"data").startsWith(
        QStringLiteral("/proc/%1/fd/").arg(::getpid())));
    EXPECT_FALSE(insideFolder.removed());
}

// Opened with the owner's id, folders made, files written and files opened with O_CREAT all get
// that owner's uid and gid; makeFolders with false as its third argument keeps the new folder
// (mode 0700) as root's.
TEST_F(FolderDescriptorTest, AsRootGivesWhatItMakesToTheFolderOwner)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "changing owners needs root";
    }
    const QString owned = ownedFolder();
    const FolderDescriptor folder = FolderDescriptor::open(owned, userId);
    folder.makeFolders(u"a/b");
    folder.writeFile(u"a/b/file", "x");
    (void)folder.openFile(u"a/log", O_WRONLY | O_CREAT | O_APPEND);
    for (const char *name : {"a", "a/b", "a/b/file", "a/log"}) {
        const struct stat info = statusOf(owned + u'/' + QLatin1String(name));
        EXPECT_EQ(info.st_uid, userId) << name;
        EXPECT_EQ(info.st_gid, groupId) << name;
    }
    const FolderDescriptor rootOnly = folder.makeFolders(u"staging", 0700, false);
    EXPECT_EQ(statusOf(owned + QStringLiteral("/staging")).st_uid, 0U);
    (void)rootOnly;
}

// A folder of root's that the user moves into the first name root makes while it makes a folder
// for them, with or without something in it.
struct FolderSwap
{
    std::string name;
    bool holdsAFile;
};

class FolderDescriptorSwapTest
    : public FolderDescriptorTest
    , public ::testing::WithParamInterface<FolderSwap>
{};

// Root gives away only a folder it made, never what stands at a name it made: not even an empty
// folder of root's, which looks just like the one it made.
TEST_P(FolderDescriptorSwapTest, AsRootNeverGivesAwayAFolderSwappedInWhileItMakesOne)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "changing owners needs root";
    }
    if (!testing::straceWorks()) {
        GTEST_SKIP() << "needs strace, which holds root's mkdirat while the folder is swapped";
    }
    // rootsEntries and rootsInode record root's folder as it was, to show afterwards that it was
    // neither changed nor handed over.
    const QString owned = ownedFolder();
    const QString roots = owned + QStringLiteral("/roots");
    ASSERT_TRUE(QDir().mkpath(roots));
    if (GetParam().holdsAFile) {
        workspace.write(QStringLiteral("owned/roots/file"), "root's");
    }
    const QStringList rootsEntries
        = QDir(roots).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    const ino_t rootsInode = statusOf(roots).st_ino;
    // Opened before the fork, so the child makes folders through this same handle.
    const FolderDescriptor folder = FolderDescriptor::open(owned, userId);
    std::array<int, 2> go{};
    std::array<int, 2> outcome{};
    ASSERT_EQ(::pipe2(go.data(), O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(outcome.data(), O_CLOEXEC), 0);
    // The child waits for a byte on go, makes "made" for the user and reports one byte on outcome:
    // 'R' if it took root's folder, 'm' if it made its own, 'r' if it refused, 'n' if go never
    // came.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char signal = 0;
        char result = 'n';
        if (::read(go[0], &signal, 1) == 1) {
            try {
                // 'R': root's folder was taken for the one made.
                result = folder.makeFolders(u"made").inode() == rootsInode ? 'R' : 'm';
            } catch (const FileError &) {
                result = 'r';
            }
        }
        (void)!::write(outcome[1], &result, 1);
        ::_exit(0);
    }
    ::close(go[0]);
    ::close(outcome[1]);
    // strace attaches to the child and delays the return of each mkdirat by the generous deadline
    // in microseconds, so the new name exists while the call has not yet returned; -qq and -o
    // /dev/null keep it silent.
    QProcess strace;
    strace.start(QStringLiteral("strace"),
                 {QStringLiteral("-qq"),
                  QStringLiteral("-o"),
                  QStringLiteral("/dev/null"),
                  QStringLiteral("-e"),
                  QStringLiteral("trace=mkdirat"),
                  QStringLiteral("-e"),
                  QStringLiteral("inject=mkdirat:delay_exit=%1")
                      .arg(std::chrono::microseconds(testing::generousDeadline).count()),
                  QStringLiteral("-p"),
                  QString::number(child)});
    // TracerPid in /proc/<pid>/status is 0 until a tracer attaches; go is sent only after that, so
    // the mkdirat is caught.
    const auto traced = [child] {
        QFile status(QStringLiteral("/proc/%1/status").arg(child));
        return status.open(QIODevice::ReadOnly) && !status.readAll().contains("TracerPid:\t0\n");
    };
    EXPECT_TRUE(testing::pollUntil(traced));
    EXPECT_EQ(::write(go[1], "g", 1), 1);
    // Swapped while mkdirat is held, which ends with strace.
    QString first;
    // Any name in owned other than roots is the folder the child's mkdirat just made; first keeps
    // the last such name seen, polled every 1 ms.
    const auto appeared = [&] {
        const QStringList names
            = QDir(owned).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        for (const QString &name : names) {
            if (name != QStringLiteral("roots")) {
                first = name;
            }
        }
        return !first.isEmpty();
    };
    EXPECT_TRUE(
        testing::pollUntil(appeared, testing::generousDeadline, std::chrono::milliseconds(1)));
    // The swap: the made folder moves aside to moved and root's folder takes its name while
    // mkdirat has not returned.
    const QString swapped = owned + u'/' + first;
    EXPECT_EQ(::rename(encoded(swapped).constData(),
                       encoded(owned + QStringLiteral("/moved")).constData()),
              0);
    EXPECT_EQ(::rename(encoded(roots).constData(), encoded(swapped).constData()), 0);
    // Ending strace lets the held mkdirat return, with root's folder now standing at the name it
    // made.
    strace.terminate();
    strace.waitForFinished(int(testing::generousDeadline.count()));

    char result = 0;
    EXPECT_EQ(::read(outcome[0], &result, 1), 1);
    ::close(go[1]);
    ::close(outcome[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_NE(result, 'R') << "root's folder was taken for the one made";
    // Root's folder stays root's, as it was; an empty one may be gone, as the user can remove an
    // empty folder from their own as well.
    struct stat info
    {};
    // An empty root folder may be gone; one that held a file must still exist.
    if (::lstat(encoded(swapped).constData(), &info) != 0) {
        EXPECT_FALSE(GetParam().holdsAFile) << "root's folder was removed with what it held";
        return;
    }
    EXPECT_EQ(info.st_uid, 0U) << "root's folder was given to the user";
    EXPECT_EQ(info.st_ino, rootsInode);
    EXPECT_EQ(QDir(swapped).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              rootsEntries);
    if (GetParam().holdsAFile) {
        EXPECT_EQ(statusOf(swapped + QStringLiteral("/file")).st_uid, 0U);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         FolderDescriptorSwapTest,
                         ::testing::Values(FolderSwap{"FolderHoldingAFile", true},
                                           FolderSwap{"EmptyFolder", false}),
                         testing::CaseName());

// giveMade changes the owner of the link itself, opened with O_PATH | O_NOFOLLOW, to the folder's
// owner; the root-owned file it points at stays root's.
TEST_F(FolderDescriptorTest, AsRootGivingAMadeLinkChangesTheLinkNotWhatItLeadsTo)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "changing owners needs root";
    }
    const QString owned = ownedFolder();
    const QString target = workspace.write(QStringLiteral("owned/target"), "root's");
    const QString link = owned + QStringLiteral("/link");
    makeLink(target, link);
    const FileDescriptor made(::open(encoded(link).constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_TRUE(made.valid());
    FolderDescriptor::open(owned).giveMade(made.get(), link);
    EXPECT_EQ(statusOf(link).st_uid, userId);
    EXPECT_EQ(statusOf(link).st_gid, groupId);
    EXPECT_EQ(statusOf(target).st_uid, 0U);
}

// A file in a folder of the user's: root reads it for them, and tells them its size, only when
// it is the user's own with one name.
struct ReadCase
{
    std::string name;
    // Puts "file" into the user's folder `owned`; `victim` is root's own file outside it.
    std::function<void(const QString &owned, const QString &victim)> plant;
    bool read;    // read for the user
    bool counted; // in the folder's allocated size
};

class FolderDescriptorReadTest
    : public FolderDescriptorTest
    , public ::testing::WithParamInterface<ReadCase>
{};

// As root, readFile and readTail under the default owner rule succeed only for a file of the
// folder's owner with one name; otherwise they and openToRead throw. With FileOwner::Anyone any
// regular file is read. allocatedSize counts the file's blocks only where the case marks it
// counted.
TEST_P(FolderDescriptorReadTest, AsRootReadsForTheOwnerOnlyTheirOwnFileWithOneName)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "files of other owners need root";
    }
    const QString owned = ownedFolder();
    // Root's 0600 file of 8192 bytes, outside owned; the hard-link case gives it a second name
    // inside.
    const QString victim = workspace.write(QStringLiteral("victim"), QByteArray(8192, 's'));
    ASSERT_EQ(::chmod(encoded(victim).constData(), 0600), 0);
    GetParam().plant(owned, victim);
    const QString file = owned + QStringLiteral("/file");
    const FolderDescriptor folder = FolderDescriptor::open(owned, userId);

    if (GetParam().read) {
        EXPECT_EQ(folder.readFile(u"file", 1 << 16), readFile(file));
        EXPECT_EQ(folder.readTail(u"file", 1 << 16), readFile(file));
    } else {
        EXPECT_THROW((void)folder.readFile(u"file", 1 << 16), FileError);
        EXPECT_THROW((void)folder.readTail(u"file", 1 << 16), FileError);
        EXPECT_THROW((void)folder.openToRead(u"file"), FileError);
    }
    // Read for this process itself, any regular file will do.
    EXPECT_EQ(folder.readFile(u"file", 1 << 16, FolderDescriptor::FileOwner::Anyone),
              readFile(file));
    // st_blocks counts 512-byte units; an 8192-byte file in 4096-byte blocks gives 16 × 512 =
    // 8192.
    const quint64 blocks = static_cast<quint64>(statusOf(file).st_blocks) * 512U;
    ASSERT_GT(blocks, 0U);
    // owned holds nothing else, and a second name shares the file's inode, so the folder's size is
    // the file's blocks or 0.
    EXPECT_EQ(folder.allocatedSize(), GetParam().counted ? blocks : 0U);
}

// Writes an 8192-byte file into owned and chowns it, with one number used as both uid and gid.
const auto usersFile = [](const QString &owned, uid_t owner) {
    const QString file = owned + QStringLiteral("/file");
    writeFileAtomically(file, QByteArray(8192, 'u'));
    EXPECT_EQ(::chown(encoded(file).constData(), owner, owner), 0);
};

INSTANTIATE_TEST_SUITE_P(
    Cases,
    FolderDescriptorReadTest,
    ::testing::Values(
        ReadCase{"TheOwnersOwnFile",
                 [](const QString &owned, const QString &) { usersFile(owned, userId); },
                 true,
                 true},
        ReadCase{"AnotherUsersFile",
                 [](const QString &owned, const QString &) { usersFile(owned, 4242); },
                 false,
                 false},
        ReadCase{"AHardLinkToRootsFile",
                 [](const QString &owned, const QString &victim) {
                     // A second name of root's victim inside the user's folder: owned by root,
                     // link count 2.
                     ASSERT_EQ(::link(encoded(victim).constData(),
                                      encoded(owned + QStringLiteral("/file")).constData()),
                               0);
                 },
                 false,
                 false},
        ReadCase{"AHardLinkToTheOwnersFile",
                 [](const QString &owned, const QString &) {
                     // The user's own file, but given a second name, .other, so its link count is
                     // 2.
                     usersFile(owned, userId);
                     ASSERT_EQ(::link(encoded(owned + QStringLiteral("/file")).constData(),
                                      encoded(owned + QStringLiteral("/.other")).constData()),
                               0);
                 },
                 false,
                 false},
        // An image root keeps for itself counts towards the user's usage, but is not read.
        ReadCase{"RootsOwnImage",
                 [](const QString &owned, const QString &) {
                     // Written by root with mode 0600 and one name, the shape of an image root
                     // makes for itself.
                     const QString file = owned + QStringLiteral("/file");
                     writeFileAtomically(file, QByteArray(8192, 'r'));
                     EXPECT_EQ(::chmod(encoded(file).constData(), 0600), 0);
                 },
                 false,
                 true}),
    testing::CaseName());

// openAsUser opens a folder with the user's rights: "cannot open" when the user cannot reach it,
// "cannot write" when write access is asked for by the third argument and not allowed, and a fixed
// message for a missing folder.
TEST_F(FolderDescriptorTest, OpensAFolderAsTheUserWouldAndSaysWhatIsWrong)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "acting as another user needs root";
    }
    // Runs an operation and returns the FileError's description, or an empty string when nothing
    // was thrown.
    const auto message = [](const std::function<void()> &operation) {
        try {
            operation();
        } catch (const FileError &error) {
            return error.description();
        }
        return QString();
    };
    const QString usersFolder = workspace.filePath(QStringLiteral("project"));
    ASSERT_TRUE(QDir().mkpath(usersFolder));
    ASSERT_EQ(::chown(encoded(usersFolder).constData(), userId, groupId), 0);
    // The test folder is root's with mode 0700: the user cannot even reach what lies in it.
    ASSERT_EQ(::chmod(encoded(workspace.path()).constData(), 0700), 0);
    EXPECT_TRUE(message([&] {
                    (void)FolderDescriptor::openAsUser(usersFolder, UserIdentity::of(userId), true);
                }).contains(QStringLiteral("cannot open")));

    // 0755 lets the user pass through the test folder to project.
    ASSERT_EQ(::chmod(encoded(workspace.path()).constData(), 0755), 0);
    const FolderDescriptor opened
        = FolderDescriptor::openAsUser(usersFolder, UserIdentity::of(userId), true);
    EXPECT_EQ(opened.ownerId(), userId);
    // Root's folder: readable by the user, not writable.
    EXPECT_NO_THROW((void)FolderDescriptor::openAsUser(outside(), UserIdentity::of(userId), false));
    EXPECT_TRUE(message([&] {
                    (void)FolderDescriptor::openAsUser(outside(), UserIdentity::of(userId), true);
                }).contains(QStringLiteral("cannot write")));
    const QString missing = workspace.filePath(QStringLiteral("missing"));
    EXPECT_EQ(message([&] {
                  (void)FolderDescriptor::openAsUser(missing, UserIdentity::of(userId), true);
              }),
              missing + QStringLiteral(": The folder does not exist."));
    // This thread kept its own identity.
    EXPECT_NO_THROW(insideFolder.writeFile(u"data/mine", "root's"));
    // uid 0 on data/mine shows the write ran as root, after the calls that acted as the user.
    EXPECT_EQ(statusOf(inside(QStringLiteral("data/mine"))).st_uid, 0U);
}

} // namespace

} // namespace tavolen::core
