#pragma once

#include <QString>
#include <QStringList>

namespace tavolen::core {

// Where the runtime directory lies and which folders inside it the system manages. Both
// programs take it from `applicationDefault()`; it only computes paths and touches no file.
struct TavolenRuntimePaths
{
    // The runtime directory, as given.
    QString root;

    friend bool operator==(const TavolenRuntimePaths &, const TavolenRuntimePaths &) = default;

    // The user's data folder ($XDG_DATA_HOME, else ~/.local/share) followed by "Tavolen/Runtime";
    // computed on each call, creates nothing.
    [[nodiscard]] static TavolenRuntimePaths applicationDefault();
    // The same rule over the data folders a platform reports, first one winning; with none, the
    // temporary folder followed by "Tavolen/Runtime".
    [[nodiscard]] static TavolenRuntimePaths applicationDefault(const QStringList &dataFolders);

    // The ten managed folders, root first, in the order storage preparation creates them.
    [[nodiscard]] QStringList managedDirectories() const;

    [[nodiscard]] QString contentDirectory() const;      // image content store
    [[nodiscard]] QString imagesDirectory() const;       // image store and container directories
    [[nodiscard]] QString templatesDirectory() const;    // legacy root file-system templates
    [[nodiscard]] QString environmentsDirectory() const; // stored environment packages
    [[nodiscard]] QString containersDirectory() const;   // created empty; leftovers are counted
    [[nodiscard]] QString volumesDirectory() const;      // persistent container data
    [[nodiscard]] QString kernelsDirectory() const; // the file the manifest's kernelFileName names
    [[nodiscard]] QString initfsDirectory() const;  // initfs.ext4 and installed.json
    [[nodiscard]] QString logsDirectory() const;

    // "runtime.json" directly in the root.
    [[nodiscard]] QString manifestFile() const;
    // "initfs.ext4" and "installed.json" in the initfs folder.
    [[nodiscard]] QString initFileSystemFile() const;
    [[nodiscard]] QString initFileSystemMarkerFile() const;
    // "environment-version-catalog.json" directly in the root.
    [[nodiscard]] QString versionCatalogCacheFile() const;
    // "volumes/https/caddy": the one data folder of every project's HTTPS proxy.
    [[nodiscard]] QString httpsDataDirectory() const;
    // The proxy's local root certificate, "caddy/pki/authorities/local/root.crt" in that folder;
    // it exists once a proxy has run.
    [[nodiscard]] QString rootCertificateFile() const;

private:
    [[nodiscard]] QString below(QStringView name) const;
};

} // namespace tavolen::core
