#pragma once

#include "containers/Digest.h"
#include "core/Error.h"

#include <QString>

#include <optional>

namespace tavolen::containers {

// An image reference text that cannot name an image.
class InvalidImageReferenceError : public core::Error
{
public:
    InvalidImageReferenceError(QString reference, const QString &reason);

    [[nodiscard]] const QString &reference() const noexcept { return m_reference; }

private:
    QString m_reference;
};

// A parsed image reference, "host[:port]/repository/path[:tag][@sha256:…]", following the
// Docker conventions:
// - The first component is the registry host when it holds a "." or a ":", is "localhost", or
//   is an IPv6 address in brackets. A reference without a host ("library/php:8.4",
//   "ubuntu") is refused: every reference the runtime builds carries the one configured registry
//   host (RegistrySettings), and guessing a registry for a host-less text could silently pull from
//   another one than the user configured.
// - "docker.io" (also written "index.docker.io") is the public registry, whose API host is
//   "registry-1.docker.io"; there a one-component repository means "library/<name>".
// - Without a tag and without a digest the tag is "latest". With both, the digest decides what is
//   pulled.
// Host names are kept in lower case; repository paths must already be lower case.
class ImageReference
{
public:
    // Throws InvalidImageReferenceError.
    [[nodiscard]] static ImageReference parse(const QString &text);

    // Whether `host` is a registry host as references write it: a host name, an IPv4 address or an
    // IPv6 address in brackets, with an optional port.
    [[nodiscard]] static bool isValidRegistryHost(const QString &host);

    // As written in the reference, e.g. "docker.io" or "127.0.0.1:5000".
    [[nodiscard]] const QString &registry() const noexcept { return m_registry; }
    // "library/php"
    [[nodiscard]] const QString &repository() const noexcept { return m_repository; }
    [[nodiscard]] const std::optional<QString> &tag() const noexcept { return m_tag; }
    [[nodiscard]] const std::optional<Digest> &digest() const noexcept { return m_digest; }

    // The tag or digest to ask the registry for: the digest when there is one.
    [[nodiscard]] QString manifestReference() const;
    // The host and port of the registry's API: "registry-1.docker.io" for "docker.io".
    [[nodiscard]] QString apiHost() const;
    // Registries on loopback (127.0.0.0/8, localhost, ::1) are spoken to in plain HTTP,
    // all others in HTTPS.
    [[nodiscard]] bool isLoopback() const;

    // The canonical text: "docker.io/library/php:8.4-apache".
    [[nodiscard]] QString toString() const;

    friend bool operator==(const ImageReference &, const ImageReference &) = default;

private:
    ImageReference(QString registry,
                   QString repository,
                   std::optional<QString> tag,
                   std::optional<Digest> digest);

    QString m_registry;
    QString m_repository;
    std::optional<QString> m_tag;
    std::optional<Digest> m_digest;
};

// Whether `host` (without port; IPv6 with or without brackets) is a loopback host.
[[nodiscard]] bool isLoopbackHost(const QString &host);

} // namespace tavolen::containers
