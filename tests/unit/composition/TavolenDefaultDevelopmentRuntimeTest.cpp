/*
 * Checks the default development runtime and its collaborators against a runtime folder that
 * doesn't exist. Building them creates nothing, and status reports not installed. With no
 * manifest, the PHP image reference points at the Docker Hub library image. After a manifest with
 * a registryHost is written atomically, freshly built collaborators prefix both the application
 * image and the database image with that host.
 */
#include "composition/TavolenDefaultDevelopmentRuntime.h"

#include "core/Files.h"
#include "core/TavolenRuntimeResourceManifest.h"

#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QFileInfo>

#include <gtest/gtest.h>

namespace tavolen::composition {

namespace {

// Builds a project with a fixed identifier, domain and folder; only the environment identifier
// varies.
core::Project shop(const QString &environmentID)
{
    core::Project project;
    project.id = QUuid::fromString(QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E"));
    project.localDomain = QStringLiteral("shop.test");
    project.directoryURL = QUrl::fromLocalFile(QStringLiteral("/srv/shop"));
    project.environmentID = environmentID;
    return project;
}

TEST(TavolenDefaultDevelopmentRuntimeTest, TouchesNothingAndTakesTheRegistryHostFromTheManifest)
{
    const testing::TemporaryFolder folder;
    const core::TavolenRuntimePaths paths{folder.filePath(QStringLiteral("Runtime"))};

    runtime::TavolenDevelopmentRuntime runtime = makeDefaultDevelopmentRuntime(paths);
    EXPECT_EQ(runtime.id(), core::DevelopmentRuntimeID::tavolenRuntime());
    // An automatic status inquiry on a missing runtime folder reports NotInstalled.
    EXPECT_EQ(testing::runSync(runtime.status(runtime::StatusInquiry::Automatic)).kind(),
              core::DevelopmentRuntimeStatus::Case::NotInstalled);
    // Neither building the runtime nor asking for its status may create the runtime root.
    EXPECT_FALSE(QFileInfo::exists(paths.root)) << "nothing is created";
    const core::Project project = shop(QStringLiteral("apache-php-8.4-mysql-8.4"));
    // With no manifest present, the specification uses the docker.io image for this environment.
    EXPECT_EQ(defaultDevelopmentRuntimeCollaborators(paths)
                  .specificationBuilder->specification(project)
                  .imageReference,
              QStringLiteral("docker.io/library/php:8.4-apache"));

    core::TavolenRuntimeResourceManifest manifest;
    manifest.schemaVersion = 1;
    manifest.runtimeVersion = QStringLiteral("0.1.0");
    manifest.containerizationVersion = QStringLiteral("0.26.4");
    manifest.kernelFileName = QStringLiteral("runc");
    manifest.initImageReference = QStringLiteral("tavolen/initfs:0.26.4");
    manifest.registryHost = QStringLiteral("127.0.0.1:5000");
    core::writeFileAtomically(paths.manifestFile(),
                              core::writeJson(manifest.toJson(), core::JsonStyle::StoredFile));
    // The collaborators are built again after the manifest exists, so they read its registry host.
    const runtime::TavolenDevelopmentRuntime::Collaborators parts
        = defaultDevelopmentRuntimeCollaborators(paths);
    EXPECT_EQ(parts.registryHost(), QStringLiteral("127.0.0.1:5000"));
    EXPECT_EQ(parts.specificationBuilder->specification(project).imageReference,
              QStringLiteral("127.0.0.1:5000/library/php:8.4-apache"));
    // The database image goes through the same registry host as the application image.
    EXPECT_EQ(runtime::TavolenDevelopmentRuntime(parts)
                  .databaseSpecification(QStringLiteral("database"), project)
                  .imageReference,
              QStringLiteral("127.0.0.1:5000/library/mysql:8.4"));
}

} // namespace

} // namespace tavolen::composition
