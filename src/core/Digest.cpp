/*
 * Builds and checks sha256 content digests. It parses "sha256:<hex>" text strictly, hashes bytes
 * in memory, whole files or streamed pieces, and defines the errors for malformed text and
 * mismatched content. Every Digest made here holds only lower-case hex without the prefix: either
 * text that passed isValid, or the toHex output of QCryptographicHash.
 */
#include "core/Digest.h"

#include "core/Files.h"

#include <QFile>

namespace tavolen::core {

// Keeps the refused text so a caller can read it back through text() as well as in the message.
InvalidDigestError::InvalidDigestError(QString text)
    : Error(
        QStringLiteral("\"%1\" is not a valid content digest; expected \"sha256:\" followed by 64 "
                       "lower-case hexadecimal characters.")
            .arg(text))
    , m_text(std::move(text))
{}

// The subject is put in as given: a subject "layer" yields "The layer failed verification:
// expected …, received …".
DigestMismatchError::DigestMismatchError(const QString &subject,
                                         const QString &expected,
                                         const QString &actual)
    : Error(QStringLiteral("The %1 failed verification: expected %2, received %3.")
                .arg(subject, expected, actual))
{}

namespace {

// A SHA-256 result is 32 bytes, written as two hex characters each.
constexpr qsizetype hexLength = 64;

bool isLowerHex(QChar c)
{
    // Upper-case A–F is refused, so each digest has one spelling, and operator== and qHash can
    // compare the hex text directly.
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
           || (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
}

} // namespace

Digest::Digest(QString hex)
    : m_hex(std::move(hex))
{}

bool Digest::isValid(const QString &text)
{
    const QString prefix = algorithm() + QLatin1Char(':');
    // With the prefix "sha256:" being 7 characters, the text must be exactly 71 characters long.
    if (!text.startsWith(prefix) || text.size() != prefix.size() + hexLength) {
        return false;
    }
    for (qsizetype i = prefix.size(); i < text.size(); ++i) {
        if (!isLowerHex(text.at(i))) {
            return false;
        }
    }
    return true;
}

Digest Digest::parse(const QString &text)
{
    if (!isValid(text)) {
        throw InvalidDigestError(text);
    }
    // Drops the prefix and its colon, keeping the 64 hex characters.
    return Digest(text.mid(algorithm().size() + 1));
}

Digest Digest::of(QByteArrayView bytes)
{
    DigestHasher hasher;
    hasher.addData(bytes);
    return hasher.result();
}

Digest Digest::ofFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw FileError(path, file.errorString());
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // A read failure during hashing is reported like a failed open, with the file's own error
    // text.
    if (!hash.addData(&file)) {
        throw FileError(path, file.errorString());
    }
    return Digest(QString::fromLatin1(hash.result().toHex()));
}

DigestHasher::DigestHasher()
    : m_hash(QCryptographicHash::Sha256)
{}

void DigestHasher::addData(QByteArrayView bytes)
{
    m_hash.addData(bytes);
}

Digest DigestHasher::result() const
{
    // QCryptographicHash::toHex yields lower-case digits, matching what parse accepts.
    return Digest(QString::fromLatin1(m_hash.result().toHex()));
}

} // namespace tavolen::core
