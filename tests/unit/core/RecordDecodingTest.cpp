// Damaged documents fed to every record decoder: each one ends in a clear error or a value,
// never in a crash or an error of another kind.

#include "core/Environment.h"
#include "core/LogEntry.h"
#include "core/Project.h"

#include "support/CaseName.h"
#include "support/PrintTo.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace tavolen::core {

namespace {

// One case of the decoding suite: a name for the test output, a valid compact document, the JSON
// style that document is decoded with, and a callback that decodes a record from the root and
// throws its result away.
struct Decoder
{
    const char *name;
    QByteArray document; // compact and valid
    JsonStyle style;
    // Takes the root decoder; it is built by discarding, so any decoded value is dropped and only
    // exceptions matter.
    std::function<void(const JsonDecoder &)> decode;
};

// The three results that attempt can report; any other exception type leaves attempt uncaught, so
// GoogleTest reports the case as an error of another kind.
enum class Outcome { Read, SyntaxError, DecodeError };

// Decodes the given bytes, not decoder.document, with the case's style and callback, so callers
// can pass damaged copies. It turns the two expected exception types into outcomes and also checks
// that each carries a non-empty description.
Outcome attempt(const Decoder &decoder, QByteArrayView document)
{
    try {
        decodeJson(document, decoder.style, decoder.decode);
        return Outcome::Read;
    } catch (const JsonSyntaxError &error) {
        EXPECT_FALSE(error.description().isEmpty());
        return Outcome::SyntaxError;
    } catch (const JsonDecodeError &error) {
        EXPECT_FALSE(error.description().isEmpty());
        return Outcome::DecodeError;
    }
}

// Calls `visit` with copies of `value` in which one value at any depth is replaced by
// `replacement`, or, when there is none, one object member is removed.
void forEachMutation(const JsonValue &value,
                     const std::optional<JsonValue> &replacement,
                     const std::function<void(const JsonValue &)> &visit)
{
    // Visiting the replacement first covers the case where this value itself is the one replaced;
    // at the root that is the whole document. For a child, the callback below wraps it back into a
    // copy of the parent.
    if (replacement) {
        visit(*replacement);
    }
    // Scalars end the recursion, so for them only the visit above happens.
    if (const auto *object = value.get<JsonObject>()) {
        const auto &members = object->members();
        for (std::size_t i = 0; i < members.size(); ++i) {
            // Copies the object member by member in its original order, putting *changed in place
            // of member i, or leaving member i out when changed is null.
            const auto rebuild = [&](const JsonValue *changed) {
                JsonObject copy;
                for (std::size_t j = 0; j < members.size(); ++j) {
                    if (j != i) {
                        copy.insert(members[j].key, members[j].value);
                    } else if (changed) {
                        copy.insert(members[j].key, *changed);
                    }
                }
                visit(copy);
            };
            // Removal only happens when there is no replacement. Because the recursive call also
            // passes nullopt, nested members are removed the same way, one at a time.
            if (!replacement) {
                rebuild(nullptr);
            }
            // Each change made at any depth comes back through this callback and is rebuilt into a
            // full copy of this level. Example: root {"a":{"b":1}} with replacement null yields
            // null, {"a":null} and {"a":{"b":null}}; with nullopt it yields {} and {"a":{}}.
            forEachMutation(members[i].value, replacement, [&](const JsonValue &changed) {
                rebuild(&changed);
            });
        }
    } else if (const auto *array = value.get<JsonArray>()) {
        // Array elements are replaced, or have members removed inside them, but are never removed
        // themselves, so arrays keep their length.
        for (std::size_t i = 0; i < array->size(); ++i) {
            forEachMutation((*array)[i], replacement, [&](const JsonValue &changed) {
                // A fresh copy for each visit, so every mutation starts from the unchanged array.
                JsonArray copy = *array;
                copy[i] = changed;
                visit(copy);
            });
        }
    }
}

// Fills the optional members as well, including the bookmark, ports, custom environment, runtime
// and dates, so that mutations reach them.
Project sampleProject()
{
    Project project;
    project.id = QUuid::fromString(QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
    project.name = QStringLiteral("Shop");
    project.directoryURL = QUrl::fromLocalFile(QStringLiteral("/home/dev/shop"));
    project.directoryBookmarkData = QByteArray("bookmark");
    project.localDomain = QStringLiteral("shop.test");
    project.hostPort = 8080;
    project.httpsPort = 8443;
    project.databasePort = 3306;
    project.environmentID = QStringLiteral("custom");
    project.customEnvironmentDefinition = EnvironmentDefinition{
        QStringLiteral("custom"),
        QStringLiteral("environment.custom.name"),
        Environment::Category::Web,
        {{QStringLiteral("php"), QStringLiteral("8.4"), true}},
        true,
        false,
    };
    project.runtimeID = DevelopmentRuntimeID::tavolenRuntime();
    project.runtimeHost = QStringLiteral("10.0.0.2");
    // A failed state with a message, so the state's nested object holds a value.
    project.state = ProjectState::failed(QStringLiteral("It broke."));
    project.desiredState = ProjectDesiredState::Running;
    // Whole seconds, so the stored and message forms compare equal after a round trip.
    project.createdAt = QDateTime::fromSecsSinceEpoch(1772357400, Qt::UTC);
    project.lastStartedAt = project.createdAt.addSecs(60);
    project.certificateTrustedAt = project.createdAt.addSecs(61);
    project.lanAccessEnabled = true;
    return project;
}

// Positional initialisation: the values must stay in LogEntry's member order.
LogEntry sampleEntry()
{
    return LogEntry{
        QUuid::fromString(QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E")),
        QDateTime::fromSecsSinceEpoch(1772357400, Qt::UTC),
        LogSeverity::Error,
        LogCategory::Commands,
        QStringLiteral("runner"),
        QStringLiteral("The command failed."),
        QStringLiteral("php -v"),
        127,
        QUuid::fromString(QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF")),
    };
}

// A stored-file document in compact form: dates stay ISO 8601 texts.
QByteArray compactStored(const JsonValue &value)
{
    // Writes in the stored-file style, parses that text back into a value, and writes it again in
    // the compact message style. The stored-file values, such as date texts, stay as plain
    // strings, but the layout becomes compact, which keeps the byte-by-byte tests short.
    return writeJson(parseJson(writeJson(value, JsonStyle::StoredFile)), JsonStyle::ServiceMessage);
}

// Turns any decode callable into a void callback for Decoder::decode; std::invoke calls whichever
// kind of callable it is given.
template<typename Decode>
std::function<void(const JsonDecoder &)> discarding(Decode decode)
{
    return [decode](const JsonDecoder &decoder) { (void)std::invoke(decode, decoder); };
}

std::vector<Decoder> decoders()
{
    // Two copies, so the projects file is an array with more than one element.
    const QList<Project> projects{sampleProject(), sampleProject()};
    return {
        Decoder{"projectStored",
                compactStored(sampleProject().toJson()),
                JsonStyle::StoredFile,
                discarding(&Project::fromJson)},
        Decoder{"projectMessage",
                writeJson(sampleProject().toJson(), JsonStyle::ServiceMessage),
                JsonStyle::ServiceMessage,
                discarding(&Project::fromJson)},
        Decoder{"projectsFile",
                compactStored(jsonArray(projects, &Project::toJson)),
                JsonStyle::StoredFile,
                discarding([](const JsonDecoder &root) { return root.array(&Project::fromJson); })},
        Decoder{"projectState",
                compactStored(ProjectState::failed(QStringLiteral("x")).toJson()),
                JsonStyle::StoredFile,
                discarding(&ProjectState::fromJson)},
        Decoder{"resourceUsage",
                writeJson(ProjectRuntimeResourceUsage{2, 1024, 4096}.toJson(),
                          JsonStyle::ServiceMessage),
                JsonStyle::ServiceMessage,
                discarding(&ProjectRuntimeResourceUsage::fromJson)},
        Decoder{"logService",
                R"("database")",
                JsonStyle::ServiceMessage,
                discarding(projectLogServiceFromJson)},
        Decoder{"logEntryStored",
                compactStored(sampleEntry().toJson()),
                JsonStyle::StoredFile,
                discarding(&LogEntry::fromJson)},
        Decoder{"logEntryMessage",
                writeJson(sampleEntry().toJson(), JsonStyle::ServiceMessage),
                JsonStyle::ServiceMessage,
                discarding(&LogEntry::fromJson)},
        Decoder{"environmentDefinition",
                compactStored(sampleProject().customEnvironmentDefinition->toJson()),
                JsonStyle::StoredFile,
                discarding(&EnvironmentDefinition::fromJson)},
    };
}

// Parameterised over the Decoder list; each test gets one case through GetParam.
class DamagedDocument : public ::testing::TestWithParam<Decoder>
{};

// Cuts the document at each length from 0 to size minus 1. A 50-byte document gives 50 prefixes,
// from the empty one up to 49 bytes, and each must be a syntax error.
TEST_P(DamagedDocument, EveryTruncationIsASyntaxError)
{
    const Decoder &decoder = GetParam();
    // ASSERT stops the test if the intact document does not read, since otherwise the failing
    // prefixes would prove nothing.
    ASSERT_EQ(attempt(decoder, decoder.document), Outcome::Read);
    for (qsizetype length = 0; length < decoder.document.size(); ++length) {
        EXPECT_EQ(attempt(decoder, decoder.document.left(length)), Outcome::SyntaxError)
            << decoder.document.left(length).toStdString();
    }
}

TEST_P(DamagedDocument, MistypedOrMissingValuesAreDecodeErrors)
{
    const Decoder &decoder = GetParam();
    // The document is valid, so parsing it cannot fail here.
    const JsonValue root = parseJson(decoder.document);
    // Starts as [] and is wrapped 200 times, giving 201 levels. The mutation test expects this to
    // parse, so the decoder, not the parser, meets it.
    JsonValue deep = JsonArray{};
    for (int depth = 0; depth < 200; ++depth) {
        deep = JsonArray{deep};
    }
    // nullopt means remove one member; the others are the values put in at each position: null, a
    // boolean, integer extremes, a fraction, a huge double, an empty text, an impossible date, a
    // 65536-character text, empty containers and the deep array.
    const std::vector<std::optional<JsonValue>> replacements{
        std::nullopt,
        JsonValue(nullptr),
        JsonValue(true),
        JsonValue(qint64(0)),
        JsonValue(std::numeric_limits<qint64>::min()),
        JsonValue(std::numeric_limits<quint64>::max()),
        JsonValue(-1.5),
        JsonValue(1e300),
        JsonValue(QString()),
        JsonValue(QStringLiteral("9999-99-99T99:99:99Z")),
        JsonValue(QString(1 << 16, u'x')),
        JsonValue(JsonArray{}),
        JsonValue(JsonObject{}),
        deep,
    };
    int failures = 0;
    for (const auto &replacement : replacements) {
        forEachMutation(root, replacement, [&](const JsonValue &mutated) {
            // Each mutated document is written from a value, so it must parse; only Read or
            // DecodeError may come back. Only the first 300 bytes are printed, to keep failure
            // output short.
            const QByteArray document = writeJson(mutated, JsonStyle::ServiceMessage);
            const Outcome outcome = attempt(decoder, document);
            EXPECT_NE(outcome, Outcome::SyntaxError) << document.left(300).toStdString();
            // Many mutations are legal, such as a different name text, so only the total of
            // refusals is counted.
            failures += outcome == Outcome::DecodeError ? 1 : 0;
        });
    }
    // At least one mutation must be refused, or the decoder would accept anything.
    EXPECT_GT(failures, 0);
}

// Overwrites each position with each of eight bytes, for size times 8 attempts. The outcome is
// ignored because a changed byte can still leave a valid document, such as '9' over a digit.
// attempt still fails the test on a crash or on an exception of another type.
TEST_P(DamagedDocument, CorruptBytesEndInAnErrorOrAValue)
{
    const Decoder &decoder = GetParam();
    for (qsizetype i = 0; i < decoder.document.size(); ++i) {
        for (const char byte : {'"', '{', ']', ',', '9', '\\', '\0', '\xff'}) {
            QByteArray document = decoder.document;
            document[i] = byte;
            (void)attempt(decoder, document);
        }
    }
}

TEST_P(DamagedDocument, OversizedDocumentsAreRefusedOrRead)
{
    const Decoder &decoder = GetParam();
    // 100000 levels of nesting must be refused by the parser, even though the brackets balance.
    const QByteArray nested = QByteArray(100000, '[') + QByteArray(100000, ']');
    EXPECT_EQ(attempt(decoder, nested), Outcome::SyntaxError);
    // A number of 100000 digits, and 1e999, which lies beyond the range of a double, must both be
    // syntax errors.
    EXPECT_EQ(attempt(decoder, QByteArray(100000, '9')), Outcome::SyntaxError);
    EXPECT_EQ(attempt(decoder, "1e999"), Outcome::SyntaxError);
    // Only object documents can take an extra leading member; the log service case is a bare
    // string and skips this part.
    if (decoder.document.startsWith('{')) {
        // mid(1) drops the opening brace, so the padding becomes the first member, followed by the
        // original members.
        const QByteArray inside = R"({"padding":)" + nested + "," + decoder.document.mid(1);
        EXPECT_EQ(attempt(decoder, inside), Outcome::SyntaxError);
        // 4 << 20 is 4194304 bytes of 'x' in one string member.
        const QByteArray large
            = R"({"padding":")" + QByteArray(4 << 20, 'x') + "\"," + decoder.document.mid(1);
        // Reading this shows that a large member is skipped, while deep nesting is refused.
        EXPECT_EQ(attempt(decoder, large), Outcome::Read) << "unknown members are ignored";
    }
}

// One instantiation for each entry of decoders(), named through CaseName.
INSTANTIATE_TEST_SUITE_P(Decoders,
                         DamagedDocument,
                         ::testing::ValuesIn(decoders()),
                         testing::CaseName());

} // namespace

} // namespace tavolen::core
