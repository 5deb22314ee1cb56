#include "core/ActingAsUser.h"

#include "core/Files.h"
#include "core/FolderDescriptor.h"

#include "support/CaseName.h"
#include "support/PrintTo.h"
#include "support/TemporaryFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace tavolen::core {

namespace {

// A namespace of its own: the unity build puts other tests of this layer beside these.
namespace rights {

constexpr uid_t userId = 65534; // nobody
constexpr gid_t groupId = 65534;
constexpr uid_t otherId = 4243;

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

bool exists(const QString &path)
{
    struct stat info
    {};
    return ::lstat(encoded(path).constData(), &info) == 0;
}

// A folder of `owner` with `mode` below `base`, made by root.
void makeFolder(const QString &path, uid_t owner, mode_t mode)
{
    ASSERT_TRUE(QDir().mkpath(path));
    ASSERT_EQ(::chown(encoded(path).constData(), owner, owner), 0);
    ASSERT_EQ(::chmod(encoded(path).constData(), mode), 0);
}

void makeFile(const QString &path, uid_t owner, mode_t mode = 0644)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("bytes");
    file.close();
    ASSERT_EQ(::chown(encoded(path).constData(), owner, owner), 0);
    ASSERT_EQ(::chmod(encoded(path).constData(), mode), 0);
}

// A workspace the user can reach, holding "home", a folder of the user's.
class ActingAsUserTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "acting as another user needs root";
        }
        ASSERT_EQ(::chmod(encoded(workspace.path()).constData(), 0755), 0);
        makeFolder(home(), userId, 0755);
    }

    [[nodiscard]] QString home(const QString &name = {}) const
    {
        const QString folder = workspace.filePath(QStringLiteral("home"));
        return name.isEmpty() ? folder : folder + u'/' + name;
    }

    [[nodiscard]] FolderDescriptor usersHome() const
    {
        return FolderDescriptor::open(home(), userId).withRightsOf(UserIdentity::of(userId));
    }

public:
    testing::TemporaryFolder workspace;
};

// What a container folder of the user's holds: the user's own goes, what the user may not
// remove stays untouched and is named.
struct RemovalCase
{
    std::string name;
    // Fills "home/container".
    std::function<void(const QString &container)> plant;
    // What stays, below "home/container"; every other entry planted is gone.
    QStringList left;
};

class ActingAsUserRemovalTest
    : public ActingAsUserTest
    , public ::testing::WithParamInterface<RemovalCase>
{};

TEST_P(ActingAsUserRemovalTest, RemovesAsFarAsTheUserMayAndNamesTheRest)
{
    const QString container = home(QStringLiteral("container"));
    makeFolder(container, userId, 0755);
    makeFolder(container + QStringLiteral("/own"), userId, 0755);
    makeFolder(container + QStringLiteral("/own/deeper"), userId, 0755);
    makeFile(container + QStringLiteral("/own/deeper/file"), userId);
    makeFile(container + QStringLiteral("/own/roots-image"), 0, 0600);
    GetParam().plant(container);

    QStringList expected;
    for (const QString &name : GetParam().left) {
        expected.append(container + u'/' + name);
    }
    QStringList left = usersHome().removeAllowed(u"container");
    left.sort();
    EXPECT_EQ(left, expected);
    EXPECT_FALSE(exists(container + QStringLiteral("/own")));
    EXPECT_EQ(exists(container), !expected.isEmpty());
    for (const QString &path : expected) {
        EXPECT_TRUE(exists(path)) << path.toStdString();
        EXPECT_TRUE(exists(path + QStringLiteral("/file")) || !QFileInfo(path).isDir())
            << path.toStdString();
    }
}

const auto foldersOf = [](const std::vector<uid_t> &owners) {
    return [owners](const QString &container) {
        for (const uid_t owner : owners) {
            const QString folder = container + QStringLiteral("/of-%1").arg(owner);
            makeFolder(folder, owner, 0755);
            makeFile(folder + QStringLiteral("/file"), owner);
        }
    };
};

