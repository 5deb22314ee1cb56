/*
 * Reads the registry host setting from a runtime.json object and builds image references against
 * it. An absent or null member gives the default host, any other non-text or invalid host throws,
 * and an accepted host is lowercased.
 */
#include "containers/RegistrySettings.h"

#include <QJsonValue>

namespace tavolen::containers {

InvalidRegistryHostError::InvalidRegistryHostError(const QString &host)
    : core::Error(QStringLiteral("The registry host \"%1\" is not a host name or address with an "
                                 "optional port.")
                      .arg(host))
{}

RegistrySettings RegistrySettings::fromJson(const QJsonObject &runtimeManifest)
{
    const QJsonValue value = runtimeManifest.value(QLatin1String(jsonMember));
    if (value.isUndefined() || value.isNull()) {
        return {};
    }
    if (!value.isString() || !ImageReference::isValidRegistryHost(value.toString())) {
        // A member that is not a string is shown as "(not a text)", since it has no text of its
        // own.
        throw InvalidRegistryHostError(value.isString() ? value.toString()
                                                        : QStringLiteral("(not a text)"));
    }
    // Lowercasing makes "Registry.Example.org" and "registry.example.org" compare as equal
    // settings.
    return {value.toString().toLower()};
}

ImageReference RegistrySettings::reference(const QString &repositoryAndTag) const
{
    // For example, the default host and "library/caddy:2-alpine" give
    // "docker.io/library/caddy:2-alpine"; an invalid joined text throws from parse.
    return ImageReference::parse(registryHost + QLatin1Char('/') + repositoryAndTag);
}

} // namespace tavolen::containers
