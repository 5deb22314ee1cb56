/*
 * Reads and writes JSON behind parseJson and writeJson. A recursive-descent Parser walks the UTF-8
 * bytes with a single position that every error reports through JsonSyntaxError; integers become
 * qint64, then quint64 if larger, else double. A Writer visits the value's variant: the StoredFile
 * style indents by two spaces, sorts object keys and writes dates as ISO 8601 text, while the
 * other style is compact, keeps member order and writes dates as seconds from the reference epoch.
 * JsonObject keeps members in insertion order, duplicates included, with lookups taking the last
 * one.
 */
#include "core/Json.h"

#include <QStringDecoder>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace tavolen::core {

namespace {

// Deeper documents are refused rather than risking the stack.
constexpr int maximumDepth = 256;

class Parser
{
public:
    explicit Parser(QByteArrayView text)
        : m_text(text)
    {}

    // Whitespace may surround the single value; any other byte after it is refused, so "1 2" fails
    // at offset 2.
    JsonValue document()
    {
        skipSpace();
        JsonValue value = parseValue(0);
        skipSpace();
        if (m_position != m_text.size()) {
            fail(QStringLiteral("Unexpected text after the document"));
        }
        return value;
    }

private:
    [[noreturn]] void fail(const QString &reason) const
    {
        throw JsonSyntaxError(reason, m_position);
    }

    [[nodiscard]] bool atEnd() const { return m_position >= m_text.size(); }
    // Gives '\0' past the end; parseValue tells that apart from a real NUL byte through atEnd.
    [[nodiscard]] char peek() const { return atEnd() ? '\0' : m_text[m_position]; }

    void skipSpace()
    {
        while (!atEnd()) {
            const char c = m_text[m_position];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
                return;
            }
            ++m_position;
        }
    }

    // Matches a prefix only: "trueish" passes here and fails afterwards as text after the value.
    void expectWord(QByteArrayView word)
    {
        if (m_text.sliced(m_position).startsWith(word)) {
            m_position += word.size();
            return;
        }
        fail(QStringLiteral("Invalid value"));
    }

    JsonValue parseValue(int depth)
    {
        // The root is depth 0 and each container adds one, so 257 nested arrays parse and 258
        // fail.
        if (depth > maximumDepth) {
            fail(QStringLiteral("The document is nested too deeply"));
        }
        switch (peek()) {
        case '{':
            return parseObject(depth);
        case '[':
            return parseArray(depth);
        case '"':
            return parseString();
        case 't':
            expectWord("true");
            return true;
        case 'f':
            expectWord("false");
            return false;
        case 'n':
            expectWord("null");
            return nullptr;
        // fail never returns, so neither branch falls through into the number case.
        case '\0':
            if (atEnd()) {
                fail(QStringLiteral("Unexpected end of the document"));
            }
            fail(QStringLiteral("Invalid value"));
        default:
            // Any other byte goes to parseNumber, which reports "Invalid value" when no number
            // starts here.
            return parseNumber();
        }
    }

    JsonValue parseObject(int depth)
    {
        // Steps over the "{" that parseValue saw.
        ++m_position;
        JsonObject object;
        skipSpace();
        if (peek() == '}') {
            ++m_position;
            return object;
        }
        while (true) {
            skipSpace();
            // A trailing comma, as in {"a":1,}, fails here.
            if (peek() != '"') {
                fail(QStringLiteral("Expected a member name"));
            }
            QString key = parseString();
            skipSpace();
            if (peek() != ':') {
                fail(QStringLiteral("Expected \":\" after a member name"));
            }
            ++m_position;
            skipSpace();
            // Duplicate keys are all kept; JsonObject::find returns the last.
            object.insert(std::move(key), parseValue(depth + 1));
            skipSpace();
            if (peek() == ',') {
                ++m_position;
                continue;
            }
            if (peek() == '}') {
                ++m_position;
                return object;
            }
            fail(QStringLiteral("Expected \",\" or \"}\" in an object"));
        }
    }

    JsonValue parseArray(int depth)
    {
        ++m_position;
        JsonArray array;
        skipSpace();
        if (peek() == ']') {
            ++m_position;
            return array;
        }
        while (true) {
            skipSpace();
            // In "[1,]" the "]" reaches parseNumber and fails as an invalid value.
            array.push_back(parseValue(depth + 1));
            skipSpace();
            if (peek() == ',') {
                ++m_position;
                continue;
            }
            if (peek() == ']') {
                ++m_position;
                return array;
            }
            fail(QStringLiteral("Expected \",\" or \"]\" in an array"));
        }
    }