INSTANTIATE_TEST_SUITE_P(
    Cases,
    ActingAsUserRemovalTest,
    ::testing::Values(
        RemovalCase{"OnlyTheUsersOwn", [](const QString &) {}, {}},
        RemovalCase{"AFolderOfRoots", foldersOf({0}), {QStringLiteral("of-0")}},
        RemovalCase{"AFolderOfAnotherUser", foldersOf({otherId}), {QStringLiteral("of-4243")}},
        RemovalCase{"BothDeeperDown",
                    [](const QString &container) {
                        makeFolder(container + QStringLiteral("/a"), userId, 0755);
                        makeFolder(container + QStringLiteral("/a/b"), userId, 0755);
                        foldersOf({0, otherId})(container + QStringLiteral("/a/b"));
                    },
                    {QStringLiteral("a/b/of-0"), QStringLiteral("a/b/of-4243")}},
        // A shared folder of the group the user renamed into it: a colleague's folder in it.
        RemovalCase{"AColleaguesFolderInASharedOne",
                    [](const QString &container) {
                        const QString team = container + QStringLiteral("/team");
                        makeFolder(team, 0, 02775);
                        ASSERT_EQ(::chown(encoded(team).constData(), 0, groupId), 0);
                        ASSERT_EQ(::chmod(encoded(team).constData(), 02775), 0);
                        foldersOf({otherId})(team);
                    },
                    {QStringLiteral("team/of-4243")}},
        // Sticky: another's entry stays, the user's own goes.
        RemovalCase{"AnotherUsersFileInAStickyFolder",
                    [](const QString &container) {
                        const QString shared = container + QStringLiteral("/shared");
                        makeFolder(shared, otherId, 01777);
                        makeFile(shared + QStringLiteral("/theirs"), otherId);
                        makeFile(shared + QStringLiteral("/mine"), userId);
                    },
                    {QStringLiteral("shared/theirs")}}),
    testing::CaseName());

TEST_F(ActingAsUserTest, ARemovalThatLeavesSomethingSaysWhat)
{
    makeFolder(home(QStringLiteral("container")), userId, 0755);
    foldersOf({0})(home(QStringLiteral("container")));
    try {
        usersHome().remove(u"container");
        ADD_FAILURE() << "the removal said nothing of what is left";
    } catch (const FileError &error) {
        EXPECT_TRUE(error.description().contains(home(QStringLiteral("container/of-0"))))
            << error.description().toStdString();
    }
}

// A project folder shared with others: root removes only what the user could.
struct NodeVersionCase
{
    std::string name;
    uid_t folderOwner; // of ".tavolen"
    mode_t folderMode; // of ".tavolen"
    uid_t fileOwner;   // of "node-version"
    bool removed;
};

class ActingAsUserNodeVersionTest
    : public ActingAsUserTest
    , public ::testing::WithParamInterface<NodeVersionCase>
{};

