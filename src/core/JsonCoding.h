#pragma once

#include "core/Error.h"
#include "core/Json.h"

#include <QDateTime>
#include <QList>
#include <QStringList>
#include <QUrl>
#include <QUuid>

#include <functional>
#include <optional>
#include <type_traits>

namespace tavolen::core {

// A document that is JSON but not the record expected. `codingPath` names where, from the root
// ("[2]", "state"); the description is the reader's own text. `typeName` names the type being
// read where the reader knows it (empty otherwise).
class JsonDecodeError : public Error
{
public:
    enum class Kind { TypeMismatch, ValueNotFound, KeyNotFound, DataCorrupted };

    JsonDecodeError(Kind kind,
                    QStringList codingPath,
                    const QString &description,
                    QString typeName = QString());

    [[nodiscard]] Kind kind() const noexcept { return m_kind; }
    [[nodiscard]] const QStringList &codingPath() const noexcept { return m_codingPath; }
    [[nodiscard]] const QString &typeName() const noexcept { return m_typeName; }

private:
    Kind m_kind;
    QStringList m_codingPath;
    QString m_typeName;
};

class JsonObjectReader;

// Reads one value of a parsed document, remembering where it sits and how the document writes
// dates. Every accessor throws JsonDecodeError when the value is not of the asked kind.
class JsonDecoder
{
public:
    JsonDecoder(const JsonValue &value, JsonStyle style, QStringList codingPath = {});

    [[nodiscard]] const JsonValue &value() const { return *m_value; }
    [[nodiscard]] JsonStyle style() const { return m_style; }
    [[nodiscard]] const QStringList &codingPath() const { return m_codingPath; }
    [[nodiscard]] bool isNull() const { return m_value->isNull(); }

    [[nodiscard]] QString string() const;
    [[nodiscard]] bool boolean() const;
    [[nodiscard]] qint64 int64() const;
    [[nodiscard]] qint32 int32() const;
    [[nodiscard]] quint64 uint64() const;
    [[nodiscard]] double number() const;
    [[nodiscard]] QDateTime date() const;
    [[nodiscard]] QUuid uuid() const;
    [[nodiscard]] QByteArray base64() const;
    [[nodiscard]] QUrl url() const;
    // A `file:` URL of an absolute path on this computer, given as QUrl::fromLocalFile makes it.
    [[nodiscard]] QUrl localFileUrl() const;
    [[nodiscard]] QStringList stringList() const;
    [[nodiscard]] JsonObjectReader object() const;

    // Decodes each element with `decode(const JsonDecoder &)`.
    template<typename Decode>
    [[nodiscard]] auto array(Decode decode) const
    {
        using Element = std::invoke_result_t<Decode, const JsonDecoder &>;
        const JsonArray &items = arrayItems();
        QList<Element> result;
        result.reserve(qsizetype(items.size()));
        for (std::size_t i = 0; i < items.size(); ++i) {
            result.append(std::invoke(decode, element(i)));
        }
        return result;
    }

    // A string that must be one of a type's texts; `parse` gives nothing for any other text.
    template<typename Parse>
    [[nodiscard]] auto textValue(Parse parse, const QString &typeName) const
    {
        const QString text = string();
        auto parsed = std::invoke(parse, text);
        if (!parsed) {
            fail(JsonDecodeError::Kind::DataCorrupted,
                 QStringLiteral("Cannot initialize %1 from invalid String value %2")
                     .arg(typeName, text));
        }
        return *parsed;
    }

    [[noreturn]] void fail(JsonDecodeError::Kind kind, const QString &description) const;
    [[noreturn]] void typeMismatch(const QString &expected) const;

private:
    [[nodiscard]] const JsonArray &arrayItems() const;
    [[nodiscard]] JsonDecoder element(std::size_t index) const;

    const JsonValue *m_value;
    JsonStyle m_style;
    QStringList m_codingPath;
};

// The members of an object being read. Required members that are missing or null fail;
// optional ones that are missing or null are absent; members nobody asks for are ignored.
class JsonObjectReader
{
public:
    JsonObjectReader(const JsonObject &object, const JsonDecoder &owner);

    [[nodiscard]] JsonDecoder required(const QString &key) const;
    [[nodiscard]] std::optional<JsonDecoder> optional(const QString &key) const;
    [[nodiscard]] const JsonObject &object() const { return *m_object; }
    [[nodiscard]] const JsonDecoder &decoder() const { return m_owner; }

    template<typename Decode>
    [[nodiscard]] auto required(const QString &key, Decode decode) const
    {
        return std::invoke(decode, required(key));
    }

    template<typename Decode>
    [[nodiscard]] auto optional(const QString &key, Decode decode) const
        -> std::optional<std::invoke_result_t<Decode, const JsonDecoder &>>
    {
        if (const auto member = optional(key)) {
            return std::invoke(decode, *member);
        }
        return std::nullopt;
    }

private:
    const JsonObject *m_object;
    JsonDecoder m_owner;
};

// Builds an object member by member; optional values that are absent are left out.
class JsonObjectBuilder
{
public:
    JsonObjectBuilder &add(const QString &key, JsonValue value)
    {
        m_object.insert(key, std::move(value));
        return *this;
    }
    template<typename T, typename Encode>
    JsonObjectBuilder &addOptional(const QString &key, const std::optional<T> &value, Encode encode)
    {
        if (value) {
            m_object.insert(key, std::invoke(encode, *value));
        }
        return *this;
    }
    template<typename T>
    JsonObjectBuilder &addOptional(const QString &key, const std::optional<T> &value)
    {
        if (value) {
            m_object.insert(key, JsonValue(*value));
        }
        return *this;
    }
    [[nodiscard]] JsonValue build() { return std::move(m_object); }

private:
    JsonObject m_object;
};

// Encodes each element with `encode(const T &)`.
template<typename List, typename Encode>
[[nodiscard]] JsonValue jsonArray(const List &list, Encode encode)
{
    JsonArray array;
    array.reserve(std::size_t(list.size()));
    for (const auto &item : list) {
        array.push_back(std::invoke(encode, item));
    }
    return array;
}

[[nodiscard]] JsonValue jsonUuid(const QUuid &id); // upper-case, 36 characters
[[nodiscard]] JsonValue jsonBase64(const QByteArray &bytes);
// A local file's URL as JsonDecoder::localFileUrl reads it back; other URLs as their encoded text.
[[nodiscard]] JsonValue jsonLocalFileUrl(const QUrl &url);
[[nodiscard]] JsonValue jsonDate(const QDateTime &date);
[[nodiscard]] JsonValue jsonStrings(const QStringList &texts);

// Parses a document and decodes its root with `decode(const JsonDecoder &)`.
template<typename Decode>
[[nodiscard]] auto decodeJson(QByteArrayView document, JsonStyle style, Decode decode)
{
    const JsonValue root = parseJson(document);
    return std::invoke(decode, JsonDecoder(root, style));
}

} // namespace tavolen::core
