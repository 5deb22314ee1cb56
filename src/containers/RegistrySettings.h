#pragma once

#include "containers/ImageReference.h"
#include "core/Error.h"

#include <QJsonObject>
#include <QString>

namespace tavolen::containers {

// A registry host setting that is not a host name or address with an optional port.
class InvalidRegistryHostError : public core::Error
{
public:
    explicit InvalidRegistryHostError(const QString &host);
};

// The registry that every image reference of the runtime names: one setting for all of them.
// The default is the public registry "docker.io". A user points the runtime at a mirror or a
// registry of their own through the optional member "registryHost" of the runtime directory's
// runtime.json, a text such as "registry.example.org" or "127.0.0.1:5000"; registries on
// loopback are spoken to in plain HTTP, all others in HTTPS.
struct RegistrySettings
{
    static constexpr const char *defaultRegistryHost = "docker.io";
    static constexpr const char *jsonMember = "registryHost";

    QString registryHost = QString::fromLatin1(defaultRegistryHost);

    // Reads the member "registryHost" of a runtime.json object; absent or null gives the default.
    // Throws InvalidRegistryHostError for a member that is not a valid host text.
    [[nodiscard]] static RegistrySettings fromJson(const QJsonObject &runtimeManifest);

    // The reference "<registryHost>/<repositoryAndTag>", e.g. for "library/caddy:2-alpine".
    // Throws InvalidImageReferenceError.
    [[nodiscard]] ImageReference reference(const QString &repositoryAndTag) const;

    friend bool operator==(const RegistrySettings &, const RegistrySettings &) = default;
};

} // namespace tavolen::containers