TEST_P(ActingAsUserNodeVersionTest, RemovesTheVersionFileOnlyWhereTheUserCould)
{
    // A sticky folder everyone may write, like /tmp.
    const QString project = workspace.filePath(QStringLiteral("shared"));
    makeFolder(project, otherId, 01777);
    const NodeVersionCase &test = GetParam();
    makeFolder(project + QStringLiteral("/.tavolen"), test.folderOwner, test.folderMode);
    const QString file = project + QStringLiteral("/.tavolen/node-version");
    makeFile(file, test.fileOwner);

    const FolderDescriptor folder
        = FolderDescriptor::openAsUser(project, UserIdentity::of(userId), true);
    try {
        folder.remove(u".tavolen/node-version");
    } catch (const FileError &) {
        // What stays is checked below.
    }
    EXPECT_EQ(exists(file), !test.removed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    ActingAsUserNodeVersionTest,
    ::testing::Values(
        NodeVersionCase{"AnotherUsersInTheirStickyFolder", otherId, 01777, otherId, false},
        NodeVersionCase{"AnotherUsersInTheirFolder", otherId, 0755, userId, false},
        NodeVersionCase{"TheUsersOwnInAStickyFolder", otherId, 01777, userId, true},
        NodeVersionCase{"InTheUsersOwnFolder", userId, 0755, otherId, true}),
    testing::CaseName());

// What is read for the user through the user's folder: their own file, read as they could.
struct ReadCase
{
    std::string name;
    uid_t folderOwner; // of "home/folder"
    mode_t folderMode;
    uid_t fileOwner; // of "home/folder/file"
    bool read;
};

class ActingAsUserReadTest
    : public ActingAsUserTest
    , public ::testing::WithParamInterface<ReadCase>
{};

TEST_P(ActingAsUserReadTest, ReadsForTheUserOnlyTheirOwnFileAsTheyCould)
{
    const ReadCase &test = GetParam();
    makeFolder(home(QStringLiteral("folder")), test.folderOwner, test.folderMode);
    makeFile(home(QStringLiteral("folder/file")), test.fileOwner);

    const FolderDescriptor folder = usersHome().folder(u"folder");
    if (test.read) {
        EXPECT_EQ(folder.readFile(u"file", 64), QByteArray("bytes"));
    } else {
        EXPECT_THROW((void)folder.readFile(u"file", 64), FileError);
        EXPECT_THROW((void)folder.openToRead(u"file"), FileError);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    ActingAsUserReadTest,
    ::testing::Values(
        // A folder of root's moved into the user's tree passes none of root's files.
        ReadCase{"RootsFileThroughRootsFolder", 0, 0755, 0, false},
        ReadCase{"TheUsersFileThroughRootsFolder", 0, 0755, userId, true},
        ReadCase{"TheUsersFileInAFolderTheyCannotEnter", 0, 0700, userId, false},
        ReadCase{"TheUsersFileInTheirFolder", userId, 0755, userId, true}),
    testing::CaseName());

TEST_F(ActingAsUserTest, WhatTheUserMakesIsTheirsAndTheThreadIsItselfAgain)
{
    const FolderDescriptor folder = usersHome().makeFolders(u"a/b");
    folder.writeFile(u"file", "bytes");
    struct stat info
    {};
    ASSERT_EQ(::stat(encoded(home(QStringLiteral("a/b/file"))).constData(), &info), 0);
    EXPECT_EQ(info.st_uid, userId);
    EXPECT_EQ(ActingAsUser::currentUser(), std::nullopt);
    EXPECT_EQ(::syscall(SYS_setfsuid, -1), 0);
    // Root's own folder stays root's.
    const std::optional<FolderDescriptor> roots = usersHome().makeNewFolder(u"roots", 0700, false);
    ASSERT_TRUE(roots);
    EXPECT_EQ(roots->ownerId(), 0U);
    EXPECT_EQ(roots->rights(), nullptr);
}

// Who the user is comes from the user database alone: its primary group and the groups that
// list the user. A user without an account is no one root can act for.
TEST(UserIdentity, ComesFromTheUserDatabaseAlone)
{
    const std::optional<UserAccount> account = userAccount(userId);
    ASSERT_TRUE(account);
    const std::shared_ptr<const UserIdentity> identity = UserIdentity::of(userId);
    EXPECT_EQ(identity->user, userId);
    EXPECT_EQ(identity->group, account->group);
    EXPECT_NE(std::find(identity->groups.cbegin(), identity->groups.cend(), account->group),
              identity->groups.cend());

    ASSERT_FALSE(userAccount(otherId));
    try {
        (void)UserIdentity::of(otherId);
        ADD_FAILURE() << "a user without an account was given an identity";
    } catch (const UserRightsError &error) {
        EXPECT_EQ(error.description(),
                  QStringLiteral("The service cannot act with the user's rights: user 4243 has "
                                 "no account in the user database."));
    }
}

// An image root made takes its name in a folder of the user's only where the user could free
// the name: what stands there is removed with the user's rights first, and stays, with the make
// refused, where they may not remove it.
struct ImageNameCase
{
    std::string name;
    // Makes "home/images" and puts whatever stands at "home/images/rootfs.ext4".
    std::function<void(const QString &images)> plant;
    // The reason given, after the path; empty: the image takes the name.
    QString refusal;
};

class ActingAsUserImageNameTest
    : public ActingAsUserTest
    , public ::testing::WithParamInterface<ImageNameCase>
{};

TEST_P(ActingAsUserImageNameTest, AnImageTakesItsNameOnlyWhereTheUserCouldFreeIt)
{
    const ImageNameCase &c = GetParam();
    const QString images = home(QStringLiteral("images"));
    const QString name = images + QStringLiteral("/rootfs.ext4");
    ASSERT_NO_FATAL_FAILURE(c.plant(images));
    struct stat before
    {};
    const bool planted = ::lstat(encoded(name).constData(), &before) == 0;
    const FolderDescriptor folder = usersHome().folder(u"images");
    const FileDescriptor image = folder.makeUnnamedFile(0600);
    ASSERT_EQ(::write(image.get(), "new", 3), 3);
    QString refusal;
    try {
        folder.linkUnnamed(image.get(), u"rootfs.ext4");
    } catch (const FileError &error) {
        refusal = error.description();
    }
    struct stat after
    {};
    ASSERT_EQ(::lstat(encoded(name).constData(), &after), 0);
    if (c.refusal.isEmpty()) {
        EXPECT_EQ(refusal, QString());
        EXPECT_EQ(after.st_uid, 0U);
        EXPECT_EQ(after.st_mode & 07777, 0600U);
        EXPECT_EQ(readFile(name), QByteArray("new"));
    } else {
        EXPECT_EQ(refusal, name + QStringLiteral(": ") + c.refusal);
        ASSERT_TRUE(planted);
        EXPECT_EQ(after.st_ino, before.st_ino) << "what stood there stays";
    }
    // Nothing else is left beside it.
    EXPECT_EQ(QDir(images).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("rootfs.ext4")});
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    ActingAsUserImageNameTest,
    ::testing::Values(
        ImageNameCase{
            "NothingThere", [](const QString &images) { makeFolder(images, userId, 0755); }, {}},
        ImageNameCase{"TheUsersFile",
                      [](const QString &images) {
                          makeFolder(images, userId, 0755);
                          makeFile(images + QStringLiteral("/rootfs.ext4"), userId);
                      },
                      {}},
        ImageNameCase{"RootsFileInTheUsersFolder",
                      [](const QString &images) {
                          makeFolder(images, userId, 0755);
                          makeFile(images + QStringLiteral("/rootfs.ext4"), 0, 0644);
                      },
                      {}},
        // A team folder the user may write, moved into their tree: another's file there is not
        // theirs to remove, nor root's to replace.
        ImageNameCase{"AnotherUsersFileInAStickyTeamFolder",
                      [](const QString &images) {
                          makeFolder(images, 0, 01777);
                          makeFile(images + QStringLiteral("/rootfs.ext4"), otherId);
                      },
                      QStringLiteral("User 65534 may not remove what stands in the file's "
                                     "place; it is left as it is.")},
        ImageNameCase{"AFolder",
                      [](const QString &images) {
                          makeFolder(images, userId, 0755);
                          makeFolder(images + QStringLiteral("/rootfs.ext4"), userId, 0755);
                      },
                      QStringLiteral("A folder stands in the file's place.")}),
    testing::CaseName());

} // namespace rights

} // namespace

} // namespace tavolen::core
