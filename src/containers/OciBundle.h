#pragma once

#include "containers/CgroupSupport.h"
#include "containers/ContainerConfiguration.h"
#include "core/Error.h"

#include <QJsonObject>
#include <QLatin1String>
#include <QString>

namespace tavolen::containers {

// A container configuration that cannot be turned into a runnable bundle.
class OciBundleError : public core::Error
{
public:
    using Error::Error;
};

// The OCI runtime bundle of one container, as runc 1.1 runs it: config.json and the files the
// container sees as /etc/hostname, /etc/hosts and /etc/resolv.conf, written into the container
// directory. The container's first process is tini from the init file system, bind-mounted
// read-only at /.tavolen/init, running the configured process.
class OciBundle
{
public:
    static constexpr QLatin1String initDirectoryInContainer{"/.tavolen/init"};
    static constexpr QLatin1String tiniPathInContainer{"/.tavolen/init/tini"};
    static constexpr QLatin1String defaultPath{
        "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};

    // `initDirectory` is the host folder where the init file system is mounted (it holds tini).
    OciBundle(QString containerId,
              ContainerConfiguration configuration,
              QString initDirectory,
              CgroupSupport cgroups);

    // The content of config.json for a bundle in `directory`. Reads the user and group
    // databases of the root file system when the process runs as a named user.
    // Throws OciBundleError.
    [[nodiscard]] QJsonObject specification(const QString &directory) const;

    // Writes the bundle's files into `directory` (config.json last), each atomically and owned
    // like the directory; a file that holds its content already is left as it is. Throws
    // OciBundleError or core::FileError.
    void write(const QString &directory) const;

    // The file names the bundle writes beside config.json.
    static constexpr QLatin1String hostnameFileName{"hostname"};
    static constexpr QLatin1String hostsFileName{"hosts"};
    static constexpr QLatin1String resolvConfFileName{"resolv.conf"};

    [[nodiscard]] QByteArray hostsFile() const;

private:
    QString m_containerId;
    ContainerConfiguration m_configuration;
    QString m_initDirectory;
    CgroupSupport m_cgroups;
};

} // namespace tavolen::containers
