/*
 * Turns reference texts into checked, normalised references: parse splits off the digest at the
 * first "@", then a tag after a ":" that follows the last "/", then demands that the first path
 * component look like a host; onRegistry assembles the text from given parts. Both end in make,
 * which validates and lower-cases the host, maps index.docker.io to the public registry, checks
 * each repository component, adds "library/" for one-component public repositories, bounds the
 * name length and defaults the tag to "latest". The host and port predicates also serve
 * checkedRegistryHost, isLoopback and sameImage.
 */
#include "core/ImageReference.h"

#include <QHostAddress>
#include <QRegularExpression>

#include <algorithm>

namespace tavolen::core {

InvalidImageReferenceError::InvalidImageReferenceError(QString reference, const QString &reason)
    : Error(QStringLiteral("The image reference \"%1\" is invalid: %2").arg(reference, reason))
    , m_reference(std::move(reference))
{}

InvalidRegistryHostError::InvalidRegistryHostError(const QString &host, Source source)
    : Error(QStringLiteral("The registry host \"%1\"%2 is not a host name or address with an "
                           "optional port.")
                .arg(host,
                     source == Source::RuntimeManifest
                         ? QStringLiteral(" of the Tavolen Runtime manifest")
                         : QString()))
{}

namespace {

// Bounds host, "/" and repository together, counted after make has added any "library/" prefix.
constexpr qsizetype maximumNameLength = 255;

// The patterns carry their own ^ and $ anchors; match() alone would accept a match anywhere in the
// text.
bool matchesWhole(const QRegularExpression &pattern, const QString &text)
{
    return pattern.match(text).hasMatch();
}

const QRegularExpression &domainNamePattern()
{
    static const QRegularExpression pattern(QStringLiteral(
        R"(^(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])(?:\.(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9]))*$)"));
    return pattern;
}

const QRegularExpression &pathComponentPattern()
{
    // Lower-case letter and digit runs joined by one "." or "_", exactly "__", or any number of
    // "-": "my--app" and "a__b" pass, "a..b", "a___b" and "" fail.
    static const QRegularExpression pattern(
        QStringLiteral(R"(^[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*$)"));
    return pattern;
}

bool isWordCharacter(QChar character)
{
    return (character >= u'a' && character <= u'z') || (character >= u'A' && character <= u'Z')
           || (character >= u'0' && character <= u'9') || character == u'_';
}

bool isTagCharacter(QChar character)
{
    return isWordCharacter(character) || character == u'.' || character == u'-';
}

bool isValidPort(const QString &text)
{
    bool ok = false;
    const int port = text.toInt(&ok);
    // Accepts 1 to 65535, so "0" is refused; the "+" test refuses "+80" even where toInt would
    // read it.
    return ok && port > 0 && port <= 65535 && !text.startsWith(QLatin1Char('+'));
}

// Splits "host[:port]" or "[v6]:port" into the host (brackets kept) and the port text.
std::pair<QString, QString> splitHostPort(const QString &registry)
{
    // A bracketed IPv6 host may hold colons, so only the text after "]" can be a port:
    // "[::1]:5000" gives "[::1]" and "5000"; an unclosed "[" gives the whole text as host and no
    // port.
    if (registry.startsWith(QLatin1Char('['))) {
        const qsizetype close = registry.indexOf(QLatin1Char(']'));
        if (close < 0) {
            return {registry, {}};
        }
        const QString rest = registry.mid(close + 1);
        // Text after "]" without a colon is still returned, as in "[::1]x" giving "x";
        // isValidRegistryHost refuses it by looking at the character after the host.
        return {registry.left(close + 1), rest.startsWith(QLatin1Char(':')) ? rest.mid(1) : rest};
    }
    // The first colon splits, so "a:b:c" yields port text "b:c", which isValidPort refuses.
    const qsizetype colon = registry.indexOf(QLatin1Char(':'));
    return colon < 0 ? std::pair{registry, QString()}
                     : std::pair{registry.left(colon), registry.mid(colon + 1)};
}

} // namespace

bool isLoopbackHost(const QString &host)
{
    QString bare = host;
    // Brackets are stripped only when both are present.
    if (bare.startsWith(QLatin1Char('[')) && bare.endsWith(QLatin1Char(']'))) {
        bare = bare.mid(1, bare.size() - 2);
    }
    if (bare.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) {
        return true;
    }
    const QHostAddress address(bare);
    // A text that does not parse as an address gives a null QHostAddress, so
    // "localhost.localdomain" is not loopback.
    return !address.isNull() && address.isLoopback();
}

bool ImageReference::isValidRegistryHost(const QString &host)
{
    const auto [name, port] = splitHostPort(host);
    // Any text left after the host part counts as a port, even an empty one: "host:" gives port ""
    // and is refused.
    const bool hasPort = host.size() > name.size();
    // For an unbracketed host the character after the name is the colon by construction; for
    // "[::1]5000" it is "5" and the host is refused.
    if (hasPort && (host.at(name.size()) != QLatin1Char(':') || !isValidPort(port))) {
        return false;
    }
    if (name.startsWith(QLatin1Char('['))) {
        // Strips the brackets assuming the closing one is last; an unclosed name is refused by the
        // endsWith test.
        const QHostAddress address(name.mid(1, name.size() - 2));
        return name.endsWith(QLatin1Char(']'))
               && address.protocol() == QAbstractSocket::IPv6Protocol;
    }
    return matchesWhole(domainNamePattern(), name);
}

ImageReference::ImageReference(QString registry,
                               QString repository,
                               std::optional<QString> tag,
                               std::optional<Digest> digest)
    : m_registry(std::move(registry))
    , m_repository(std::move(repository))
    , m_tag(std::move(tag))
    , m_digest(std::move(digest))
{}

namespace {

void checkTag(const QString &text, const QString &tag)
{
    if (!ImageReference::isValidTag(tag)) {
        throw InvalidImageReferenceError(
            text,
            QStringLiteral("the tag \"%1\" is not 1 to 128 letters, digits, \"_\", \".\" or \"-\" "
                           "starting with a letter, digit or \"_\".")
                .arg(tag));
    }
}

} // namespace

ImageReference ImageReference::make(const QString &text,
                                    QString host,
                                    QString repository,
                                    std::optional<QString> tag,
                                    std::optional<Digest> digest)
{
    const auto fail
        = [&text](const QString &reason) { return InvalidImageReferenceError(text, reason); };
    // Validated before lower-casing; the patterns accept either case.
    if (!isValidRegistryHost(host)) {
        throw fail(QStringLiteral("the registry host \"%1\" is not a host name or address with an "
                                  "optional port.")
                       .arg(host));
    }
    host = host.toLower();
    // Compared after lower-casing, so "Index.Docker.IO" maps to the public registry too.
    if (host == QLatin1String("index.docker.io")) {
        host = publicRegistry.toString();
    }
    // An empty component, from "a//b" or a trailing "/", fails the pattern, which needs at least
    // one character.
    const QStringList components = repository.split(QLatin1Char('/'));
    for (const QString &component : components) {
        if (!matchesWhole(pathComponentPattern(), component)) {
            throw fail(QStringLiteral("the repository \"%1\" is not made of lower-case letters and "
                                      "digits, separated by \".\", \"_\", \"__\", \"-\" or \"/\".")
                           .arg(repository));
        }
    }
    // "docker.io/php" becomes "docker.io/library/php"; other registries keep one-component
    // repositories as written.
    if (host == publicRegistry && components.size() == 1) {
        repository.prepend(QLatin1String("library/"));
    }
    // With host "docker.io" (9 characters) the repository may hold at most 245 characters,
    // "library/" included.
    if (host.size() + 1 + repository.size() > maximumNameLength) {
        throw fail(QStringLiteral("its name is longer than %1 characters.").arg(maximumNameLength));
    }
    // A tag is only supplied when there is no digest; given both, both are kept.
    if (!tag && !digest) {
        tag = QStringLiteral("latest");
    }
    return {std::move(host), std::move(repository), std::move(tag), std::move(digest)};
}

ImageReference ImageReference::parse(const QString &text)
{
    const auto fail
        = [&text](const QString &reason) { return InvalidImageReferenceError(text, reason); };
    if (text.isEmpty()) {
        throw fail(QStringLiteral("it is empty."));
    }
    QString name = text;
    std::optional<Digest> digest;
    // Everything after the first "@" is checked as a digest, so the tag search below sees only the
    // name part.
    if (const qsizetype at = name.indexOf(QLatin1Char('@')); at >= 0) {
        const QString digestText = name.mid(at + 1);
        if (!Digest::isValid(digestText)) {
            throw fail(QStringLiteral("the digest after \"@\" is not \"sha256:\" followed by 64 "
                                      "lower-case hexadecimal characters."));
        }
        digest = Digest::parse(digestText);
        name = name.left(at);
    }
    std::optional<QString> tag;
    if (const qsizetype colon = name.lastIndexOf(QLatin1Char(':'));
        colon > name.lastIndexOf(QLatin1Char('/'))) {
        tag = name.mid(colon + 1);
        name = name.left(colon);
        // Checked after splitting, so the error names the whole text given.
        checkTag(text, *tag);
    }
    // Without a slash the host is empty and the reference is refused below, as for "ubuntu".
    const qsizetype slash = name.indexOf(QLatin1Char('/'));
    const QString host = slash < 0 ? QString() : name.left(slash);
    // Decides only whether the first component is a host; make still validates it in full, so
    // "a..b/app" passes here and fails there.
    const bool looksLikeHost = host.contains(QLatin1Char('.')) || host.contains(QLatin1Char(':'))
                               || host == QLatin1String("localhost")
                               || host.startsWith(QLatin1Char('['));
    if (!looksLikeHost) {
        throw fail(QStringLiteral("it names no registry host; write it as host/repository:tag, "
                                  "for example docker.io/library/php:8.4-apache."));
    }
    // The repository is everything after the first slash, further slashes included.
    return make(text, host, name.mid(slash + 1), std::move(tag), std::move(digest));
}

ImageReference ImageReference::onRegistry(const QString &registryHost,
                                          const QString &repository,
                                          const QString &tag)
{
    // Built for error messages only; the parts go to make separately.
    const QString text = registryHost + QLatin1Char('/') + repository + QLatin1Char(':') + tag;
    // make checks no tag, so the tag is checked here.
    checkTag(text, tag);
    return make(text, registryHost, repository, tag, std::nullopt);
}

QString ImageReference::checkedRegistryHost(const QString &host,
                                            InvalidRegistryHostError::Source source)
{
    if (!isValidRegistryHost(host)) {
        throw InvalidRegistryHostError(host, source);
    }
    // Unlike make, does not map "index.docker.io" to the public registry.
    return host.toLower();
}

bool ImageReference::isValidTag(QStringView tag)
{
    constexpr qsizetype longest = 128;
    // The first character must be a word character, so ".1" or "-rc" is refused; a length of 129
    // is refused.
    return !tag.isEmpty() && tag.size() <= longest && isWordCharacter(tag.front())
           && holdsOnlyTagCharacters(tag);
}

bool ImageReference::holdsOnlyTagCharacters(QStringView text)
{
    return std::all_of(text.begin(), text.end(), isTagCharacter);
}

bool ImageReference::sameImage(const QString &a, const QString &b)
{
    // Equal texts match before parsing, so two identical texts that are no reference still match.
    if (a == b) {
        return true;
    }
    try {
        const ImageReference first = parse(a);
        const ImageReference second = parse(b);
        return first.m_repository == second.m_repository && first.m_tag == second.m_tag
               && first.m_digest == second.m_digest;
    } catch (const InvalidImageReferenceError &) {
        return false;
    }
}

QString ImageReference::manifestReference() const
{
    // With both a tag and a digest, the digest is what is asked for.
    return m_digest ? m_digest->toString() : m_tag.value_or(QString());
}

QString ImageReference::apiHost() const
{
    // Only the public registry is mapped; any other host, port included, is its own API host.
    return m_registry == publicRegistry ? QStringLiteral("registry-1.docker.io") : m_registry;
}

bool ImageReference::isLoopback() const
{
    return isLoopbackHost(splitHostPort(m_registry).first);
}

QString ImageReference::toString() const
{
    // Writes the normalised parts, so parse("Docker.io/php") gives "docker.io/library/php:latest";
    // with both a tag and a digest, both appear.
    QString text = m_registry + QLatin1Char('/') + m_repository;
    if (m_tag) {
        text += QLatin1Char(':') + *m_tag;
    }
    if (m_digest) {
        text += QLatin1Char('@') + m_digest->toString();
    }
    return text;
}

} // namespace tavolen::core