    unsigned hexQuad()
    {
        if (m_text.size() - m_position < 4) {
            fail(QStringLiteral("Unexpected end of the document"));
        }
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_position++];
            // Shifting before each digit reads the four digits big-endian: "00e9" gives 0xe9.
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= unsigned(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= unsigned(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= unsigned(c - 'A' + 10);
            } else {
                fail(QStringLiteral("Invalid \\u escape"));
            }
        }
        return value;
    }

    QString parseString()
    {
        ++m_position; // opening quote
        QString result;
        // Unescaped bytes are gathered into runs and decoded at once before each escape and at the
        // closing quote; the stateless decoder flags a sequence cut off at the run's end, so a
        // multi-byte character broken by a backslash fails.
        qsizetype runStart = m_position;
        const auto flushRun = [&] {
            if (m_position > runStart) {
                QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
                result += decoder(m_text.sliced(runStart, m_position - runStart));
                if (decoder.hasError()) {
                    fail(QStringLiteral("Invalid UTF-8 in a string"));
                }
            }
        };
        while (true) {
            if (atEnd()) {
                fail(QStringLiteral("Unterminated string"));
            }
            const auto c = static_cast<unsigned char>(m_text[m_position]);
            if (c == '"') {
                flushRun();
                ++m_position;
                return result;
            }
            // Raw control bytes must be escaped; bytes from 0x80 up are left for the decoder to
            // check.
            if (c < 0x20) {
                fail(QStringLiteral("Control character in a string"));
            }
            if (c != '\\') {
                ++m_position;
                continue;
            }
            flushRun();
            ++m_position;
            if (atEnd()) {
                fail(QStringLiteral("Unterminated string"));
            }
            const char escape = m_text[m_position++];
            switch (escape) {
            case '"':
                result += QLatin1Char('"');
                break;
            case '\\':
                result += QLatin1Char('\\');
                break;
            case '/':
                result += QLatin1Char('/');
                break;
            case 'b':
                result += QLatin1Char('\b');
                break;
            case 'f':
                result += QLatin1Char('\f');
                break;
            case 'n':
                result += QLatin1Char('\n');
                break;
            case 'r':
                result += QLatin1Char('\r');
                break;
            case 't':
                result += QLatin1Char('\t');
                break;
            case 'u': {
                const unsigned unit = hexQuad();
                if (QChar::isHighSurrogate(unit)) {
                    if (!m_text.sliced(m_position).startsWith("\\u")) {
                        fail(QStringLiteral("Unpaired surrogate in a string"));
                    }
                    m_position += 2;
                    const unsigned low = hexQuad();
                    if (!QChar::isLowSurrogate(low)) {
                        fail(QStringLiteral("Unpaired surrogate in a string"));
                    }
                    result += QChar(char16_t(unit));
                    result += QChar(char16_t(low));
                } else if (QChar::isLowSurrogate(unit)) {
                    fail(QStringLiteral("Unpaired surrogate in a string"));
                } else {
                    result += QChar(char16_t(unit));
                }
                break;
            }
            default:
                fail(QStringLiteral("Invalid escape in a string"));
            }
            // The next run begins after the escape.
            runStart = m_position;
        }
    }

    // Follows the JSON number grammar: an optional "-", then "0" or digits, an optional fraction
    // and exponent. "+1", "-" and ".5" fail; "01" reads only "0" and leaves "1" for the caller to
    // refuse.
    JsonValue parseNumber()
    {
        const qsizetype start = m_position;
        const auto digits = [&] {
            const qsizetype from = m_position;
            while (!atEnd() && m_text[m_position] >= '0' && m_text[m_position] <= '9') {
                ++m_position;
            }
            return m_position - from;
        };
        if (peek() == '-') {
            ++m_position;
        }
        if (peek() == '0') {
            ++m_position;
        } else if (digits() == 0) {
            fail(QStringLiteral("Invalid value"));
        }
        bool integral = true;
        if (peek() == '.') {
            ++m_position;
            integral = false;
            if (digits() == 0) {
                fail(QStringLiteral("Invalid number"));
            }
        }
        if (peek() == 'e' || peek() == 'E') {
            ++m_position;
            integral = false;
            if (peek() == '+' || peek() == '-') {
                ++m_position;
            }
            if (digits() == 0) {
                fail(QStringLiteral("Invalid number"));
            }
        }
        const char *first = m_text.data() + start;
        const char *last = m_text.data() + m_position;
        // Integers that overflow qint64 try quint64, so 18446744073709551615 stays exact; one
        // more, or a too-negative value, becomes a double.
        if (integral) {
            qint64 signedValue = 0;
            if (std::from_chars(first, last, signedValue).ec == std::errc()) {
                return signedValue;
            }
            quint64 unsignedValue = 0;
            if (*first != '-' && std::from_chars(first, last, unsignedValue).ec == std::errc()) {
                return unsignedValue;
            }
        }
        double value = 0;
        const auto [end, error] = std::from_chars(first, last, value);
        // from_chars reports out of range for values like "1e400", which are refused rather than
        // written as infinity.
        if (error != std::errc() || end != last || !std::isfinite(value)) {
            fail(QStringLiteral("Number out of range"));
        }
        return value;
    }

    QByteArrayView m_text;
    qsizetype m_position = 0;
};

