#pragma once

#include "core/Error.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QList>
#include <QString>

#include <variant>
#include <vector>

namespace tavolen::core {

class JsonValue;
struct JsonMember;

using JsonArray = std::vector<JsonValue>;

// A JSON object that keeps its members in insertion order; lookups take the last member of a key.
class JsonObject
{
public:
    // Out of line: JsonMember is complete only further down.
    JsonObject();
    JsonObject(const JsonObject &other);
    JsonObject(JsonObject &&other) noexcept;
    JsonObject &operator=(const JsonObject &other);
    JsonObject &operator=(JsonObject &&other) noexcept;
    ~JsonObject();

    void insert(QString key, JsonValue value);
    [[nodiscard]] const JsonValue *find(QStringView key) const;
    [[nodiscard]] const std::vector<JsonMember> &members() const;
    [[nodiscard]] bool isEmpty() const;

    // Member order carries no meaning.
    friend bool operator==(const JsonObject &a, const JsonObject &b);

private:
    std::vector<JsonMember> m_members;
};

// A date inside a document: the writer decides its form from the document's style.
struct JsonDate
{
    QDateTime value;
    friend bool operator==(const JsonDate &, const JsonDate &) = default;
};

// One JSON value. Integers keep their exact 64-bit value (signed, or unsigned past the signed
// range); other numbers are doubles.
class JsonValue
{
public:
    using Storage = std::variant<std::nullptr_t,
                                 bool,
                                 qint64,
                                 quint64,
                                 double,
                                 QString,
                                 JsonArray,
                                 JsonObject,
                                 JsonDate>;

    JsonValue()
        : m_storage(nullptr)
    {}
    JsonValue(std::nullptr_t)
        : m_storage(nullptr)
    {}
    JsonValue(bool value)
        : m_storage(value)
    {}
    JsonValue(int value)
        : m_storage(qint64(value))
    {}
    JsonValue(qint64 value)
        : m_storage(value)
    {}
    JsonValue(quint64 value);
    JsonValue(double value)
        : m_storage(value)
    {}
    JsonValue(QString value)
        : m_storage(std::move(value))
    {}
    JsonValue(JsonArray value)
        : m_storage(std::move(value))
    {}
    JsonValue(JsonObject value)
        : m_storage(std::move(value))
    {}
    JsonValue(JsonDate value)
        : m_storage(std::move(value))
    {}
    // A pointer would silently become a bool.
    JsonValue(const char *) = delete;

    [[nodiscard]] const Storage &storage() const { return m_storage; }
    template<typename T>
    [[nodiscard]] const T *get() const
    {
        return std::get_if<T>(&m_storage);
    }
    [[nodiscard]] bool isNull() const { return std::holds_alternative<std::nullptr_t>(m_storage); }

    // The JSON kind's name, for error messages: "null", "a boolean", "a number", ...
    [[nodiscard]] QString kindName() const;

    friend bool operator==(const JsonValue &, const JsonValue &) = default;

private:
    Storage m_storage;
};

struct JsonMember
{
    QString key;
    JsonValue value;
    friend bool operator==(const JsonMember &, const JsonMember &) = default;
};

// The two forms the system writes.
//  StoredFile: indented, object keys sorted at every depth, dates as ISO 8601 UTC whole seconds.
//  ServiceMessage: compact, members in insertion order, dates as seconds since 2001-01-01 UTC.
// Both escape "/" as "\/" and write non-ASCII text as UTF-8.
enum class JsonStyle { StoredFile, ServiceMessage };

// A document that is not JSON.
class JsonSyntaxError : public Error
{
public:
    JsonSyntaxError(const QString &reason, qsizetype offset);

    [[nodiscard]] qsizetype offset() const noexcept { return m_offset; }

private:
    qsizetype m_offset;
};

// A value that JSON cannot hold: a number that is infinite or not a number.
class JsonEncodeError : public Error
{
public:
    using Error::Error;
};

// Parses a whole document (RFC 8259, UTF-8). Throws JsonSyntaxError.
[[nodiscard]] JsonValue parseJson(QByteArrayView document);

// Throws JsonEncodeError for a number that is not finite.
[[nodiscard]] QByteArray writeJson(const JsonValue &value, JsonStyle style);

// Date texts and numbers of the two styles.
[[nodiscard]] QString iso8601Text(const QDateTime &date);
[[nodiscard]] double referenceSeconds(const QDateTime &date);
// Milliseconds from 1970-01-01 to 2001-01-01, the epoch of service-message dates.
inline constexpr qint64 referenceEpochMSecs = Q_INT64_C(978307200000);

} // namespace tavolen::core
