/*
 * Tests BuildTreeOrigin, which judges from an executable path and a build tree folder whether
 * isLocallySignedBuild holds. Each case lays out the same temporary folder: an executable in build
 * and in its sibling build-release, an installed one under usr/bin, and a link inside build
 * pointing at the installed one. The origin is then built from one executable and one tree.
 */
#include "platform/linux/BuildTreeOrigin.h"

#include "support/CaseName.h"
#include "support/TemporaryFolder.h"

#include <QFile>

#include <gtest/gtest.h>

#include <ostream>

namespace tavolen::platform {

namespace {

struct OriginCase
{
    const char *name;
    // Below a temporary folder; the build tree is "build" unless `tree` says otherwise.
    const char *executable;
    const char *tree;
    bool fromBuildTree;

    friend void PrintTo(const OriginCase &c, std::ostream *out) { *out << c.name; }
};

class BuildOrigin : public ::testing::TestWithParam<OriginCase>
{};

TEST_P(BuildOrigin, IsWhetherTheExecutableLiesInTheBuildTree)
{
    const OriginCase &c = GetParam();
    testing::TemporaryFolder folder;
    folder.write(QStringLiteral("build/bin/tavolen"), "ELF");
    folder.write(QStringLiteral("build-release/bin/tavolen"), "ELF");
    folder.write(QStringLiteral("usr/bin/real"), "ELF");
    QFile::link(folder.filePath(QStringLiteral("usr/bin/real")),
                folder.filePath(QStringLiteral("build/bin/link-out")));
    // An empty tree stays an empty QString instead of becoming the temporary folder's own path, so
    // NoTreeKnown really has no tree.
    const QString tree = QString::fromUtf8(c.tree);
    const BuildTreeOrigin origin(folder.filePath(QString::fromUtf8(c.executable)),
                                 tree.isEmpty() ? QString() : folder.filePath(tree));
    EXPECT_EQ(origin.isLocallySignedBuild(), c.fromBuildTree);
}

// Dot segments in the tree are resolved, and build-release does not count as inside build despite
// sharing its prefix. A link is judged by the file it points to, and an unknown tree or a missing
// executable gives false.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    BuildOrigin,
    ::testing::Values(
        OriginCase{"InTheTree", "build/bin/tavolen", "build", true},
        OriginCase{"TreeWithDotSegments", "build/bin/tavolen", "build/bin/..", true},
        OriginCase{"SiblingTreeWithTheSamePrefix", "build-release/bin/tavolen", "build", false},
        OriginCase{"Installed", "usr/bin/real", "build", false},
        OriginCase{"LinkInTheTreeToAnInstalledFile", "build/bin/link-out", "build", false},
        OriginCase{"NoTreeKnown", "build/bin/tavolen", "", false},
        OriginCase{"MissingExecutable", "build/bin/gone", "build", false}),
    testing::CaseName());

TEST(BuildOrigin, TheTestsRunFromTheirBuildTree)
{
    EXPECT_TRUE(BuildTreeOrigin::ofThisApplication().isLocallySignedBuild());
}

} // namespace

} // namespace tavolen::platform
