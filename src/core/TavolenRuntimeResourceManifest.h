#pragma once

#include "core/ImageReference.h"
#include "core/JsonCoding.h"

#include <QByteArrayView>
#include <QString>

#include <optional>

namespace tavolen::core {

// The contents of "runtime.json" in the runtime directory: what the installed runtime resources
// are and which files they occupy. Written by the installer; read whole, and either used whole or
// not at all.
struct TavolenRuntimeResourceManifest
{
    qint64 schemaVersion = 0;
    // The version a ready resource status carries.
    QString runtimeVersion;
    // Must equal the release's containerizationVersion to be compatible.
    QString containerizationVersion;
    // A plain file name inside the "kernels" folder; on Linux the OCI runtime program.
    QString kernelFileName;
    QString initImageReference;
    // The host that every image reference of the runtime carries (a mirror or a registry of the
    // user's own, "registry.example.org" or "127.0.0.1:5000"); absent means the public registry.
    // Not checked on reading, so a bad host fails what uses it, not the whole manifest.
    std::optional<QString> registryHost;

    friend bool operator==(const TavolenRuntimeResourceManifest &,
                           const TavolenRuntimeResourceManifest &)
        = default;

    // `registryHost` in lower case, or ImageReference::publicRegistry when absent. Throws
    // InvalidRegistryHostError for a host that is not host[:port].
    [[nodiscard]] QString registryHostOrDefault() const;

    // Members in declaration order; "registryHost" only when set.
    [[nodiscard]] JsonValue toJson() const;
    // All five members are required with their JSON types; others are ignored. A kernelFileName
    // that is not a single file name (empty, ".", "..", or holding "/" or NUL) is refused, so the
    // manifest can never point outside the "kernels" folder.
    [[nodiscard]] static TavolenRuntimeResourceManifest fromJson(const JsonDecoder &decoder);
    // Parses and decodes a whole file; throws JsonSyntaxError or JsonDecodeError.
    [[nodiscard]] static TavolenRuntimeResourceManifest fromDocument(QByteArrayView document);
};

} // namespace tavolen::core
