/*
 * Derives every runtime path by joining a fixed relative name onto root through below(); nothing
 * is created, checked or normalised beyond what QDir::filePath does.
 */
#include "core/TavolenRuntimePaths.h"

#include <QDir>
#include <QStandardPaths>

namespace tavolen::core {

TavolenRuntimePaths TavolenRuntimePaths::applicationDefault()
{
    return applicationDefault(
        QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation));
}

TavolenRuntimePaths TavolenRuntimePaths::applicationDefault(const QStringList &dataFolders)
{
    // For example ["/home/u/.local/share", "/usr/share"] gives
    // "/home/u/.local/share/Tavolen/Runtime"; an empty list uses QDir::tempPath(), such as
    // "/tmp/Tavolen/Runtime".
    const QString base = dataFolders.isEmpty() ? QDir::tempPath() : dataFolders.constFirst();
    return TavolenRuntimePaths{QDir(base).filePath(QStringLiteral("Tavolen/Runtime"))};
}

QString TavolenRuntimePaths::below(QStringView name) const
{
    // QDir::filePath returns an absolute name as it is, so every name passed here is relative to
    // keep the result under root.
    return QDir(root).filePath(name.toString());
}

QStringList TavolenRuntimePaths::managedDirectories() const
{
    // Root comes first and every other entry is its direct child, so each folder's parent already
    // exists when they are created in this order.
    return {
        root,
        contentDirectory(),
        imagesDirectory(),
        templatesDirectory(),
        environmentsDirectory(),
        containersDirectory(),
        volumesDirectory(),
        kernelsDirectory(),
        initfsDirectory(),
        logsDirectory(),
    };
}

QString TavolenRuntimePaths::contentDirectory() const
{
    return below(u"content");
}

QString TavolenRuntimePaths::imagesDirectory() const
{
    return below(u"images");
}

QString TavolenRuntimePaths::templatesDirectory() const
{
    return below(u"templates");
}

QString TavolenRuntimePaths::environmentsDirectory() const
{
    return below(u"environments");
}

QString TavolenRuntimePaths::containersDirectory() const
{
    return below(u"containers");
}

QString TavolenRuntimePaths::volumesDirectory() const
{
    return below(u"volumes");
}

QString TavolenRuntimePaths::kernelsDirectory() const
{
    return below(u"kernels");
}

QString TavolenRuntimePaths::initfsDirectory() const
{
    return below(u"initfs");
}

QString TavolenRuntimePaths::logsDirectory() const
{
    return below(u"logs");
}

QString TavolenRuntimePaths::manifestFile() const
{
    return below(u"runtime.json");
}

QString TavolenRuntimePaths::initFileSystemFile() const
{
    return below(u"initfs/initfs.ext4");
}

QString TavolenRuntimePaths::initFileSystemMarkerFile() const
{
    return below(u"initfs/installed.json");
}

QString TavolenRuntimePaths::versionCatalogCacheFile() const
{
    return below(u"environment-version-catalog.json");
}

QString TavolenRuntimePaths::httpsDataDirectory() const
{
    // This folder lies inside volumesDirectory(), so it is under a managed folder without being
    // one itself.
    return below(u"volumes/https/caddy");
}

QString TavolenRuntimePaths::rootCertificateFile() const
{
    // Joined with "+" rather than filePath, giving for example
    // "<root>/volumes/https/caddy/caddy/pki/authorities/local/root.crt".
    return httpsDataDirectory() + QStringLiteral("/caddy/pki/authorities/local/root.crt");
}

} // namespace tavolen::core
