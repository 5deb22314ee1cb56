#pragma once

#include "core/Environment.h"
#include "core/StoredEnvironmentPackage.h"
#include "runtime/TavolenDatabaseConfiguration.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace tavolen::runtime {

// The unit of the specifications' memory and file-system sizes.
inline constexpr quint64 gibibyte = quint64(1) << 30;

// Everything the engine needs to run one container: image, process, shared folder, resources,
// network and the key under which its root file system may be kept as a template. Two
// specifications are equal when all their fields are; the engine reuses a stopped container only
// for an equal specification.
struct TavolenContainerSpecification
{
    // Unique per container; names the container's folder.
    QString id;
    QString imageReference;
    // The process's command line; absent: the image's entry point and command run.
    std::optional<QStringList> arguments;
    // Variables set in addition to the image's own.
    QMap<QString, QString> environment;
    // A host folder mounted at `guestDirectory`; absent: nothing is shared.
    std::optional<QUrl> sharedDirectory;
    QString guestDirectory;
    qint64 cpus = 0;
    quint64 memoryInBytes = 0;
    quint64 rootFileSystemSizeInBytes = 0;
    bool networking = false;
    QString templateKey;
    // True: the first run installs software, so the template is taken after it.
    bool requiresPreparation = false;
    std::optional<core::EnvironmentDefinition> environmentDefinition;
    std::optional<core::StoredEnvironmentComponentRole> environmentComponentRole;

    friend bool operator==(const TavolenContainerSpecification &,
                           const TavolenContainerSpecification &)
        = default;

    // A copy whose environment is exactly the connection variables of `configuration`'s database
    // at `host`: DB_DATABASE, DB_DRIVER, DB_DISPLAY_NAME, DB_HOST, DB_PASSWORD, DB_PORT and
    // DB_USERNAME.
    [[nodiscard]] TavolenContainerSpecification
    withDatabaseHost(const QString &host, const TavolenDatabaseConfiguration &configuration) const;
};

} // namespace tavolen::runtime
