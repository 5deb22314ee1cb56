/*
 * Checks where the Tavolen Runtime keeps its files and which release it pins. It covers the
 * default root, taken from a list of data folders or from XDG_DATA_HOME, and the fixed folders and
 * files below a given root. It also covers how CPU names map to the architecture names a registry
 * uses, and that the release catalog hands out one shared entry. The test that changes
 * XDG_DATA_HOME restores it before any expectation runs, so the temporary value cannot reach later
 * tests even when an expectation fails.
 */
#include "core/TavolenRuntimePaths.h"

#include "core/MachineArchitecture.h"
#include "core/TavolenRuntimeRelease.h"

#include "support/CaseName.h"
#include "support/PrintTo.h"
#include "support/TemporaryFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QSysInfo>

#include <gtest/gtest.h>

namespace tavolen::core {

namespace {

TEST(TavolenRuntimePaths, WithNoDataFolderFallsBackToTheTemporaryFolder)
{
    // An empty list of data folders yields the system temporary folder with "/Tavolen/Runtime"
    // appended. With several folders only the first one is used, so the second entry here never
    // appears in the result.
    EXPECT_EQ(TavolenRuntimePaths::applicationDefault(QStringList()).root,
              QDir::tempPath() + QStringLiteral("/Tavolen/Runtime"));
    EXPECT_EQ(TavolenRuntimePaths::applicationDefault(
                  {QStringLiteral("/home/ada/.local/share"), QStringLiteral("/usr/share")})
                  .root,
              QStringLiteral("/home/ada/.local/share/Tavolen/Runtime"));
}

TEST(TavolenRuntimePaths, DefaultFollowsXdgDataHomeAndCreatesNothing)
{
    const testing::TemporaryFolder folder;
    // Both the old value and whether it was set are kept, because an empty variable and an unset
    // one differ. The restore below reproduces whichever of the two held.
    const QByteArray previous = qgetenv("XDG_DATA_HOME");
    const bool hadPrevious = qEnvironmentVariableIsSet("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(folder.path()));
    const TavolenRuntimePaths paths = TavolenRuntimePaths::applicationDefault();
    if (hadPrevious) {
        qputenv("XDG_DATA_HOME", previous);
    } else {
        qunsetenv("XDG_DATA_HOME");
    }
    EXPECT_EQ(paths.root, folder.filePath(QStringLiteral("Tavolen/Runtime")));
    // Working out the default must not touch the disk, so not even the "Tavolen" parent may exist
    // afterwards.
    EXPECT_FALSE(QFileInfo::exists(folder.filePath(QStringLiteral("Tavolen"))));
}

TEST(TavolenRuntimePaths, ManagesTenFoldersRootFirst)
{
    const TavolenRuntimePaths paths{QStringLiteral("/data/Tavolen/Runtime")};
    QStringList expected{paths.root};
    // The expected list is the root followed by these nine subfolders, which gives ten entries.
    // managedDirectories() must return them in exactly this order, with the root first.
    for (const char *name : {"content",
                             "images",
                             "templates",
                             "environments",
                             "containers",
                             "volumes",
                             "kernels",
                             "initfs",
                             "logs"}) {
        expected.append(paths.root + QLatin1Char('/') + QLatin1String(name));
    }
    EXPECT_EQ(paths.managedDirectories(), expected);
    // Every file path is a fixed suffix joined to the root, with no normalisation. For example,
    // the root "/data/Tavolen/Runtime" gives the manifest "/data/Tavolen/Runtime/runtime.json".
    EXPECT_EQ(paths.manifestFile(), QStringLiteral("/data/Tavolen/Runtime/runtime.json"));
    EXPECT_EQ(paths.initFileSystemMarkerFile(),
              QStringLiteral("/data/Tavolen/Runtime/initfs/installed.json"));
    EXPECT_EQ(paths.versionCatalogCacheFile(),
              QStringLiteral("/data/Tavolen/Runtime/environment-version-catalog.json"));
    EXPECT_EQ(paths.httpsDataDirectory(),
              QStringLiteral("/data/Tavolen/Runtime/volumes/https/caddy"));
    EXPECT_EQ(paths.rootCertificateFile(),
              QStringLiteral("/data/Tavolen/Runtime/volumes/https/caddy/caddy/pki/authorities/"
                             "local/root.crt"));
    // Two path sets built from different roots compare unequal.
    EXPECT_NE(paths, TavolenRuntimePaths{QStringLiteral("/data/Tavolen/Other")});
}

struct ArchitectureCase
{
    const char *name;
    QString cpu;
    QString registry;
};

class RegistryArchitecture : public ::testing::TestWithParam<ArchitectureCase>
{};

TEST_P(RegistryArchitecture, NamesTheMachineAsTheRegistryDoes)
{
    EXPECT_EQ(registryArchitecture(GetParam().cpu), GetParam().registry);
}

// x86_64 becomes amd64, aarch64 folds into arm64, and a name with no mapping, such as riscv64,
// passes through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    RegistryArchitecture,
    ::testing::Values(
        ArchitectureCase{"x86_64", QStringLiteral("x86_64"), QStringLiteral("amd64")},
        ArchitectureCase{"arm64", QStringLiteral("arm64"), QStringLiteral("arm64")},
        ArchitectureCase{"aarch64", QStringLiteral("aarch64"), QStringLiteral("arm64")},
        ArchitectureCase{"other", QStringLiteral("riscv64"), QStringLiteral("riscv64")}),
    testing::CaseName());

TEST(TavolenRuntimeReleaseCatalog, PinsTheReleaseForThisMachine)
{
    const TavolenRuntimeRelease &release = TavolenRuntimeReleaseCatalog::current();
    EXPECT_EQ(release.version, QStringLiteral("0.1.0"));
    EXPECT_EQ(release.containerizationVersion, QStringLiteral("0.26.4"));
    // Only the end of the URL path is checked. It is the kernel version folder and an archive name
    // suffixed with the running machine's registry architecture, so on x86_64 it ends in
    // "-amd64.tar.xz".
    EXPECT_TRUE(release.kernelArchiveURL.path().endsWith(
        QStringLiteral("/3.17.0/kata-static-3.17.0-%1.tar.xz")
            .arg(registryArchitecture(QSysInfo::currentCpuArchitecture()))));
    // Comparing addresses shows that current() returns the same object on every call rather than a
    // fresh copy.
    EXPECT_EQ(&release, &TavolenRuntimeReleaseCatalog::current());
}

} // namespace

} // namespace tavolen::core
