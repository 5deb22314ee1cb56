/*
 * Builds the environments page's view of one environment. make() resolves the environment's
 * package folder, keeps a size entry for each manifest component whose file is a regular file
 * directly inside that folder, and records which roles the definition requires. isCreated()
 * compares the two, so an environment counts as created only when every required role has a kept
 * file.
 */
#include "app/RuntimeEnvironmentImage.h"

#include "runtime/TavolenDatabaseConfiguration.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <sys/stat.h>

namespace tavolen::app {

namespace {

using Role = core::StoredEnvironmentComponentRole;

std::optional<StoredEnvironmentDiskImage> diskImage(const QString &packageDirectory,
                                                    const core::StoredEnvironmentComponent &entry)
{
    // A manifest names a file of its own package, never a path.
    if (entry.fileName.isEmpty() || entry.fileName.contains(u'/') || entry.fileName == u"."
        || entry.fileName == u"..") {
        return std::nullopt;
    }
    const QString path = QDir(packageDirectory).filePath(entry.fileName);
    struct stat status = {};
    // lstat does not follow a link, so a link to an image elsewhere is dropped as if the file were
    // missing.
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    // The allocated size counts st_blocks as 512-byte units. A sparse image of 10 GiB with
    // 2,097,152 blocks reports 1 GiB allocated and 10 GiB capacity.
    return StoredEnvironmentDiskImage{
        entry.role,
        QUrl::fromLocalFile(path),
        qint64(status.st_blocks) * 512,
        qint64(status.st_size),
    };
}

} // namespace

bool RuntimeEnvironmentImage::isCreated() const
{
    // A role counts as present if any image has it, so duplicate roles do no harm; an empty set of
    // expected roles gives true.
    for (const Role role : expectedRoles) {
        const bool present = std::any_of(diskImages.cbegin(),
                                         diskImages.cend(),
                                         [role](const auto &image) { return image.role == role; });
        if (!present) {
            return false;
        }
    }
    return true;
}

RuntimeEnvironmentImage
RuntimeEnvironmentImage::make(const core::Environment &environment,
                              const core::EnvironmentDefinition &definition,
                              const std::optional<core::StoredEnvironmentManifest> &manifest,
                              const core::TavolenRuntimePaths &runtimePaths)
{
    RuntimeEnvironmentImage image;
    image.environment = environment;
    const core::StoredEnvironmentPackage package
        = core::StoredEnvironmentPackage::package(environment.id, runtimePaths);
    image.packageURL = package.directoryURL;
    // Without a manifest no images are found, while Application is still expected below, so
    // isCreated() gives false.
    if (manifest) {
        for (const core::StoredEnvironmentComponent &entry : manifest->components) {
            if (auto found = diskImage(package.directoryPath(), entry)) {
                image.diskImages.append(*found);
            }
        }
    }
    image.expectedRoles.insert(Role::Application);
    for (const core::EnvironmentComponentSelection &component : definition.components) {
        if (runtime::DatabaseComponentID::all().contains(component.componentID)) {
            image.expectedRoles.insert(Role::Database);
        }
        if (component.componentID == u"node") {
            image.expectedRoles.insert(Role::Node);
        }
    }
    return image;
}

} // namespace tavolen::app