class Writer
{
public:
    explicit Writer(JsonStyle style)
        : m_style(style)
    {}

    QByteArray take() { return std::move(m_out); }

    void write(const JsonValue &value, int depth)
    {
        std::visit([&](const auto &item) { writeItem(item, depth); }, value.storage());
    }

private:
    // Only the StoredFile style indents and sorts keys.
    [[nodiscard]] bool pretty() const { return m_style == JsonStyle::StoredFile; }

    void newline(int depth)
    {
        if (pretty()) {
            m_out += '\n';
            // Two spaces per level of depth.
            m_out += QByteArray(qsizetype(depth) * 2, ' ');
        }
    }

    void writeItem(std::nullptr_t, int) { m_out += "null"; }
    void writeItem(bool value, int) { m_out += value ? "true" : "false"; }
    void writeItem(qint64 value, int) { m_out += QByteArray::number(value); }
    void writeItem(quint64 value, int) { m_out += QByteArray::number(value); }
    void writeItem(double value, int)
    {
        if (!std::isfinite(value)) {
            // JSON has no text for NaN or infinity.
            throw JsonEncodeError(
                QStringLiteral("The data cannot be written as JSON: %1 is not a finite number.")
                    .arg(value));
        }
        // to_chars with no format gives the shortest text that reads back the same value, which
        // fits in 32 bytes; 2.0 is written "2" and so reads back as an integer.
        std::array<char, 32> buffer{};
        const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
        m_out.append(buffer.data(), result.ptr - buffer.data());
    }
    void writeItem(const QString &value, int) { writeString(value); }
    void writeItem(const JsonDate &date, int depth)
    {
        if (m_style == JsonStyle::StoredFile) {
            writeString(iso8601Text(date.value));
        } else {
            // Seconds from the reference epoch, written as a double.
            writeItem(referenceSeconds(date.value), depth);
        }
    }

    void writeItem(const JsonArray &array, int depth)
    {
        m_out += '[';
        for (std::size_t i = 0; i < array.size(); ++i) {
            if (i > 0) {
                m_out += ',';
            }
            newline(depth + 1);
            write(array[i], depth + 1);
        }
        // An empty array stays "[]" on one line; otherwise the closing bracket goes on its own
        // line at the outer indentation.
        if (!array.empty()) {
            newline(depth);
        }
        m_out += ']';
    }

    void writeItem(const JsonObject &object, int depth)
    {
        // Sorts pointers so the object is left untouched; stable sorting keeps duplicate keys in
        // their order. QString's < compares UTF-16 code units.
        std::vector<const JsonMember *> members;
        members.reserve(object.members().size());
        for (const JsonMember &member : object.members()) {
            members.push_back(&member);
        }
        if (pretty()) {
            std::stable_sort(members.begin(), members.end(), [](const auto *a, const auto *b) {
                return a->key < b->key;
            });
        }
        m_out += '{';
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i > 0) {
                m_out += ',';
            }
            newline(depth + 1);
            writeString(members[i]->key);
            m_out += pretty() ? " : " : ":";
            write(members[i]->value, depth + 1);
        }
        if (!members.empty()) {
            newline(depth);
        }
        m_out += '}';
    }

    void writeString(const QString &text)
    {
        static constexpr char hex[] = "0123456789abcdef";
        m_out += '"';
        // Escapes the UTF-8 bytes one by one; bytes from 0x80 up fall to the default case and are
        // copied unchanged.
        const QByteArray utf8 = text.toUtf8();
        for (const char c : utf8) {
            switch (c) {
            case '"':
                m_out += "\\\"";
                break;
            case '\\':
                m_out += "\\\\";
                break;
            case '/':
                m_out += "\\/";
                break;
            case '\n':
                m_out += "\\n";
                break;
            case '\r':
                m_out += "\\r";
                break;
            case '\t':
                m_out += "\\t";
                break;
            case '\b':
                m_out += "\\b";
                break;
            case '\f':
                m_out += "\\f";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    m_out += "\\u00";
                    m_out += hex[(c >> 4) & 0xf];
                    m_out += hex[c & 0xf];
                } else {
                    m_out += c;
                }
            }
        }
        m_out += '"';
    }

    JsonStyle m_style;
    QByteArray m_out;
};

} // namespace

