/*
 * Converts between parsed JSON value trees and typed data. A JsonDecoder holds a pointer to one
 * JsonValue, the document style and a coding path. Each accessor checks which alternative the
 * value holds and throws JsonDecodeError with the path rendered as " (at ...)". object() returns a
 * JsonObjectReader whose required/optional calls, like element() for arrays, build child decoders
 * with the key or "[i]" appended. The json* functions build JsonValue trees for writeJson.
 * Decoders and readers point into the parsed tree, so the tree must outlive every decoder and
 * reader made from it.
 */
#include "core/JsonCoding.h"

#include "core/UuidString.h"

#include <QRegularExpression>
#include <QStringDecoder>

#include <cmath>
#include <limits>

namespace tavolen::core {

namespace {

// Joins the steps with dots, except before index steps: ["items", "[2]", "state"] gives " (at
// items[2].state)". An empty path gives empty text, so the message ends at its own sentence.
QString where(const QStringList &path)
{
    if (path.isEmpty()) {
        return QString();
    }
    QString text;
    for (const QString &step : path) {
        if (!text.isEmpty() && !step.startsWith(QLatin1Char('['))) {
            text += QLatin1Char('.');
        }
        text += step;
    }
    return QStringLiteral(" (at %1)").arg(text);
}

// Accepts only whole seconds with "Z" or a ±HH:MM offset; fractions, a missing offset and any
// other layout fail. The result is moved to UTC, so "10:00:00+02:00" becomes 08:00:00 UTC.
std::optional<QDateTime> parseIso8601(const QString &text)
{
    // Anchored at the very end: "$" alone would also accept a trailing newline.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral(
        R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(Z|([+-])(\d{2}):(\d{2})))")));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const QDate date(
        match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    const QTime time(
        match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt());
    // The regex only checks digit counts; QDate and QTime reject month 13, hour 24, second 60 and
    // the like.
    if (!date.isValid() || !time.isValid()) {
        return std::nullopt;
    }
    QDateTime result(date, time, Qt::UTC);
    // Group 7 is either "Z" or the whole offset; group 8 holds the sign, and groups 9 and 10 hold
    // the offset's hours and minutes.
    if (match.captured(7) != QLatin1String("Z")) {
        const int hours = match.captured(9).toInt();
        const int minutes = match.captured(10).toInt();
        // Offset fields are only digit-checked by the regex, so "+99:00" is refused here.
        if (hours > 23 || minutes > 59) {
            return std::nullopt;
        }
        const int offset = (hours * 60 + minutes) * 60;
        // A "+" offset means local time is ahead of UTC, so it is subtracted to reach UTC.
        result = result.addSecs(match.captured(8) == QLatin1String("+") ? -offset : offset);
    }
    return result;
}

// Requires exactly 36 characters, with hyphens at 8, 13, 18 and 23 and a hex digit of either case
// everywhere else. Braces or missing hyphens fail.
bool isCanonicalUuidText(const QString &text)
{
    if (text.size() != 36) {
        return false;
    }
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A non-ASCII character is tested as 'x' so that isxdigit never sees a truncated Latin-1
        // code.
        const QChar c = text.at(i);
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != QLatin1Char('-')) {
                return false;
            }
        } else if (!isxdigit(c.unicode() < 128 ? c.toLatin1() : 'x')) {
            return false;
        }
    }
    return true;
}

} // namespace

JsonDecodeError::JsonDecodeError(Kind kind,
                                 QStringList codingPath,
                                 const QString &description,
                                 QString typeName)
    : Error(description)
    , m_kind(kind)
    , m_codingPath(std::move(codingPath))
    , m_typeName(std::move(typeName))
{}

JsonDecoder::JsonDecoder(const JsonValue &value, JsonStyle style, QStringList codingPath)
    : m_value(&value)
    , m_style(style)
    , m_codingPath(std::move(codingPath))
{}

