#include "core/StoredEnvironmentCatalog.h"

#include "core/Files.h"

#include <QDir>

namespace tavolen::core {

QList<StoredEnvironmentManifest> StoredEnvironmentCatalog::manifests() const
{
    // Without QDir::Hidden, names beginning with "." are left out; System keeps broken links and
    // other kinds, which simply fail to read below.
    const QDir folder(runtimePaths.environmentsDirectory());
    const QStringList entries
        = folder.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    QList<StoredEnvironmentManifest> manifests;
    for (const QString &entry : entries) {
        const QString path = folder.filePath(entry) + QStringLiteral("/environment.json");
        try {
            manifests.append(StoredEnvironmentManifest::fromDocument(readFile(path)));
        } catch (const Error &) {
            // An unreadable or undecodable manifest is left out.
        }
    }
    return manifests;
}

} // namespace tavolen::core
