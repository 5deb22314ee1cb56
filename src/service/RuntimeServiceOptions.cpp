/*
 * Parses the service's command line into RuntimeServiceOptions. From those options it derives the
 * socket path, the runtime paths, the group and the trusted file system, and each falls back to a
 * default for the served user when its option is absent.
 */
#include "service/RuntimeServiceOptions.h"

#include "core/ActingAsUser.h"
#include "protocol/RuntimeServiceAddress.h"

#include <unistd.h>

namespace tavolen::service {

namespace {

RuntimeServiceOptionsError usageError(const QString &problem)
{
    return RuntimeServiceOptionsError(
        problem
        + QStringLiteral(" Usage: tavolen-runtime-service [--user UID] [--socket PATH] "
                         "[--runtime-directory PATH] [--application-folder PATH] "
                         "[--trusted-file-system-anchor PATH]"));
}

} // namespace

RuntimeServiceOptions RuntimeServiceOptions::parse(const QStringList &arguments)
{
    RuntimeServiceOptions options;
    options.servedUserID = ::getuid();
    // Every option takes exactly one value, read from the next argument; a name left last in the
    // list, or an unknown name, throws. A repeated option keeps its last value. With no arguments,
    // only servedUserID is set, to the process's real user.
    for (qsizetype index = 0; index < arguments.size(); ++index) {
        const QString &name = arguments.at(index);
        if (index + 1 >= arguments.size()) {
            throw usageError(QStringLiteral("Unknown or incomplete option %1.").arg(name));
        }
        const QString &value = arguments.at(++index);
        if (name == u"--user") {
            bool valid = false;
            // A value that toUInt cannot read as an unsigned number, such as "abc", throws.
            const uint user = value.toUInt(&valid);
            if (!valid) {
                throw usageError(QStringLiteral("The user must be a numeric id: %1.").arg(value));
            }
            options.servedUserID = user;
        } else if (name == u"--socket") {
            options.socketPath = value;
        } else if (name == u"--runtime-directory") {
            options.runtimeDirectory = value;
        } else if (name == u"--application-folder") {
            options.applicationFolder = value;
        } else if (name == u"--trusted-file-system-anchor") {
            options.trustedFileSystemAnchor = value;
        } else {
            throw usageError(QStringLiteral("Unknown or incomplete option %1.").arg(name));
        }
    }
    return options;
}

QString RuntimeServiceOptions::listeningPath() const
{
    if (socketPath) {
        return *socketPath;
    }
    // Serving a user other than the process's real user uses that user's system socket path;
    // serving itself uses the usual address.
    if (servedUserID != ::getuid()) {
        return protocol::systemRuntimeServiceSocketPath(servedUserID);
    }
    return protocol::runtimeServiceSocketPath();
}

core::TavolenRuntimePaths RuntimeServiceOptions::runtimePaths() const
{
    if (runtimeDirectory) {
        // The given directory is used as is, with no check of the served user's account.
        return core::TavolenRuntimePaths{*runtimeDirectory};
    }
    // Never this process's own environment: under systemd it is not the user's session.
    std::optional<core::TavolenRuntimePaths> paths = protocol::servedUserRuntimePaths(servedUserID);
    if (!paths) {
        throw RuntimeServiceOptionsError(
            QStringLiteral("User %1 has no home folder for the runtime directory.")
                .arg(servedUserID));
    }
    return *std::move(paths);
}

gid_t RuntimeServiceOptions::servedGroupID() const
{
    // When serving its own real user, the process uses its real group without consulting the user
    // database.
    if (servedUserID == ::getuid()) {
        return ::getgid();
    }
    // The user database's primary group; a user without an account is served no folder.
    return core::UserIdentity::of(servedUserID)->group;
}

std::optional<core::TrustedFileSystem> RuntimeServiceOptions::trustedFileSystem() const
{
    if (!trustedFileSystemAnchor) {
        return std::nullopt;
    }
    // Without the option there is no trusted file system, and the choice is left to the library.
    return core::TrustedFileSystem::ofOwnFolder(*trustedFileSystemAnchor);
}

} // namespace tavolen::service
