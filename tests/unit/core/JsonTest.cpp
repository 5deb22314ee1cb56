/*
 * Tests the JSON layer. parseJson must refuse malformed input with JsonSyntaxError and keep 64-bit
 * integers exact. writeJson has two styles: StoredFile is sorted, indented and escapes slashes,
 * while ServiceMessage is compact and keeps insertion order. JsonDecoder and JsonObjectReader read
 * values back in the same style, and their JsonDecodeError kinds tell a missing key, a null value,
 * a wrong type and unusable data apart.
 */
#include "core/Json.h"

#include "core/JsonCoding.h"
#include "core/UuidString.h"

#include "support/CaseName.h"
#include "support/PrintTo.h"

#include <gtest/gtest.h>

#include <limits>

namespace tavolen::core {

namespace {

struct SyntaxCase
{
    const char *name;
    QByteArray document;
};

class JsonSyntax : public ::testing::TestWithParam<SyntaxCase>
{};

TEST_P(JsonSyntax, IsRefusedWithAClearError)
{
    try {
        (void)parseJson(GetParam().document);
        FAIL() << "parsed";
    } catch (const JsonSyntaxError &error) {
        // Only the opening of the description is fixed, so each refusal may add its own detail
        // after it.
        EXPECT_TRUE(error.description().startsWith(QStringLiteral("The data is not valid JSON")));
    }
}

// hugeExponent is past the range of a double, and tooDeep nests 100000 arrays; both must end in
// the same syntax error as the plainly malformed texts rather than be read.
INSTANTIATE_TEST_SUITE_P(
    Malformed,
    JsonSyntax,
    ::testing::Values(SyntaxCase{"empty", ""},
                      SyntaxCase{"truncatedObject", R"({"id":"A")"},
                      SyntaxCase{"truncatedString", R"(["abc)"},
                      SyntaxCase{"truncatedEscape", R"(["\u00)"},
                      SyntaxCase{"trailingComma", "[1,]"},
                      SyntaxCase{"trailingText", "{} {}"},
                      SyntaxCase{"leadingZero", "01"},
                      SyntaxCase{"bareWord", "nul"},
                      SyntaxCase{"singleQuotes", "['a']"},
                      SyntaxCase{"controlCharacter", "[\"a\nb\"]"},
                      SyntaxCase{"loneSurrogate", R"(["\ud800"])"},
                      SyntaxCase{"invalidUtf8", "[\"\xff\xfe\"]"},
                      SyntaxCase{"hugeExponent", "1e999"},
                      SyntaxCase{"tooDeep", QByteArray(100000, '[') + QByteArray(100000, ']')}),
    testing::CaseName());

// Integers that fit are kept in an integer kind instead of a double. The largest signed and
// unsigned 64-bit values and the smallest signed one therefore read back unchanged.
TEST(Json, KeepsSixtyFourBitIntegersExact)
{
    const JsonValue value = parseJson("[9223372036854775807,-9223372036854775808,"
                                      "18446744073709551615,2147483648,1.5]");
    const auto &items = *value.get<JsonArray>();
    EXPECT_EQ(*items[0].get<qint64>(), std::numeric_limits<qint64>::max());
    EXPECT_EQ(*items[1].get<qint64>(), std::numeric_limits<qint64>::min());
    EXPECT_EQ(*items[2].get<quint64>(), std::numeric_limits<quint64>::max());
    // 2147483648 is one past the 32-bit maximum yet still decodes as int64.
    EXPECT_EQ(JsonDecoder(items[3], JsonStyle::StoredFile).int64(), 2147483648);
    // Writing the parsed array back reproduces the input text, so no value was rounded on the way
    // through.
    EXPECT_EQ(writeJson(value, JsonStyle::ServiceMessage),
              QByteArray("[9223372036854775807,-9223372036854775808,18446744073709551615,"
                         "2147483648,1.5]"));
}

TEST(Json, StoredFilesSortKeysAtEveryDepthAndEscapeSlashes)
{
    JsonObject inner;
    inner.insert(QStringLiteral("b"), 1);
    inner.insert(QStringLiteral("a"), QStringLiteral("file:///home/dev/"));
    JsonObject outer;
    outer.insert(QStringLiteral("zeta"), JsonArray{inner});
    outer.insert(QStringLiteral("alpha"), true);
    // StoredFile sorts keys at each depth, indents by two spaces, puts a space on each side of the
    // colon and escapes every slash.
    const QByteArray stored = writeJson(outer, JsonStyle::StoredFile);
    EXPECT_EQ(stored,
              QByteArray("{\n  \"alpha\" : true,\n  \"zeta\" : [\n    {\n"
                         "      \"a\" : \"file:\\/\\/\\/home\\/dev\\/\",\n"
                         "      \"b\" : 1\n    }\n  ]\n}"));
    // ServiceMessage keeps insertion order, zeta before alpha and b before a, with no white space.
    EXPECT_EQ(writeJson(outer, JsonStyle::ServiceMessage),
              QByteArray(R"({"zeta":[{"b":1,"a":"file:\/\/\/home\/dev\/"}],"alpha":true})"));
    // Both outputs parse to equal values, so key order, layout and slash escapes do not affect
    // equality.
    EXPECT_EQ(parseJson(stored), parseJson(writeJson(outer, JsonStyle::ServiceMessage)));
}

TEST(Json, StringsRoundTripEscapesAndUnicode)
{
    const QString text = QStringLiteral("quote \" backslash \\ tab \t nul-ish \x01 ü 😀");
    const QByteArray written = writeJson(JsonValue(text), JsonStyle::ServiceMessage);
    EXPECT_EQ(*parseJson(written).get<QString>(), text);
    // A surrogate pair written as two escapes joins into one character, and an escaped slash reads
    // as a plain slash.
    EXPECT_EQ(*parseJson(R"("\u00fc\ud83d\ude00\/")").get<QString>(), QStringLiteral("ü😀/"));
}

TEST(Json, DatesFollowTheDocumentStyle)
{
    const QDateTime date = QDateTime::fromMSecsSinceEpoch(Q_INT64_C(1772357400750), Qt::UTC);
    // StoredFile writes a date as whole-second UTC text, dropping the 750 milliseconds.
    EXPECT_EQ(writeJson(jsonDate(date), JsonStyle::StoredFile),
              QByteArray("\"2026-03-01T09:30:00Z\""));
    // ServiceMessage writes a date as a number of seconds that keeps the milliseconds as a
    // fraction.
    EXPECT_EQ(writeJson(jsonDate(date), JsonStyle::ServiceMessage), QByteArray("794050200.75"));

    const JsonValue stored = parseJson("\"2026-03-01T09:30:00Z\"");
    // Reading the stored text back yields the date less its 750 ms. An offset form naming the same
    // instant reads the same.
    EXPECT_EQ(JsonDecoder(stored, JsonStyle::StoredFile).date(), date.addMSecs(-750));
    const JsonValue offset = parseJson("\"2026-03-01T11:30:00+02:00\"");
    EXPECT_EQ(JsonDecoder(offset, JsonStyle::StoredFile).date(), date.addMSecs(-750));
    const JsonValue number = parseJson("794050200.75");
    EXPECT_EQ(JsonDecoder(number, JsonStyle::ServiceMessage).date(), date);

    // StoredFile refuses fractional seconds, a trailing line break, an impossible day, a space in
    // place of the T and a bare number.
    for (const char *bad : {"\"2026-03-01T09:30:00.5Z\"",
                            "\"2026-03-01T09:30:00Z\\n\"",
                            "\"2026-03-01T11:30:00+02:00\\n\"",
                            "\"2026-02-30T09:30:00Z\"",
                            "\"2026-03-01 09:30:00Z\"",
                            "794050200"}) {
        const JsonValue value = parseJson(bad);
        EXPECT_THROW((void)JsonDecoder(value, JsonStyle::StoredFile).date(), JsonDecodeError)
            << bad;
    }
}

// Infinities and NaN have no JSON form, so writing throws JsonEncodeError in either style, even
// when the number sits inside an array inside an object.
TEST(Json, NumbersThatAreNotFiniteAreRefusedInBothStyles)
{
    for (const double number : {std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN()}) {
        JsonObject object;
        object.insert(QStringLiteral("value"), JsonArray{JsonValue(number)});
        for (const JsonStyle style : {JsonStyle::StoredFile, JsonStyle::ServiceMessage}) {
            EXPECT_THROW((void)writeJson(object, style), JsonEncodeError) << number;
        }
    }
}

TEST(Json, ObjectReaderTellsMissingNullAndMistypedApart)
{
    const JsonValue value = parseJson(R"({"name":"shop","port":null,"flag":"yes","id":
        "0f8fad5b-d9cb-469f-a165-70867728950e","bytes":"AAEC"})");
    const JsonDecoder decoder(value, JsonStyle::StoredFile);
    const JsonObjectReader object = decoder.object();