JsonObject::JsonObject() = default;
JsonObject::JsonObject(const JsonObject &other) = default;
JsonObject::JsonObject(JsonObject &&other) noexcept = default;
JsonObject &JsonObject::operator=(const JsonObject &other) = default;
JsonObject &JsonObject::operator=(JsonObject &&other) noexcept = default;
JsonObject::~JsonObject() = default;

const std::vector<JsonMember> &JsonObject::members() const
{
    return m_members;
}

bool JsonObject::isEmpty() const
{
    return m_members.empty();
}

void JsonObject::insert(QString key, JsonValue value)
{
    // Appends without looking for an existing key.
    m_members.push_back(JsonMember{std::move(key), std::move(value)});
}

const JsonValue *JsonObject::find(QStringView key) const
{
    // The last member of a key wins, as in most readers.
    const auto last = std::find_if(m_members.rbegin(),
                                   m_members.rend(),
                                   [&](const JsonMember &member) { return member.key == key; });
    return last == m_members.rend() ? nullptr : &last->value;
}

bool operator==(const JsonObject &a, const JsonObject &b)
{
    if (a.m_members.size() != b.m_members.size()) {
        return false;
    }
    // Order is ignored: each key of a must exist in b with an equal value, comparing only the last
    // member of each key on both sides.
    return std::all_of(a.m_members.begin(), a.m_members.end(), [&](const JsonMember &member) {
        const JsonValue *other = b.find(member.key);
        return other && *other == *a.find(member.key);
    });
}

JsonValue::JsonValue(quint64 value)
{
    // Values that fit the signed range are stored signed, so equal numbers compare equal.
    if (value <= quint64(std::numeric_limits<qint64>::max())) {
        // 5 given as quint64 is stored as qint64 5 and compares equal to a parsed 5.
        m_storage = qint64(value);
    } else {
        m_storage = value;
    }
}

QString JsonValue::kindName() const
{
    struct Namer
    {
        QString operator()(std::nullptr_t) const { return QStringLiteral("null"); }
        QString operator()(bool) const { return QStringLiteral("a boolean"); }
        QString operator()(qint64) const { return QStringLiteral("a number"); }
        QString operator()(quint64) const { return QStringLiteral("a number"); }
        QString operator()(double) const { return QStringLiteral("a number"); }
        QString operator()(const QString &) const { return QStringLiteral("a string"); }
        QString operator()(const JsonArray &) const { return QStringLiteral("an array"); }
        QString operator()(const JsonObject &) const { return QStringLiteral("an object"); }
        QString operator()(const JsonDate &) const { return QStringLiteral("a date"); }
    };
    return std::visit(Namer{}, m_storage);
}

// offset is the parser's byte position when it failed.
JsonSyntaxError::JsonSyntaxError(const QString &reason, qsizetype offset)
    : Error(QStringLiteral("The data is not valid JSON: %1 at byte %2.").arg(reason).arg(offset))
    , m_offset(offset)
{}

JsonValue parseJson(QByteArrayView document)
{
    return Parser(document).document();
}

QByteArray writeJson(const JsonValue &value, JsonStyle style)
{
    Writer writer(style);
    writer.write(value, 0);
    return writer.take();
}

QString iso8601Text(const QDateTime &date)
{
    // Whole seconds, the fraction dropped (floored, also before 1970).
    const qint64 msecs = date.toMSecsSinceEpoch();
    // Floors rather than truncating: -1500 ms gives -1 from the division, less 1 for the negative
    // remainder, so -2 seconds; 1999 ms gives 1.
    const qint64 seconds = msecs / 1000 - (msecs % 1000 < 0 ? 1 : 0);
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC)
        .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss'Z'"));
}

double referenceSeconds(const QDateTime &date)
{
    // Milliseconds are kept as the fraction: 1500 ms after the reference epoch gives 1.5.
    return double(date.toMSecsSinceEpoch() - referenceEpochMSecs) / 1000.0;
}

} // namespace tavolen::core
