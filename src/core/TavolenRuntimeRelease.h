#pragma once

#include <QString>
#include <QUrl>

namespace tavolen::core {

// The runtime release this build of the programs is made for. Only `version` is read by the
// system; the other fields describe what an installer of the runtime resources would fetch.
struct TavolenRuntimeRelease
{
    QString version;
    // The manifest of installed resources must carry the same text.
    QString containerizationVersion;
    QString kernelArchiveVersion;
    QUrl kernelArchiveURL;
    QString kernelArchiveSHA256;
    QString kernelArchiveMemberPath;
    // The image from which the init file system is made.
    QString initImageReference;

    friend bool operator==(const TavolenRuntimeRelease &, const TavolenRuntimeRelease &) = default;
};

// Holds the pinned runtime release.
class TavolenRuntimeReleaseCatalog
{
public:
    TavolenRuntimeReleaseCatalog() = delete;

    // Built once, on first use. On Linux the manifest's kernel file names the OCI runtime program
    // and the init file system holds tini, both laid out by the project's installer: nothing
    // downloads the kernel archive, so its digest is not pinned (empty) and its address names
    // the archive for this machine's architecture.
    [[nodiscard]] static const TavolenRuntimeRelease &current();
};

} // namespace tavolen::core
