/*
 * Works out where the user's runtime service socket is, trying an environment override, the system
 * unit's socket, the XDG runtime folder and a folder under /tmp in that order. It also finds the
 * runtime paths that a system service uses for a given user, from that user's home folder.
 */
#include "protocol/RuntimeServiceAddress.h"

#include "core/Files.h"

#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace tavolen::protocol {

namespace {

// stat follows symbolic links, so a link to a socket counts too; a missing path or any stat
// failure gives false.
bool isSocket(const QString &path)
{
    struct stat status = {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 && S_ISSOCK(status.st_mode);
}

} // namespace

QString systemRuntimeServiceSocketPath(uint userID)
{
    return QStringLiteral("%1/%2.sock")
        .arg(QLatin1String(systemRuntimeServiceSocketFolder))
        .arg(userID);
}

QString runtimeServiceSocketPath()
{
    QString overridden = qEnvironmentVariable("TAVOLEN_RUNTIME_SOCKET");
    if (!overridden.isEmpty()) {
        return overridden;
    }
    const uint userID = ::getuid();
    QString system = systemRuntimeServiceSocketPath(userID);
    // Only an existing socket is chosen here; a leftover regular file or a missing path falls
    // through to the user's own folders.
    if (isSocket(system)) {
        return system;
    }
    const QString runtimeFolder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtimeFolder.isEmpty()) {
        return runtimeFolder + QStringLiteral("/tavolen-runtime.sock");
    }
    return QStringLiteral("/tmp/tavolen-runtime-%1/runtime.sock").arg(userID);
}

std::optional<core::TavolenRuntimePaths> servedUserRuntimePaths(uint userID)
{
    // An account without a home folder gives no paths rather than a guessed location.
    const std::optional<QString> home = core::homeFolderOf(uid_t(userID));
    if (!home) {
        return std::nullopt;
    }
    return core::TavolenRuntimePaths::applicationDefault(
        {QDir(*home).filePath(QStringLiteral(".local/share"))});
}

} // namespace tavolen::protocol
