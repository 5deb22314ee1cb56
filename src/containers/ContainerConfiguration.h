#pragma once

#include "containers/SubordinateIds.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tavolen::containers {

// Container identifiers name folders and cgroups: letters, digits and "_.+-", starting with a
// letter or digit, at most 128 characters.
[[nodiscard]] inline bool isValidContainerIdentifier(const QString &id)
{
    constexpr qsizetype longest = 128;
    if (id.isEmpty() || id.size() > longest || !id.at(0).isLetterOrNumber()) {
        return false;
    }
    for (const QChar character : id) {
        const bool allowed = (character >= u'a' && character <= u'z')
                             || (character >= u'A' && character <= u'Z')
                             || (character >= u'0' && character <= u'9') || character == u'_'
                             || character == u'.' || character == u'+' || character == u'-';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

// A host folder or file made visible inside a container at another path.
struct BindMount
{
    QString source;      // absolute path on the host
    QString destination; // absolute path inside the container
    bool readOnly = false;

    friend bool operator==(const BindMount &, const BindMount &) = default;
};

// The first process of a container: what the image gives unless the container is configured
// otherwise. The container's init runs it.
struct ContainerProcess
{
    QStringList arguments;    // entry point followed by command
    QStringList environment;  // NAME=value entries
    QString workingDirectory; // absolute path inside the container; empty means "/"
    // The image's form: empty (root), "name", "uid", "name:group" or "uid:gid"; names are looked
    // up in the container's /etc/passwd and /etc/group.
    QString user;

    friend bool operator==(const ContainerProcess &, const ContainerProcess &) = default;
};

// Everything that decides how one container runs, apart from its identifier.
struct ContainerConfiguration
{
    QString hostname;
    ContainerProcess process;
    qint64 cpus = 0;           // processors the container may use; 0 or less: no limit
    quint64 memoryInBytes = 0; // 0: no limit
    QList<BindMount> mounts;   // the project folder, shared data folders
    // A network namespace to join (e.g. /run/netns/NAME); absent: a new one with only loopback.
    std::optional<QString> networkNamespacePath;
    QByteArray resolvConf; // content of the container's /etc/resolv.conf
    // The container's address, given to its host name in /etc/hosts.
    std::optional<QString> ipv4Address;
    QString rootFileSystemPath; // the mounted root file system on the host
    // The user namespace's ids; none: the container runs with the host's ids.
    std::optional<IdMapping> idMapping;

    friend bool operator==(const ContainerConfiguration &, const ContainerConfiguration &)
        = default;
};

} // namespace tavolen::containers