// The error carries this decoder's path and an empty type name.
void JsonDecoder::fail(JsonDecodeError::Kind kind, const QString &description) const
{
    throw JsonDecodeError(kind, m_codingPath, description);
}

void JsonDecoder::typeMismatch(const QString &expected) const
{
    // Null where a value was expected is ValueNotFound rather than TypeMismatch, matching how
    // required() reports a null member.
    const auto kind
        = isNull() ? JsonDecodeError::Kind::ValueNotFound : JsonDecodeError::Kind::TypeMismatch;
    fail(kind,
         QStringLiteral("Expected %1 but found %2 instead.%3")
             .arg(expected, m_value->kindName(), where(m_codingPath)));
}

// Numbers and other kinds are never turned into text.
QString JsonDecoder::string() const
{
    if (const auto *text = m_value->get<QString>()) {
        return *text;
    }
    typeMismatch(QStringLiteral("a string"));
}

bool JsonDecoder::boolean() const
{
    if (const auto *flag = m_value->get<bool>()) {
        return *flag;
    }
    typeMismatch(QStringLiteral("a boolean"));
}

// Takes a qint64, or a double with no fraction in [-2^63, 2^63). For example, 3.0 gives 3, while
// 3.5 or 1e19 fail.
qint64 JsonDecoder::int64() const
{
    if (const auto *number = m_value->get<qint64>()) {
        return *number;
    }
    if (const auto *number = m_value->get<double>()) {
        // 2^63 as a double is already out of range.
        if (std::trunc(*number) == *number && *number >= -9223372036854775808.0
            && *number < 9223372036854775808.0) {
            return qint64(*number);
        }
    }
    // A number that has the wrong shape or size is DataCorrupted. Other kinds fall through to a
    // type mismatch.
    if (m_value->get<quint64>() || m_value->get<double>()) {
        fail(
            JsonDecodeError::Kind::DataCorrupted,
            QStringLiteral("The number does not fit a 64-bit integer.%1").arg(where(m_codingPath)));
    }
    typeMismatch(QStringLiteral("an integer"));
}

qint32 JsonDecoder::int32() const
{
    // Going through int64() keeps its errors. 2147483648 passes there and is then refused here,
    // with the number in the message.
    const qint64 number = int64();
    if (number < std::numeric_limits<qint32>::min()
        || number > std::numeric_limits<qint32>::max()) {
        fail(JsonDecodeError::Kind::DataCorrupted,
             QStringLiteral("The number %1 does not fit a 32-bit integer.%2")
                 .arg(number)
                 .arg(where(m_codingPath)));
    }
    return qint32(number);
}

quint64 JsonDecoder::uint64() const
{
    if (const auto *number = m_value->get<quint64>()) {
        return *number;
    }
    // A negative signed value such as -1 is refused by the DataCorrupted branch below, not by a
    // type mismatch.
    if (const auto *number = m_value->get<qint64>(); number && *number >= 0) {
        return quint64(*number);
    }
    if (const auto *number = m_value->get<double>(); number && std::trunc(*number) == *number
                                                     && *number >= 0
                                                     && *number < 18446744073709551616.0) {
        return quint64(*number);
    }
    if (m_value->get<qint64>() || m_value->get<double>()) {
        fail(JsonDecodeError::Kind::DataCorrupted,
             QStringLiteral("The number does not fit an unsigned 64-bit integer.%1")
                 .arg(where(m_codingPath)));
    }
    typeMismatch(QStringLiteral("an unsigned integer"));
}

double JsonDecoder::number() const
{
    // Integers past 2^53 may round when turned into a double.
    if (const auto *number = m_value->get<double>()) {
        return *number;
    }
    if (const auto *number = m_value->get<qint64>()) {
        return double(*number);
    }
    if (const auto *number = m_value->get<quint64>()) {
        return double(*number);
    }
    typeMismatch(QStringLiteral("a number"));
}

