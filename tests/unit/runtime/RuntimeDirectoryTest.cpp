/*
 * Checks that RuntimeDirectory, run as root for another user, refuses to make the runtime folders
 * through a link the user placed on the path, then makes them as that user once the link is gone.
 * Each case builds a home owned by userId and a target folder whose owner varies, links
 * home/.local to the target, expects open() to throw and leave target/share empty, and finally
 * removes the link and checks that the new .local belongs to the user.
 */
#include "runtime/RuntimeDirectory.h"

#include "core/Files.h"

#include "support/CaseName.h"
#include "support/PrintTo.h"
#include "support/TemporaryFolder.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace tavolen::runtime {

namespace {

constexpr uid_t userId = 65534; // nobody
constexpr uid_t otherId = 4243;

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

// A missing runtime directory below "home/.local/share", where ".local" is a link the user put
// to `target`, a folder of `targetOwner` holding "share".
struct LinkCase
{
    std::string name;
    uid_t targetOwner;
};

class RuntimeDirectoryLinkTest : public ::testing::TestWithParam<LinkCase>
{};

TEST_P(RuntimeDirectoryLinkTest, MakesNothingWhereALinkOnTheWayLeads)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "serving another user needs root";
    }
    const testing::TemporaryFolder workspace;
    // Gives every user search access to the workspace, so the home of userId below it stays
    // reachable.
    ASSERT_EQ(::chmod(encoded(workspace.path()).constData(), 0755), 0);
    const QString home = workspace.filePath(QStringLiteral("home"));
    const QString target = workspace.filePath(QStringLiteral("target"));
    for (const QString &folder : {home, target, target + QStringLiteral("/share")}) {
        ASSERT_TRUE(QDir().mkpath(folder));
    }
    ASSERT_EQ(::chown(encoded(home).constData(), userId, userId), 0);
    for (const QString &folder : {target, target + QStringLiteral("/share")}) {
        // Only the owner varies by case; the group stays root's.
        ASSERT_EQ(::chown(encoded(folder).constData(), GetParam().targetOwner, 0), 0);
    }
    ASSERT_EQ(::symlink(encoded(target).constData(),
                        encoded(home + QStringLiteral("/.local")).constData()),
              0);

    RuntimeDirectory directory(
        core::TavolenRuntimePaths{home + QStringLiteral("/.local/share/Tavolen/Runtime")}, userId);
    EXPECT_THROW((void)directory.open(), core::FileError);
    // Hidden entries count too, so not even a dot folder may appear in the link's target.
    EXPECT_EQ(QDir(target + QStringLiteral("/share"))
                  .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList());

    // Without the link, the same folders are made, as the user's.
    ASSERT_EQ(::unlink(encoded(home + QStringLiteral("/.local")).constData()), 0);
    EXPECT_EQ(directory.open().ownerId(), userId);
    struct stat made
    {};
    // lstat looks at .local itself, which the second open made as a real folder.
    ASSERT_EQ(::lstat(encoded(home + QStringLiteral("/.local")).constData(), &made), 0);
    EXPECT_EQ(made.st_uid, userId);
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         RuntimeDirectoryLinkTest,
                         ::testing::Values(LinkCase{"ToAnotherUsersFolder", otherId},
                                           LinkCase{"ToASystemFolder", 0}),
                         testing::CaseName());

} // namespace

} // namespace tavolen::runtime
