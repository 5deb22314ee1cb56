/*
 * Checks the JSON coding of runtime service requests and responses against exact documents. Each
 * worked example is encoded and compared byte for byte, then decoded back with decodeRequest or
 * decodeResponse, picked by which alternative of the Message variant it holds. Templates stand for
 * the project's JSON with a capital P, which withProject replaces with the service-style encoding
 * of shop(). Lenient reads decode documents whose values encode differently. Rejected reads check
 * the kind of JsonDecodeError thrown and, for the one-key rule, its description, coding path and
 * type name. Separate tests pin the date format, the protocol version, syntax errors and equality.
 */
#include "protocol/TavolenRuntimeServiceCoding.h"

#include "ProtocolPrinters.h"
#include "support/CaseName.h"
#include "support/PrintTo.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <variant>

namespace tavolen::protocol {

namespace {

using core::JsonDecodeError;
using Request = TavolenRuntimeServiceRequest;
using Response = TavolenRuntimeServiceResponse;
using Message = std::variant<Request, Response>;

// A project whose dates carry fractions of a second.
core::Project shop()
{
    core::Project project;
    project.id = QUuid::fromString(QStringLiteral("6f9619ff-8b86-d011-b42d-00c04fc964ff"));
    project.name = QStringLiteral("Shop");
    project.directoryURL = QUrl(QStringLiteral("file:///home/dev/Sites/shop/"));
    // The explicit length 3 keeps the leading zero byte, which the char pointer constructor alone
    // would stop at, so the bookmark round-trips as raw bytes.
    project.directoryBookmarkData = QByteArray("\x00\xff/", 3);
    project.localDomain = QStringLiteral("shop.test");
    project.hostPort = 8080;
    project.environmentID = QStringLiteral("apache-php-8.4");
    project.runtimeID = core::DevelopmentRuntimeID::tavolenRuntime();
    // A failed state with a message makes the project carry a nested case with a payload, not just
    // a bare case name.
    project.state = core::ProjectState::failed(QStringLiteral("One or more project services "
                                                              "stopped unexpectedly."));
    project.desiredState = core::ProjectDesiredState::Running;
    // The millisecond parts (123 here, 999 below) make the round trip show that fractions of a
    // second are neither dropped nor rounded away.
    project.createdAt = QDateTime::fromMSecsSinceEpoch(Q_INT64_C(1772357400123), Qt::UTC);
    project.lastStartedAt = QDateTime::fromMSecsSinceEpoch(Q_INT64_C(1772445600999), Qt::UTC);
    project.lanAccessEnabled = false;
    return project;
}

// The project's JSON object in the service's style: the "P" of the documents below.
QByteArray projectDocument()
{
    // The ServiceMessage style is the one encode writes, so the substituted text matches the
    // encoder's output byte for byte, escaping included.
    return core::writeJson(shop().toJson(), core::JsonStyle::ServiceMessage);
}

QByteArray withProject(const char *document)
{
    // Every capital P is replaced, so a template may hold no other. The two P of TwoCases both
    // become the project.
    return QByteArray(document).replace("P", projectDocument());
}

QByteArray encodeMessage(const Message &message)
{
    // std::visit calls the encode overload for whichever of Request or Response the variant holds.
    return std::visit([](const auto &value) { return encode(value); }, message);
}

Message decodeAs(const Message &kind, const QByteArray &document)
{
    // Only the alternative held by kind matters; its payload is ignored and serves just to choose
    // the decoder.
    if (std::holds_alternative<Request>(kind)) {
        return decodeRequest(document);
    }
    return decodeResponse(document);
}

// One row of the table: name becomes the test's suffix through CaseName, value is the message, and
// document is its exact encoding as a template.
struct WorkedExample
{
    std::string name;
    Message value;
    const char *document; // "P" stands for the project's object
};

class WorkedExamples : public ::testing::TestWithParam<WorkedExample>
{};

TEST_P(WorkedExamples, EncodeExactlyAndDecodeBack)
{
    const WorkedExample &example = GetParam();
    const QByteArray document = withProject(example.document);
    // The encoding must equal the document exactly, so member order, number format and escaping
    // are all pinned.
    EXPECT_EQ(encodeMessage(example.value), document);
    // Decoding the same document must give back the value, so each row checks both directions.
    EXPECT_EQ(decodeAs(example.value, document), example.value);
}

// Shared so the Logs rows and the equality test use the same service.
const core::ProjectLogService node = core::ProjectLogService::Node;

// Payloads without a member name go under "_0". A Host without an address is written as an empty
// object with the member left out. The log text shows a slash written as \/ and a newline and
// quote escaped. The resource figures include 18446744073709551615, the largest 64-bit unsigned
// value, which must survive as an exact integer.
INSTANTIATE_TEST_SUITE_P(
    Messages,
    WorkedExamples,
    ::testing::Values(
        WorkedExample{"Ping", Request{Request::Ping{3}}, R"({"ping":{"clientVersion":3}})"},
        WorkedExample{"Start", Request{Request::Start{shop()}}, R"({"start":{"project":P}})"},
        WorkedExample{"Stop", Request{Request::Stop{shop()}}, R"({"stop":{"project":P}})"},
        WorkedExample{"State", Request{Request::State{shop()}}, R"({"state":{"project":P}})"},
        WorkedExample{"Host", Request{Request::Host{shop()}}, R"({"host":{"project":P}})"},
        WorkedExample{"Logs",
                      Request{Request::Logs{shop(), node, 200}},
                      R"({"logs":{"project":P,"service":"node","tail":200}})"},
        WorkedExample{"ResourceUsage",
                      Request{Request::ResourceUsage{shop()}},
                      R"({"resourceUsage":{"project":P}})"},
        WorkedExample{"Remove", Request{Request::Remove{shop()}}, R"({"remove":{"project":P}})"},
        WorkedExample{"Ready", Response{Response::Ready{3}}, R"({"ready":{"serviceVersion":3}})"},
        WorkedExample{"Completed", Response{Response::Completed{}}, R"({"completed":{}})"},
        WorkedExample{"StateRunning",
                      Response{Response::State{core::ProjectState::running()}},
                      R"({"state":{"_0":{"running":{}}}})"},
        WorkedExample{"StateFailed",
                      Response{Response::State{core::ProjectState::failed(QStringLiteral("T"))}},
                      R"({"state":{"_0":{"failed":{"message":"T"}}}})"},
        WorkedExample{"HostWithAddress",
                      Response{Response::Host{QStringLiteral("192.168.64.5")}},
                      R"({"host":{"_0":"192.168.64.5"}})"},
        WorkedExample{
            "HostWithoutAddress", Response{Response::Host{std::nullopt}}, R"({"host":{}})"},
        WorkedExample{"LogsText",
                      Response{Response::Logs{QStringLiteral("a/b\n\"c\"")}},
                      R"({"logs":{"_0":"a\/b\n\"c\""}})"},
        WorkedExample{"ResourceUsageFigures",
                      Response{Response::ResourceUsage{
                          {3, Q_UINT64_C(18446744073709551615), Q_UINT64_C(4096)}}},
                      R"({"resourceUsage":{"_0":{"activeServiceCount":3,)"
                      R"("reservedMemoryInBytes":18446744073709551615,"diskUsageInBytes":4096}}})"},
        WorkedExample{"Failure",
                      Response{Response::Failure{
                          QStringLiteral("Runtime service protocol version mismatch.")}},
                      R"({"failure":{"message":"Runtime service protocol version mismatch."}})"}),
    testing::CaseName());

