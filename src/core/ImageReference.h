#pragma once

#include "core/Digest.h"
#include "core/Error.h"

#include <QString>
#include <QStringView>

#include <optional>

namespace tavolen::core {

// An image reference text that cannot name an image.
class InvalidImageReferenceError : public Error
{
public:
    InvalidImageReferenceError(QString reference, const QString &reason);

    [[nodiscard]] const QString &reference() const noexcept { return m_reference; }

private:
    QString m_reference;
};

// A registry host text that is not a host name or address with an optional port.
class InvalidRegistryHostError : public Error
{
public:
    // Where the text was found: given as a setting, or read from the runtime manifest.
    enum class Source { Setting, RuntimeManifest };

    InvalidRegistryHostError(const QString &host, Source source);
};

// A parsed image reference, "host[:port]/repository/path[:tag][@sha256:…]", following the
// Docker conventions:
// - The first component is the registry host when it holds a "." or a ":", is "localhost", or
//   is an IPv6 address in brackets. A reference without a host ("library/php:8.4",
//   "ubuntu") is refused: every reference the runtime builds carries the one configured registry
//   host (the runtime manifest's), and guessing a registry for a host-less text could silently pull
//   from another one than the user configured.
// - "docker.io" (also written "index.docker.io") is the public registry, whose API host is
//   "registry-1.docker.io"; there a one-component repository means "library/<name>".
// - Without a tag and without a digest the tag is "latest". With both, the digest decides what is
//   pulled.
// Host names are kept in lower case; repository paths must already be lower case.
class ImageReference
{
public:
    // The public registry, and the registry host of the runtime unless its manifest names another.
    static constexpr QStringView publicRegistry = u"docker.io";

    // Throws InvalidImageReferenceError.
    [[nodiscard]] static ImageReference parse(const QString &text);
    // The reference "<registryHost>/<repository>:<tag>", the form of every image the runtime
    // names. The host is taken as given, never guessed from its looks. Throws
    // InvalidImageReferenceError.
    [[nodiscard]] static ImageReference
    onRegistry(const QString &registryHost, const QString &repository, const QString &tag);

    // Whether `host` is a registry host as references write it: a host name, an IPv4 address or an
    // IPv6 address in brackets, with an optional port.
    [[nodiscard]] static bool isValidRegistryHost(const QString &host);
    // `host` as references carry it (lower case). Throws InvalidRegistryHostError, naming `source`.
    [[nodiscard]] static QString checkedRegistryHost(const QString &host,
                                                     InvalidRegistryHostError::Source source);
    // Whether text can serve as a tag: a letter, digit or "_", then up to 127 more letters,
    // digits, "_", "." or "-".
    [[nodiscard]] static bool isValidTag(QStringView tag);
    // Whether every character of text may appear in a tag.
    [[nodiscard]] static bool holdsOnlyTagCharacters(QStringView text);

    // Whether two texts name the same image wherever it is pulled from (a mirror holds the same
    // repositories and tags): the same repository and tag or digest once parsed. A text that is
    // no reference names only itself.
    [[nodiscard]] static bool sameImage(const QString &a, const QString &b);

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
    // Checks and normalises the parts of `text`.
    [[nodiscard]] static ImageReference make(const QString &text,
                                             QString host,
                                             QString repository,
                                             std::optional<QString> tag,
                                             std::optional<Digest> digest);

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

} // namespace tavolen::core
