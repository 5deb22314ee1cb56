/*
 * Checks that PathTokenProjectDirectoryBookmarkManager turns an existing local folder URL into
 * bookmark bytes and resolves those bytes back to the same URL. It also checks that the manager
 * throws ProjectDirectoryBookmarkError when the folder was later moved or replaced, when the URL
 * given is not an existing local folder, and when the bytes are not a token of its own form. Each
 * test builds its own manager, and the folder tests work inside a fresh TemporaryFolder.
 */
#include "core/PathTokenProjectDirectoryBookmarkManager.h"

#include "support/CaseName.h"
#include "support/PrintTo.h"
#include "support/TemporaryFolder.h"

#include <QDir>

#include <gtest/gtest.h>

namespace tavolen::core {

namespace {

TEST(PathTokenBookmarks, ResolveBackToTheSameFolderURL)
{
    testing::TemporaryFolder folder;
    const PathTokenProjectDirectoryBookmarkManager manager;
    // The second name has a space, a subfolder and non-Latin letters, so the token must carry the
    // path text unchanged.
    for (const QString &name : {QStringLiteral("shop"), QStringLiteral("My Sites/кафе")}) {
        ASSERT_TRUE(QDir().mkpath(folder.filePath(name)));
        // Both the bare path and the form with a trailing slash are tried; each must resolve to
        // exactly the URL it was made from, so the slash is kept rather than normalised away.
        for (const QUrl &url : {QUrl::fromLocalFile(folder.filePath(name)),
                                QUrl::fromLocalFile(folder.filePath(name) + u'/')}) {
            const QByteArray bookmark = manager.bookmarkData(url);
            // The second member of the resolved value must be false for a folder that is still in
            // place.
            EXPECT_EQ(manager.resolveBookmarkData(bookmark), (ResolvedProjectDirectory{url, false}))
                << url.toString().toStdString();
        }
    }
}

TEST(PathTokenBookmarks, FailOnceTheFolderIsGoneMovedOrReplaced)
{
    testing::TemporaryFolder folder;
    const PathTokenProjectDirectoryBookmarkManager manager;
    QDir().mkpath(folder.filePath(QStringLiteral("a")));
    QDir().mkpath(folder.filePath(QStringLiteral("b")));
    const QByteArray movedAway
        = manager.bookmarkData(QUrl::fromLocalFile(folder.filePath(QStringLiteral("a"))));
    const QByteArray replaced
        = manager.bookmarkData(QUrl::fromLocalFile(folder.filePath(QStringLiteral("b"))));

    // The bookmarks were made before these changes: "a" now exists only under a new name, and "b"
    // exists again but as a file, so resolving must check that a folder still sits at the stored
    // path.
    ASSERT_TRUE(QDir(folder.path()).rename(QStringLiteral("a"), QStringLiteral("a-moved")));
    ASSERT_TRUE(QDir(folder.filePath(QStringLiteral("b"))).removeRecursively());
    folder.write(QStringLiteral("b"), "now a file");

    EXPECT_THROW((void)manager.resolveBookmarkData(movedAway), ProjectDirectoryBookmarkError);
    EXPECT_THROW((void)manager.resolveBookmarkData(replaced), ProjectDirectoryBookmarkError);
}

TEST(PathTokenBookmarks, OnlyExistingLocalFoldersCanBeBookmarked)
{
    testing::TemporaryFolder folder;
    const PathTokenProjectDirectoryBookmarkManager manager;
    const QString file = folder.write(QStringLiteral("index.php"), "<?php");
    // Refused inputs are a path that was never created, a regular file, a web URL, a file URL
    // naming a host, and an empty URL.
    for (const QUrl &url : {QUrl::fromLocalFile(folder.filePath(QStringLiteral("missing"))),
                            QUrl::fromLocalFile(file),
                            QUrl(QStringLiteral("https://example.com/site/")),
                            QUrl(QStringLiteral("file://server/share/site")),
                            QUrl()}) {
        EXPECT_THROW((void)manager.bookmarkData(url), ProjectDirectoryBookmarkError)
            << url.toString().toStdString();
    }
}

struct ForeignBytes
{
    const char *name;
    QByteArray bytes;
};

class PathTokenBookmarksRefuse : public ::testing::TestWithParam<ForeignBytes>
{};

TEST_P(PathTokenBookmarksRefuse, BytesThatAreNoToken)
{
    const PathTokenProjectDirectoryBookmarkManager manager;
    try {
        (void)manager.resolveBookmarkData(GetParam().bytes);
        FAIL() << "resolved";
    } catch (const ProjectDirectoryBookmarkError &error) {
        // Every refused byte string must give this one description, whatever way it fails.
        EXPECT_EQ(error.description(), QStringLiteral("The stored folder bookmark is not valid."));
    }
}

// The cases cover bytes with no prefix, the prefix with an empty or relative path, a path with a
// NUL inside, and a number other than 1 after the prefix. The explicit lengths keep the zero bytes
// that a plain literal would cut off: 33 covers the whole embedded-NUL text.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    PathTokenBookmarksRefuse,
    ::testing::Values(ForeignBytes{"empty", QByteArray()},
                      ForeignBytes{"plainPath", "/tmp"},
                      ForeignBytes{"macBookmark", QByteArray("book\x00\x00\x00\x00mark", 12)},
                      ForeignBytes{"prefixOnly", "tavolen-folder-bookmark:1:"},
                      ForeignBytes{"relativePath", "tavolen-folder-bookmark:1:tmp"},
                      ForeignBytes{"embeddedNul",
                                   QByteArray("tavolen-folder-bookmark:1:/tmp\0/x", 33)},
                      ForeignBytes{"otherVersion", "tavolen-folder-bookmark:2:/tmp"}),
    testing::CaseName());

} // namespace

} // namespace tavolen::core