// 1772357400123 ms is 1772357400.123 s since 1970. Less the 978307200 s between 1970 and 2001,
// that leaves 794050200.123, written with its fraction.
TEST(RuntimeServiceProtocol, ProjectDatesKeepTheirFractionsAsSecondsSince2001)
{
    const QByteArray document = encode(Request{Request::Start{shop()}});
    // Printing the document on failure shows how the date was actually written.
    EXPECT_TRUE(document.contains(R"("createdAt":794050200.123)")) << document.toStdString();
    const auto decoded = std::get<Request::Start>(decodeRequest(document).value);
    // Both dates must come back equal to the millisecond, so 123 and 999 survive decoding as well
    // as encoding.
    EXPECT_EQ(decoded.project.createdAt, shop().createdAt);
    EXPECT_EQ(decoded.project.lastStartedAt, shop().lastStartedAt);
}

TEST(RuntimeServiceProtocol, VersionIsThree)
{
    // The static_assert stops the build if the constant changes; the runtime check pins how it is
    // sent.
    static_assert(runtimeServiceProtocolVersion == 3);
    EXPECT_EQ(encode(Request{Request::Ping{runtimeServiceProtocolVersion}}),
              QByteArray(R"({"ping":{"clientVersion":3}})"));
}

// Documents that read as a value other than their own encoding says.
struct LenientRead
{
    std::string name;
    const char *document;
    // expected is both the value the document must decode to and the selector of which decoder
    // reads it.
    Message expected;
};

