/*
 * Derives the application's own data folder from the user's writable generic data location.
 */
#include "core/ApplicationDataFolder.h"

#include <QDir>
#include <QStandardPaths>

namespace tavolen::core {

QString applicationSupportFolder()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    // No writable location found: the temporary folder is used instead.
    return folder.isEmpty() ? QDir::tempPath() : folder;
}

QString applicationDataFolder()
{
    return applicationSupportFolder() + QStringLiteral("/pellwick");
}

} // namespace tavolen::core
