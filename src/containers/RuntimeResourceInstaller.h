#pragma once

#include "core/CommandRunning.h"
#include "core/Error.h"
#include "core/FolderDescriptor.h"

#include <QLatin1String>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace tavolen::containers {

// The runtime resources could not be installed.
class RuntimeInstallationError : public core::Error
{
public:
    using Error::Error;
};

// Lays out the runtime resources in a runtime directory: "kernels/runc", a link to the
// system's runc (it marks runc as installed: the service runs the runc it finds itself);
// "initfs/initfs.ext4", an ext4 image holding the static tini, with its marker
// "initfs/installed.json"; and the manifest "runtime.json" of the current runtime release,
// written last, which may also name the registry host that image references carry. Running it
// again changes only what differs, keeping a registry host set before unless another is given;
// every file is replaced atomically, and everything it creates belongs to the runtime
// directory's owner. The e2fsprogs run through the command runner it is given.
class RuntimeResourceInstaller
{
public:
    static constexpr QLatin1String kernelFileName{"runc"};

    struct Sources
    {
        QString runc;    // the runc program to link to
        QString tini;    // a statically linked tini
        QString mke2fs;  // the mke2fs program of e2fsprogs
        QString debugfs; // the debugfs program of e2fsprogs
    };

    // The programs of this system: runc and e2fsprogs found by core::findProgram, Debian's
    // /usr/bin/tini-static. A program that is not found is left empty.
    [[nodiscard]] static Sources systemSources();
    // $XDG_DATA_HOME/Tavolen/Runtime, or the temporary folder's Tavolen/Runtime without one.
    [[nodiscard]] static QString defaultRuntimeDirectory();

    // `registryHost`: the registry that image references name, e.g. a mirror or "127.0.0.1:5000".
    RuntimeResourceInstaller(std::shared_ptr<core::CommandRunning> commandRunner,
                             const QString &runtimeDirectory,
                             Sources sources,
                             std::optional<QString> registryHost = std::nullopt);

    // Throws RuntimeInstallationError, core::InvalidRegistryHostError, UntrustedProgramError or
    // core::FileError.
    QCoro::Task<> install();

private:
    void linkKernel(const core::FolderDescriptor &runtime) const;
    QCoro::Task<> installInitFileSystem(core::FolderDescriptor runtime);
    static void writeManifest(const core::FolderDescriptor &runtime,
                              std::optional<QString> registryHost);

    std::shared_ptr<core::CommandRunning> m_commandRunner;
    QString m_runtimeDirectory;
    Sources m_sources;
    std::optional<QString> m_registryHost;
};

} // namespace tavolen::containers
