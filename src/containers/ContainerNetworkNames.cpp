/*
 * Turns a container identifier into the names of its network pieces. of() first rejects any
 * identifier that fails the character rules, because the identifier is used unchanged as the
 * namespace name and inside a filesystem path. The host interface name is a fixed prefix followed
 * by a hash.
 */
#include "containers/ContainerNetworkNames.h"

#include "containers/NetworkError.h"

#include <QByteArray>

namespace tavolen::containers {

namespace {

constexpr qsizetype maximumIdentifierLength = 128;

bool isIdentifierCharacter(QChar character)
{
    // Only ASCII ranges pass. So a non-ASCII letter at the front can pass isLetterOrNumber() in
    // validateContainerId() and still fail here.
    const char16_t c = character.unicode();
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')
           || c == u'-' || c == u'_' || c == u'.';
}

// 64-bit FNV-1a: small, stable across machines and releases.
quint64 fnv1a(const QByteArray &bytes)
{
    quint64 hash = 0xcbf29ce484222325ULL;
    for (const char byte : bytes) {
        hash ^= static_cast<quint8>(byte);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

} // namespace

void ContainerNetworkNames::validateContainerId(const QString &containerId)
{
    // The empty test comes first so that front() is never called on an empty string. Requiring a
    // letter or digit first rejects "." and "..", which would otherwise turn namespacePath into
    // /run/netns itself or its parent.
    bool valid = !containerId.isEmpty() && containerId.size() <= maximumIdentifierLength
                 && containerId.front().isLetterOrNumber();
    for (const QChar character : containerId) {
        valid = valid && isIdentifierCharacter(character);
    }
    if (!valid) {
        throw NetworkError(NetworkError::Case::InvalidContainerIdentifier,
                           QStringLiteral("The container identifier \"%1\" cannot name a network "
                                          "namespace.")
                               .arg(containerId));
    }
}

ContainerNetworkNames ContainerNetworkNames::of(const QString &containerId)
{
    validateContainerId(containerId);
    // Masking keeps the low 48 bits, which is exactly 12 hex digits. Zero padding keeps smaller
    // values at that width: a masked hash of 0xabc gives "tvl000000000abc", which is 15
    // characters.
    const quint64 hash = fnv1a(containerId.toUtf8()) & 0xFFFFFFFFFFFFULL;
    ContainerNetworkNames names;
    names.namespaceName = containerId;
    names.namespacePath = QStringLiteral("/run/netns/") + containerId;
    names.hostInterface = QStringLiteral("tvl%1").arg(hash, 12, 16, QLatin1Char('0'));
    return names;
}

} // namespace tavolen::containers