QDateTime JsonDecoder::date() const
{
    // A JsonDate value, as jsonDate builds it, is returned as is in either style.
    if (const auto *date = m_value->get<JsonDate>()) {
        return date->value;
    }
    if (m_style == JsonStyle::StoredFile) {
        // string() throws the type mismatch when a stored-file date is not text at all.
        const QString text = string();
        if (auto date = parseIso8601(text)) {
            return *date;
        }
        fail(JsonDecodeError::Kind::DataCorrupted,
             QStringLiteral("Expected date string to be ISO8601-formatted.%1")
                 .arg(where(m_codingPath)));
    }
    // In the other style a date is seconds since referenceEpochMSecs. For example, 1.5 becomes
    // round(1500) + 978307200000 ms.
    const double seconds = number();
    const double msecs = std::round(seconds * 1000.0) + double(referenceEpochMSecs);
    // QDateTime's own range is far wider than any real date; refuse the absurd.
    if (!std::isfinite(msecs) || std::fabs(msecs) > 1.0e17) {
        fail(JsonDecodeError::Kind::DataCorrupted,
             QStringLiteral("The date is out of range.%1").arg(where(m_codingPath)));
    }
    return QDateTime::fromMSecsSinceEpoch(qint64(msecs), Qt::UTC);
}

QUuid JsonDecoder::uuid() const
{
    const QString text = string();
    // QUuid::fromString also accepts braced forms, so the stricter canonical check runs first.
    if (!isCanonicalUuidText(text)) {
        fail(JsonDecodeError::Kind::DataCorrupted,
             QStringLiteral("Attempted to decode UUID from invalid UUID string.%1")
                 .arg(where(m_codingPath)));
    }
    return QUuid::fromString(text);
}

QByteArray JsonDecoder::base64() const
{
    const QString text = string();
    auto decoded
        = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // Only padded text in the standard alphabet passes. A length that is not a multiple of 4, or
    // any '-' or '_', fails even when decoding succeeded.
    if (!decoded || text.size() % 4 != 0 || text.contains(QLatin1Char('-'))
        || text.contains(QLatin1Char('_'))) {
        fail(JsonDecodeError::Kind::DataCorrupted,
             QStringLiteral("Encountered Data is not valid Base64.%1").arg(where(m_codingPath)));
    }
    return *decoded;
}

QUrl JsonDecoder::url() const
{
    const QString text = string();
    QUrl url = QUrl::fromEncoded(text.toUtf8(), QUrl::StrictMode);
    // Empty text is refused along with anything StrictMode parsing finds invalid.
    if (text.isEmpty() || !url.isValid()) {
        fail(JsonDecodeError::Kind::DataCorrupted,
             QStringLiteral("Invalid URL string.%1").arg(where(m_codingPath)));
    }
    return url;
}

QUrl JsonDecoder::localFileUrl() const
{
    // url() has already refused empty or invalid text before the file checks.
    const QUrl parsed = url();
    // The path's bytes are decoded here: QUrl turns a percent-encoded noncharacter (a folder
    // named with U+FFFF, say) into replacement characters, which would name another folder.
    const QByteArray bytes
        = QByteArray::fromPercentEncoding(parsed.path(QUrl::FullyEncoded).toLatin1());
    // Stateless decoding lets hasError() report any invalid UTF-8 in the percent-decoded path.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString path = utf8(bytes);
    // A path that begins with two slashes is a network share's to QUrl::fromLocalFile.
    if (parsed.scheme() != QLatin1String("file") || !parsed.authority().isEmpty()
        || parsed.hasQuery() || parsed.hasFragment() || utf8.hasError()
        || !path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1String("//"))
        || bytes.contains('\0')) {
        fail(JsonDecodeError::Kind::DataCorrupted,
             QStringLiteral("Expected the file URL of an absolute path.%1")
                 .arg(where(m_codingPath)));
    }
    return QUrl::fromLocalFile(path);
}