class LenientReads : public ::testing::TestWithParam<LenientRead>
{};

TEST_P(LenientReads, DecodeToTheValue)
{
    const LenientRead &read = GetParam();
    // Only decoding is checked, since encoding expected would give a different document.
    EXPECT_EQ(decodeAs(read.expected, withProject(read.document)), read.expected);
}

// A null "_0" reads as no address. Extra members inside a case or at the top level are ignored.
// Members may come in any order. A negative tail is taken as it is. An unescaped slash is read.
// With a repeated case key the last one wins, so the version is 3, not 2.
INSTANTIATE_TEST_SUITE_P(
    Messages,
    LenientReads,
    ::testing::Values(
        LenientRead{"HostNullAddress", R"({"host":{"_0":null}})", Response{Response::Host{}}},
        LenientRead{
            "CompletedWithMembers", R"({"completed":{"x":1}})", Response{Response::Completed{}}},
        LenientRead{"UnknownTopLevelMember",
                    R"({"ping":{"clientVersion":3},"note":1})",
                    Request{Request::Ping{3}}},
        LenientRead{"MembersInAnyOrder",
                    R"({"logs":{"tail":0,"service":"https","project":P}})",
                    Request{Request::Logs{shop(), core::ProjectLogService::Https, 0}}},
        LenientRead{"NegativeTail",
                    R"({"logs":{"project":P,"service":"app","tail":-5}})",
                    Request{Request::Logs{shop(), core::ProjectLogService::App, -5}}},
        LenientRead{"UnescapedSlash",
                    R"({"logs":{"_0":"a/b"}})",
                    Response{Response::Logs{QStringLiteral("a/b")}}},
        LenientRead{"RepeatedCaseKey",
                    R"({"ready":{"serviceVersion":2},"ready":{"serviceVersion":3}})",
                    Response{Response::Ready{3}}}),
    testing::CaseName());

struct RejectedRead
{
    std::string name;
    const char *document;
    bool asResponse;
    JsonDecodeError::Kind kind;
    // When set, the error is also checked for the exact description, an empty coding path and the
    // message's type name.
    bool keyCount; // fails with "Invalid number of keys found, expected one."
};

class RejectedReads : public ::testing::TestWithParam<RejectedRead>
{};

TEST_P(RejectedReads, FailWithTheReadersError)
{
    const RejectedRead &read = GetParam();
    const QByteArray document = withProject(read.document);
    // Decoding is expected to throw; a result is discarded.
    try {
        if (read.asResponse) {
            (void)decodeResponse(document);
        } else {
            (void)decodeRequest(document);
        }
        // Reached only when decoding returned, which is itself the failure.
        ADD_FAILURE() << "the document was read";
    } catch (const JsonDecodeError &error) {
        // The description is printed so a wrong kind shows what the reader complained of.
        EXPECT_EQ(error.kind(), read.kind) << error.description().toStdString();
        if (read.keyCount) {
            EXPECT_EQ(error.description(),
                      QStringLiteral("Invalid number of keys found, expected one."));
            // The one-key error is raised at the top of the document, before any member is
            // entered, so its path is empty.
            EXPECT_TRUE(error.codingPath().isEmpty());
            EXPECT_EQ(error.typeName(),
                      read.asResponse ? QStringLiteral("TavolenRuntimeServiceResponse")
                                      : QStringLiteral("TavolenRuntimeServiceRequest"));
        }
    }
}

using Kind = JsonDecodeError::Kind;