    EXPECT_EQ(object.required(QStringLiteral("name")).string(), QStringLiteral("shop"));
    // A null and an absent key both read as nullopt through optional; required tells the two apart
    // below.
    EXPECT_EQ(object.optional(QStringLiteral("port"), &JsonDecoder::int64), std::nullopt);
    EXPECT_EQ(object.optional(QStringLiteral("absent"), &JsonDecoder::int64), std::nullopt);
    // The lower-case id in the document is accepted and compares equal to the upper-case form.
    EXPECT_EQ(object.required(QStringLiteral("id")).uuid(),
              QUuid::fromString(QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E")));
    EXPECT_EQ(object.required(QStringLiteral("bytes")).base64(), QByteArray("\x00\x01\x02", 3));

    // Runs read and returns the kind it throws. A read that does not throw records a failure and
    // returns DataCorrupted so the comparison still gets a value.
    const auto kindOf = [&](auto read) {
        try {
            read();
        } catch (const JsonDecodeError &error) {
            return error.kind();
        }
        ADD_FAILURE() << "no error";
        return JsonDecodeError::Kind::DataCorrupted;
    };
    using Kind = JsonDecodeError::Kind;
    EXPECT_EQ(kindOf([&] { (void)object.required(QStringLiteral("absent")); }), Kind::KeyNotFound);
    EXPECT_EQ(kindOf([&] { (void)object.required(QStringLiteral("port")); }), Kind::ValueNotFound);
    EXPECT_EQ(kindOf([&] { (void)object.optional(QStringLiteral("flag"), &JsonDecoder::boolean); }),
              Kind::TypeMismatch);
    // A string that is not a uuid, and text that is not base64, are DataCorrupted rather than
    // TypeMismatch, because the value is a string as expected.
    EXPECT_EQ(kindOf([&] { (void)object.required(QStringLiteral("name")).uuid(); }),
              Kind::DataCorrupted);
    EXPECT_EQ(kindOf([&] { (void)object.required(QStringLiteral("flag")).base64(); }),
              Kind::DataCorrupted);
}

TEST(Json, IdentifiersAreWrittenInTheirCanonicalUpperCaseText)
{
    const QUuid id = QUuid::fromString(QStringLiteral("{0f8fad5b-d9cb-469f-a165-70867728950e}"));
    // uuidString writes hyphenated upper-case text without braces, and jsonUuid wraps that same
    // text.
    EXPECT_EQ(uuidString(id), QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E"));
    EXPECT_EQ(uuidString(QUuid()), QStringLiteral("00000000-0000-0000-0000-000000000000"));
    EXPECT_EQ(jsonUuid(id), JsonValue(uuidString(id)));
}

// Each reader checks its own type's range: 2147483648 is too big for int32 and -1 is negative for
// uint64. The unsigned maximum is too big for int64, 1.5 is not whole, and -2147483648 is exactly
// the int32 minimum.
TEST(Json, IntegersAreCheckedAgainstTheirRange)
{
    const JsonValue value = parseJson("[2147483648,-1,18446744073709551615,1.5,-2147483648]");
    const JsonDecoder decoder(value, JsonStyle::StoredFile);
    const auto item = [&](int index) {
        return JsonDecoder((*value.get<JsonArray>())[std::size_t(index)], JsonStyle::StoredFile);
    };
    EXPECT_THROW((void)item(0).int32(), JsonDecodeError);
    EXPECT_EQ(item(1).int32(), -1);
    EXPECT_THROW((void)item(1).uint64(), JsonDecodeError);
    EXPECT_EQ(item(2).uint64(), std::numeric_limits<quint64>::max());
    EXPECT_THROW((void)item(2).int64(), JsonDecodeError);
    EXPECT_THROW((void)item(3).int64(), JsonDecodeError);
    EXPECT_EQ(item(4).int32(), std::numeric_limits<qint32>::min());
}

} // namespace

} // namespace tavolen::core
