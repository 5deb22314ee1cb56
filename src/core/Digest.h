#pragma once

#include "core/Error.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCryptographicHash>
#include <QHashFunctions>
#include <QString>

namespace tavolen::core {

// A text that is not a content digest of the form "sha256:" followed by 64 lower-case
// hexadecimal characters.
class InvalidDigestError : public Error
{
public:
    explicit InvalidDigestError(QString text);

    [[nodiscard]] const QString &text() const noexcept { return m_text; }

private:
    QString m_text;
};

// The content of a manifest, configuration or layer that does not hash to the digest (or does
// not have the size) that names it.
class DigestMismatchError : public Error
{
public:
    DigestMismatchError(const QString &subject, const QString &expected, const QString &actual);
};

// A content digest "sha256:<64 lower-case hex>", the only algorithm images use in practice.
// Parsing is strict: other algorithms, upper-case or short hexadecimal texts are refused.
class Digest
{
public:
    // Throws InvalidDigestError.
    [[nodiscard]] static Digest parse(const QString &text);
    [[nodiscard]] static bool isValid(const QString &text);

    [[nodiscard]] static Digest of(QByteArrayView bytes);
    // Hashes a file in pieces, never holding it whole; blocking. Throws FileError.
    [[nodiscard]] static Digest ofFile(const QString &path);

    [[nodiscard]] static QString algorithm() { return QStringLiteral("sha256"); }
    [[nodiscard]] const QString &hex() const noexcept { return m_hex; }
    [[nodiscard]] QString toString() const { return algorithm() + QLatin1Char(':') + m_hex; }

    friend bool operator==(const Digest &, const Digest &) = default;

private:
    friend class DigestHasher;
    explicit Digest(QString hex);

    QString m_hex;
};

inline size_t qHash(const Digest &digest, size_t seed = 0) noexcept
{
    return qHash(digest.hex(), seed);
}

// Hashes content handed over in pieces, as it arrives from the network or a file.
class DigestHasher
{
public:
    DigestHasher();

    void addData(QByteArrayView bytes);
    [[nodiscard]] Digest result() const;

private:
    QCryptographicHash m_hash;
};

} // namespace tavolen::core