// An empty object, two cases, a case name in other letter case and a response name read as a
// request all fail the one-key rule, so a key that names no case counts as no key. "state" is a
// response case too, so read as a response the key is found but its payload lacks "_0". A null
// payload is a missing value, true is the wrong type. The tail 9223372036854775808 is one past the
// largest 64-bit signed value. A negative reserved memory cannot be unsigned. A top-level array
// fails on type before keys are counted.
INSTANTIATE_TEST_SUITE_P(
    Messages,
    RejectedReads,
    ::testing::Values(
        RejectedRead{"EmptyObject", "{}", false, Kind::TypeMismatch, true},
        RejectedRead{"EmptyObjectResponse", "{}", true, Kind::TypeMismatch, true},
        RejectedRead{"TwoCases",
                     R"({"start":{"project":P},"stop":{"project":P}})",
                     false,
                     Kind::TypeMismatch,
                     true},
        RejectedRead{
            "CaseInOtherLetterCase", R"({"Start":{"project":P}})", false, Kind::TypeMismatch, true},
        RejectedRead{"ResponseReadAsRequest",
                     R"({"ready":{"serviceVersion":3}})",
                     false,
                     Kind::TypeMismatch,
                     true},
        RejectedRead{
            "RequestReadAsResponse", R"({"state":{"project":P}})", true, Kind::KeyNotFound, false},
        RejectedRead{"CompletedNull", R"({"completed":null})", true, Kind::ValueNotFound, false},
        RejectedRead{"CompletedTrue", R"({"completed":true})", true, Kind::TypeMismatch, false},
        RejectedRead{"PingWithoutVersion", R"({"ping":{}})", false, Kind::KeyNotFound, false},
        RejectedRead{"PingVersionNotInteger",
                     R"({"ping":{"clientVersion":"3"}})",
                     false,
                     Kind::TypeMismatch,
                     false},
        RejectedRead{"UnknownLogService",
                     R"({"logs":{"project":P,"service":"mail","tail":1}})",
                     false,
                     Kind::DataCorrupted,
                     false},
        RejectedRead{"TailOutOfRange",
                     R"({"logs":{"project":P,"service":"app","tail":9223372036854775808}})",
                     false,
                     Kind::DataCorrupted,
                     false},
        RejectedRead{"ProjectWithoutId",
                     R"({"stop":{"project":{"name":"x"}}})",
                     false,
                     Kind::KeyNotFound,
                     false},
        RejectedRead{"NegativeMemory",
                     R"({"resourceUsage":{"_0":{"activeServiceCount":1,)"
                     R"("reservedMemoryInBytes":-1,"diskUsageInBytes":0}}})",
                     true,
                     Kind::DataCorrupted,
                     false},
        RejectedRead{"FailureWithoutMessage", R"({"failure":{}})", true, Kind::KeyNotFound, false},
        RejectedRead{"TopLevelArray", R"([{"completed":{}}])", true, Kind::TypeMismatch, false}),
    testing::CaseName());

TEST(RuntimeServiceProtocol, MalformedJsonFailsWithTheParsersError)
{
    // The missing closing brace and the empty input never reach the decoder: the parser throws
    // JsonSyntaxError, not JsonDecodeError.
    EXPECT_THROW((void)decodeResponse(R"({"completed":{})"), core::JsonSyntaxError);
    EXPECT_THROW((void)decodeRequest(QByteArray()), core::JsonSyntaxError);
}

TEST(RuntimeServiceProtocol, EqualityComparesCaseAndPayload)
{
    core::Project renamed = shop();
    renamed.name = QStringLiteral("Shop 2");
    // Same payload in different cases must differ.
    EXPECT_NE(Request{Request::Start{shop()}}, Request{Request::Stop{shop()}});
    EXPECT_NE(Request{Request::Start{shop()}}, Request{Request::Start{renamed}});
    EXPECT_NE((Request{Request::Logs{shop(), node, 1}}), (Request{Request::Logs{shop(), node, 2}}));
    // An absent address and an empty string as the address are different values.
    EXPECT_NE(Response{Response::Host{}}, Response{Response::Host{QString()}});
    // Cases with the same text payload still differ.
    EXPECT_NE(Response{Response::Logs{QStringLiteral("x")}},
              Response{Response::Failure{QStringLiteral("x")}});
    EXPECT_EQ(Response{Response::Completed{}}, Response{Response::Completed{}});
}

} // namespace

} // namespace tavolen::protocol