QStringList JsonDecoder::stringList() const
{
    // Each element must be a string. A failing element's path ends in its "[i]".
    return array(&JsonDecoder::string);
}

JsonObjectReader JsonDecoder::object() const
{
    if (const auto *object = m_value->get<JsonObject>()) {
        // The reader copies this decoder, so child paths and the style come from it.
        return JsonObjectReader(*object, *this);
    }
    typeMismatch(QStringLiteral("an object"));
}

const JsonArray &JsonDecoder::arrayItems() const
{
    if (const auto *items = m_value->get<JsonArray>()) {
        return *items;
    }
    typeMismatch(QStringLiteral("an array"));
}

JsonDecoder JsonDecoder::element(std::size_t index) const
{
    QStringList path = m_codingPath;
    path.append(QStringLiteral("[%1]").arg(index));
    // arrayItems() throws for a non-array. The index is not bounds-checked here; array() passes
    // only indexes below the size.
    return JsonDecoder(arrayItems()[index], m_style, std::move(path));
}

JsonObjectReader::JsonObjectReader(const JsonObject &object, const JsonDecoder &owner)
    : m_object(&object)
    , m_owner(owner)
{}

JsonDecoder JsonObjectReader::required(const QString &key) const
{
    // The thrown path includes the key, but the message's "at" text names only the parent. Key
    // "state" under ["[2]"] gives the path ["[2]", "state"] and the text "(at [2])".
    QStringList path = m_owner.codingPath();
    path.append(key);
    const JsonValue *member = m_object->find(key);
    if (!member) {
        throw JsonDecodeError(JsonDecodeError::Kind::KeyNotFound,
                              path,
                              QStringLiteral("No value associated with key \"%1\".%2")
                                  .arg(key, where(m_owner.codingPath())));
    }
    if (member->isNull()) {
        throw JsonDecodeError(JsonDecodeError::Kind::ValueNotFound,
                              path,
                              QStringLiteral("Expected a value for key \"%1\" but found null "
                                             "instead.%2")
                                  .arg(key, where(m_owner.codingPath())));
    }
    return JsonDecoder(*member, m_owner.style(), std::move(path));
}

std::optional<JsonDecoder> JsonObjectReader::optional(const QString &key) const
{
    const JsonValue *member = m_object->find(key);
    // A missing member and an explicit null are both treated as absent.
    if (!member || member->isNull()) {
        return std::nullopt;
    }
    QStringList path = m_owner.codingPath();
    path.append(key);
    return JsonDecoder(*member, m_owner.style(), std::move(path));
}

JsonValue jsonUuid(const QUuid &id)
{
    return uuidString(id);
}

JsonValue jsonBase64(const QByteArray &bytes)
{
    // Standard alphabet with padding, which is the form base64() accepts back.
    return QString::fromLatin1(bytes.toBase64());
}

JsonValue jsonLocalFileUrl(const QUrl &url)
{
    // For local files, the UTF-8 path is percent-encoded, leaving only unreserved characters, "/"
    // and the listed delimiters as they are. A space becomes %20, and '%' itself is escaped, so
    // localFileUrl decodes the same bytes back.
    if (!url.isLocalFile()) {
        return QString::fromUtf8(url.toEncoded());
    }
    // Encoded from the path: QUrl::toEncoded keeps only half of a supplementary noncharacter
    // (U+10FFFF becomes %ED%AF%BF).
    return QString::fromLatin1("file://"
                               + url.toLocalFile().toUtf8().toPercentEncoding("/!$&'()*+,;=:@"));
}

JsonValue jsonDate(const QDateTime &date)
{
    // Only the date is stored. writeJson picks the text or number form from the style.
    return JsonDate{date};
}

JsonValue jsonStrings(const QStringList &texts)
{
    // Each text becomes a string element, which stringList() reads back.
    return jsonArray(texts, [](const QString &text) { return JsonValue(text); });
}

} // namespace tavolen::core
