/*
 * Tests how Project and its related records are written to JSON and read back in two styles:
 * StoredFile, the indented projects file, and ServiceMessage, a compact message form. It also
 * tests how reading refuses bad documents with a JsonDecodeError whose kind and coding path point
 * at the member at fault. Builder helpers make a full running project, a minimal one and one with
 * every optional field set. withMember edits a single member of the minimal document, so each bad
 * or odd value is tried alone. Further tests cover ProjectState's single-key form, equality, text
 * values, hashing and resource usage limits.
 */
#include "core/Project.h"

#include "RecordPrinters.h"
#include "support/CaseName.h"
#include "support/PrintTo.h"

#include <QSet>

#include <gtest/gtest.h>

#include <limits>

namespace tavolen::core {

namespace {

using Kind = JsonDecodeError::Kind;

// This is the exact description ProjectState reading gives when the object does not hold exactly
// one known case key. Tests compare against it to tell this error from other TypeMismatch errors.
const QString keyCountDescription = QStringLiteral("Invalid number of keys found, expected one.");

// Parses ISO 8601 text with optional milliseconds and converts it to UTC, so fixture dates compare
// equal to what the reader produces.
QDateTime utc(const char *iso8601)
{
    return QDateTime::fromString(QString::fromLatin1(iso8601), Qt::ISODateWithMs).toUTC();
}

// The running project of the projects file's worked example.
Project runningShop()
{
    Project project;
    project.id = QUuid::fromString(QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
    project.name = QStringLiteral("Shop");
    project.directoryURL = QUrl(QStringLiteral("file:///home/dev/Sites/shop/"));
    project.localDomain = QStringLiteral("shop.test");
    project.hostPort = 8080;
    project.httpsPort = 8443;
    project.environmentID = QStringLiteral("apache-php-8.4");
    project.runtimeID = DevelopmentRuntimeID::tavolenRuntime();
    project.runtimeHost = QStringLiteral("192.168.64.5");
    project.state = ProjectState::running();
    project.desiredState = ProjectDesiredState::Running;
    project.createdAt = utc("2026-03-01T09:30:00Z");
    project.lastStartedAt = utc("2026-03-02T10:00:00Z");
    project.lanAccessEnabled = false;
    return project;
}

// Leaves every optional member unset; state keeps its default, stopped, which is still written
// because state is required.
Project minimalProject()
{
    Project project;
    project.id = QUuid::fromString(QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E"));
    project.name = QStringLiteral("Blog");
    project.directoryURL = QUrl::fromLocalFile(QStringLiteral("/home/dev/Sites/blog"));
    project.localDomain = QStringLiteral("blog.test");
    project.environmentID = QStringLiteral("nginx-php-8.3");
    project.createdAt = utc("2026-01-15T08:00:00Z");
    return project;
}

// Every optional field present, with values a careless writer would mangle.
Project everyFieldProject()
{
    // The folder name has a space and an accented letter, the bookmark holds zero bytes, and the
    // failure message has quotes and a slash. The writer must escape all of these and the reader
    // must restore them.
    Project project = minimalProject();
    project.directoryURL = QUrl::fromLocalFile(QStringLiteral("/home/dev/My Sites/café"));
    project.directoryBookmarkData = QByteArray("\x00\x01\x02\x03", 4);
    project.hostPort = 8081;
    project.httpsPort = 8444;
    project.databasePort = 3306;
    project.environmentID = QStringLiteral("custom-nginx-php-8.4");
    project.customEnvironmentDefinition = EnvironmentDefinition{
        QStringLiteral("custom-nginx-php-8.4"),
        QStringLiteral("environment.custom.name"),
        Environment::Category::Web,
        {{QStringLiteral("nginx"), std::nullopt, true},
         {QStringLiteral("php"), QStringLiteral("8.4"), true},
         {QStringLiteral("mysql"), QStringLiteral("8.0"), true}},
        true,
        false,
    };
    project.runtimeID = DevelopmentRuntimeID{QStringLiteral("another-runtime")};
    project.runtimeHost = QStringLiteral("10.0.0.2");
    project.state = ProjectState::failed(QStringLiteral("Port \"8081\" is taken / in use."));
    project.desiredState = ProjectDesiredState::Stopped;
    project.lastStartedAt = utc("2026-02-01T12:00:00Z");
    project.certificateTrustedAt = utc("2026-02-01T12:00:05Z");
    project.lanAccessEnabled = true;
    return project;
}

// Decodes a whole document with Project::fromJson; StoredFile is the default since most tests read
// the projects-file form.
Project readProject(const QByteArray &document, JsonStyle style = JsonStyle::StoredFile)
{
    return decodeJson(document, style, &Project::fromJson);
}

// The minimal project's stored document with one member replaced (or removed when `json` is
// empty).
QByteArray withMember(const QString &key, const QByteArray &json)
{
    // Starts from the minimal project's own encoding, so every other member stays valid and only
    // the edited one can cause a refusal.
    const JsonValue base = minimalProject().toJson();
    JsonObject object;
    for (const JsonMember &member : base.get<JsonObject>()->members()) {
        if (member.key != key) {
            object.insert(member.key, member.value);
        }
    }
    // Empty means removal, so a null replacement must be passed as the text "null".
    if (!json.isEmpty()) {
        object.insert(key, parseJson(json));
    }
    return writeJson(object, JsonStyle::StoredFile);
}

// Returns the keys in the order the parsed object lists them; the seven-member test expects
// alphabetical order for a stored document.
QStringList memberKeys(const QByteArray &document)
{
    QStringList keys;
    const JsonValue value = parseJson(document);
    for (const JsonMember &member : value.get<JsonObject>()->members()) {
        keys.append(member.key);
    }
    return keys;
}

TEST(Project, WorkedExampleInTheProjectsFileForm)
{
    const QByteArray stored = writeJson(runningShop().toJson(), JsonStyle::StoredFile);
    const QByteArray expected
        = R"({"createdAt":"2026-03-01T09:30:00Z","desiredState":"running",)"
          R"("directoryURL":"file:\/\/\/home\/dev\/Sites\/shop\/","environmentID":"apache-php-8.4",)"
          R"("hostPort":8080,"httpsPort":8443,"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF",)"
          R"("lanAccessEnabled":false,"lastStartedAt":"2026-03-02T10:00:00Z",)"
          R"("localDomain":"shop.test","name":"Shop","runtimeHost":"192.168.64.5",)"
          R"("runtimeID":"tavolen-runtime","state":{"running":{}}})";
    // The stored form is indented, so it is parsed and rewritten compactly to compare against one
    // expected line; keys come out sorted and slashes escaped as \/.
    EXPECT_EQ(writeJson(parseJson(stored), JsonStyle::ServiceMessage), expected);
    EXPECT_TRUE(stored.contains(R"("file:\/\/\/home\/dev\/Sites\/shop\/")"));
    EXPECT_TRUE(stored.contains('\n')) << "the projects file indents";
    // Reading the stored form must give back an equal project.
    EXPECT_EQ(readProject(stored), runningShop());
}

TEST(Project, ServiceMessagesCarryDatesAsNumbersWithTheirFraction)
{
    Project project = runningShop();
    // Adding 250 ms makes the fraction visible. lastStartedAt lies 24.5 hours after createdAt, so
    // 794050200 + 88200 = 794138400, and the extra 250 ms show as .25, while createdAt, a whole
    // second, is written without a fraction.
    project.lastStartedAt = project.lastStartedAt->addMSecs(250);
    const QByteArray message = writeJson(project.toJson(), JsonStyle::ServiceMessage);
    EXPECT_TRUE(message.contains(R"("createdAt":794050200)")) << message.toStdString();
    EXPECT_TRUE(message.contains(R"("lastStartedAt":794138400.25)")) << message.toStdString();
    EXPECT_EQ(readProject(message, JsonStyle::ServiceMessage), project);
}

TEST(Project, OnlyRequiredFieldsWriteSevenMembers)
{
    const QByteArray stored = writeJson(minimalProject().toJson(), JsonStyle::StoredFile);
    EXPECT_EQ(memberKeys(stored),
              (QStringList{QStringLiteral("createdAt"),
                           QStringLiteral("directoryURL"),
                           QStringLiteral("environmentID"),
                           QStringLiteral("id"),
                           QStringLiteral("localDomain"),
                           QStringLiteral("name"),
                           QStringLiteral("state")}));
    // Absent optionals are left out entirely rather than written as null.
    EXPECT_FALSE(stored.contains("null"));
    EXPECT_EQ(readProject(stored), minimalProject());
}

TEST(Project, EveryFieldRoundTripsInBothStyles)
{
    const Project project = everyFieldProject();
    const QByteArray stored = writeJson(project.toJson(), JsonStyle::StoredFile);
    // The bookmark bytes are stored as base64 text, and the spaced colon shows the stored style's
    // formatting.
    EXPECT_TRUE(stored.contains(R"("directoryBookmarkData" : "AAECAw==")")) << stored.toStdString();
    // Eighteen members: the minimal seven plus directoryBookmarkData, three ports,
    // customEnvironmentDefinition, runtimeID, runtimeHost, desiredState, lastStartedAt,
    // certificateTrustedAt and lanAccessEnabled.
    EXPECT_EQ(memberKeys(stored).size(), 18);
    EXPECT_EQ(readProject(stored), project);

    const QByteArray message = writeJson(project.toJson(), JsonStyle::ServiceMessage);
    EXPECT_EQ(readProject(message, JsonStyle::ServiceMessage), project);
}

TEST(Project, ReadingLeavesOutWhatTheDocumentLacksAndIgnoresStrangers)
{
    // A null optional member reads as absent rather than failing, and an unknown member, even a
    // nested one, is skipped without changing the result.
    EXPECT_EQ(readProject(withMember(QStringLiteral("desiredState"), "null")).desiredState,
              std::nullopt);
    EXPECT_EQ(readProject(withMember(QStringLiteral("hostPort"), "null")).hostPort, std::nullopt);
    EXPECT_EQ(readProject(withMember(QStringLiteral("favourite"), R"({"deep":[1,2]})")),
              minimalProject());

    // Lower-case UUID text is accepted on read but is written back in upper case.
    const Project lowerCase = readProject(
        withMember(QStringLiteral("id"), R"("0f8fad5b-d9cb-469f-a165-70867728950e")"));
    EXPECT_EQ(lowerCase.id, minimalProject().id);
    EXPECT_TRUE(writeJson(lowerCase.toJson(), JsonStyle::StoredFile)
                    .contains("0F8FAD5B-D9CB-469F-A165-70867728950E"));

    // An empty runtimeID string reads as a default DevelopmentRuntimeID and is written back as an
    // empty string rather than dropped.
    const Project emptyRuntime = readProject(withMember(QStringLiteral("runtimeID"), R"("")"));
    EXPECT_EQ(emptyRuntime.runtimeID, DevelopmentRuntimeID{});
    EXPECT_TRUE(
        writeJson(emptyRuntime.toJson(), JsonStyle::ServiceMessage).contains(R"("runtimeID":"")"));
}

// One refusal case: the member to replace or remove, its new JSON, and the error kind expected.
struct BadProject
{
    const char *name;
    QString key;
    QByteArray json; // empty: the member is removed
    Kind kind;
};

class ProjectRefuses : public ::testing::TestWithParam<BadProject>
{};

TEST_P(ProjectRefuses, TheWholeDocument)
{
    const BadProject &bad = GetParam();
    try {
        (void)readProject(withMember(bad.key, bad.json));
        FAIL() << "read";
    } catch (const JsonDecodeError &error) {
        EXPECT_EQ(error.kind(), bad.kind) << error.description().toStdString();
        // The error's coding path must begin with the edited key, which shows the error is
        // reported at the member that failed.
        EXPECT_EQ(error.codingPath().value(0), bad.key);
    }
}

// Kinds follow a pattern. A missing required member is KeyNotFound, null where a value is needed
// is ValueNotFound, and a wrong JSON type is TypeMismatch, such as a date as a number in the
// stored style. A value of the right type that cannot be understood is DataCorrupted, such as a
// port too large or fractional, or an unknown desiredState. directoryURL must be a local file URL
// with an absolute path, no host, no query, no NUL and valid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    ProjectRefuses,
    ::testing::Values(
        BadProject{"unknownDesiredState",
                   QStringLiteral("desiredState"),
                   R"("paused")",
                   Kind::DataCorrupted},
        BadProject{"capitalisedDesiredState",
                   QStringLiteral("desiredState"),
                   R"("Running")",
                   Kind::DataCorrupted},
        BadProject{"noCreatedAt", QStringLiteral("createdAt"), "", Kind::KeyNotFound},
        BadProject{"nullName", QStringLiteral("name"), "null", Kind::ValueNotFound},
        BadProject{"noState", QStringLiteral("state"), "", Kind::KeyNotFound},
        BadProject{
            "createdAtAsNumber", QStringLiteral("createdAt"), "794050200", Kind::TypeMismatch},
        BadProject{"malformedLastStart",
                   QStringLiteral("lastStartedAt"),
                   R"("yesterday")",
                   Kind::DataCorrupted},
        BadProject{"malformedId",
                   QStringLiteral("id"),
                   R"("6F9619FF-8B86-D011-B42D")",
                   Kind::DataCorrupted},
        BadProject{"portAsText", QStringLiteral("hostPort"), R"("8080")", Kind::TypeMismatch},
        BadProject{"portPastInt64",
                   QStringLiteral("httpsPort"),
                   "9223372036854775808",
                   Kind::DataCorrupted},
        BadProject{
            "portWithFraction", QStringLiteral("databasePort"), "3306.5", Kind::DataCorrupted},
        BadProject{"lanAccessAsText",
                   QStringLiteral("lanAccessEnabled"),
                   R"("false")",
                   Kind::TypeMismatch},
        BadProject{"bookmarkNotBase64",
                   QStringLiteral("directoryBookmarkData"),
                   R"("@@@@")",
                   Kind::DataCorrupted},
        BadProject{"emptyURL", QStringLiteral("directoryURL"), R"("")", Kind::DataCorrupted},
        BadProject{"relativeURL",
                   QStringLiteral("directoryURL"),
                   R"("feF\uFFFFBte")",
                   Kind::DataCorrupted},
        BadProject{"webURL",
                   QStringLiteral("directoryURL"),
                   R"("https://example.com/shop/")",
                   Kind::DataCorrupted},
        BadProject{"folderOnAnotherHost",
                   QStringLiteral("directoryURL"),
                   R"("file://server/share/shop/")",
                   Kind::DataCorrupted},
        BadProject{"networkShare",
                   QStringLiteral("directoryURL"),
                   R"("file:////server/share/shop/")",
                   Kind::DataCorrupted},
        BadProject{"relativeFolder",
                   QStringLiteral("directoryURL"),
                   R"("file:Sites/shop/")",
                   Kind::DataCorrupted},
        BadProject{"folderWithQuery",
                   QStringLiteral("directoryURL"),
                   R"("file:///home/dev/shop/?x=1")",
                   Kind::DataCorrupted},
        BadProject{"nulInFolder",
                   QStringLiteral("directoryURL"),
                   R"("file:///home/dev/shop%00/")",
                   Kind::DataCorrupted},
        BadProject{"folderNotUtf8",
                   QStringLiteral("directoryURL"),
                   R"("file:///home/dev/F%FFB/")",
                   Kind::DataCorrupted},
        BadProject{"runtimeIDAsObject",
                   QStringLiteral("runtimeID"),
                   R"({"rawValue":"tavolen-runtime"})",
                   Kind::TypeMismatch},
        BadProject{"definitionWithoutMembers",
                   QStringLiteral("customEnvironmentDefinition"),
                   R"({"id":"x"})",
                   Kind::KeyNotFound},
        BadProject{"stateAsText", QStringLiteral("state"), R"("running")", Kind::TypeMismatch}),
    testing::CaseName());

// A directoryURL text as written in a document and the local path it must name.
struct FolderAddress
{
    const char *name;
    QByteArray json;
    QString path;
};

class ProjectFolderAddress : public ::testing::TestWithParam<FolderAddress>
{};

// A folder's address names the same folder once read, and every save writes it so that it reads
// back the same.
TEST_P(ProjectFolderAddress, NamesItsFolderAndSurvivesEverySave)
{
    const Project project
        = readProject(withMember(QStringLiteral("directoryURL"), GetParam().json));
    // Both checks are needed: the path must come out decoded, and the URL must equal the one
    // fromLocalFile builds, so different spellings read to one value.
    EXPECT_EQ(project.directoryURL.toLocalFile(), GetParam().path);
    EXPECT_EQ(project.directoryURL, QUrl::fromLocalFile(GetParam().path));
    // Writing in each style and reading back must give an equal project, so that value must itself
    // read back unchanged.
    for (const JsonStyle style : {JsonStyle::StoredFile, JsonStyle::ServiceMessage}) {
        EXPECT_EQ(readProject(writeJson(project.toJson(), style), style), project);
    }
}

// Raw and percent-escaped forms of the same character, with escapes in either letter case, all
// read to one path. Escaped %, space, ? and # become plain characters. Multi-byte escapes decode
// to letters, and the file: form without // is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    ProjectFolderAddress,
    ::testing::Values(
        FolderAddress{
            "plain", R"("file:///home/dev/Sites/shop/")", QStringLiteral("/home/dev/Sites/shop/")},
        FolderAddress{"noncharacter",
                      R"("file:///home/dev/F\uFFFFB/")",
                      QStringLiteral("/home/dev/F\uFFFFB/")},
        FolderAddress{"noncharacterEscaped",
                      R"("file:///home/dev/F%EF%BF%BFB/")",
                      QStringLiteral("/home/dev/F\uFFFFB/")},
        FolderAddress{"lowerCaseEscapes",
                      R"("file:///home/dev/F%ef%bf%bfB/")",
                      QStringLiteral("/home/dev/F\uFFFFB/")},
        FolderAddress{"lastNoncharacter",
                      R"("file:///home/dev/%F4%8F%BF%BF")",
                      QStringLiteral("/home/dev/\U0010FFFF")},
        FolderAddress{"escapedSigns",
                      R"("file:///home/dev/50%25%20off%3F%23/")",
                      QStringLiteral("/home/dev/50% off?#/")},
        FolderAddress{"cyrillic",
                      R"("file:///home/dev/%D0%BA%D0%B0%D1%84%D0%B5")",
                      QStringLiteral("/home/dev/кафе")},
        FolderAddress{"noAuthority", R"("file:/home/dev/shop")", QStringLiteral("/home/dev/shop")}),
    testing::CaseName());

TEST(Project, ADocumentThatIsNoObjectFails)
{
    // An array, null and a bare string all fail, since a project must be an object.
    for (const QByteArray &document : {QByteArray("[]"), QByteArray("null"), QByteArray("\"x\"")}) {
        EXPECT_THROW((void)readProject(document), JsonDecodeError) << document.toStdString();
    }
}

TEST(ProjectState, WritesOneKeyNamingTheCase)
{
    // A state is an object with one key naming its case; only failed carries a payload, its
    // message.
    EXPECT_EQ(writeJson(ProjectState::stopped().toJson(), JsonStyle::ServiceMessage),
              QByteArray(R"({"stopped":{}})"));
    const ProjectState failure = ProjectState::failed(
        QStringLiteral("One or more project services stopped unexpectedly."));
    EXPECT_EQ(writeJson(failure.toJson(), JsonStyle::ServiceMessage),
              QByteArray(R"({"failed":{"message":"One or more project services stopped )"
                         R"(unexpectedly."}})"));
    for (const ProjectState &state : {ProjectState::stopped(),
                                      ProjectState::starting(),
                                      ProjectState::running(),
                                      ProjectState::stopping(),
                                      failure}) {
        // Every case, failure included, must read back equal from the stored style.
        const QByteArray stored = writeJson(state.toJson(), JsonStyle::StoredFile);
        EXPECT_EQ(decodeJson(stored, JsonStyle::StoredFile, &ProjectState::fromJson), state);
    }
    // A default-constructed state equals stopped.
    EXPECT_EQ(ProjectState(), ProjectState::stopped());
    EXPECT_EQ(failure.failureMessage(),
              QStringLiteral("One or more project services stopped unexpectedly."));
    EXPECT_EQ(ProjectState::running().failureMessage(), std::nullopt);
}

// One state document and its outcome. An empty expected means reading must fail with kind, and
// wrongKeyCount says whether that failure must be the key-count one.
struct StateDocument
{
    const char *name;
    QByteArray document;
    std::optional<ProjectState> expected; // none: the read fails
    Kind kind = Kind::TypeMismatch;
    bool wrongKeyCount = false;
};

class ProjectStateReading : public ::testing::TestWithParam<StateDocument>
{};

TEST_P(ProjectStateReading, GivesTheCaseOrAClearError)
{
    const StateDocument &item = GetParam();
    try {
        const ProjectState state
            = decodeJson(item.document, JsonStyle::StoredFile, &ProjectState::fromJson);
        ASSERT_TRUE(item.expected.has_value()) << "read " << ::testing::PrintToString(state);
        EXPECT_EQ(state, *item.expected);
    } catch (const JsonDecodeError &error) {
        ASSERT_FALSE(item.expected.has_value()) << error.description().toStdString();
        EXPECT_EQ(error.kind(), item.kind) << error.description().toStdString();
        // Comparing the description separates the key-count failure from other TypeMismatch
        // errors, such as bareText.
        EXPECT_EQ(error.description() == keyCountDescription, item.wrongKeyCount)
            << error.description().toStdString();
    }
}

// Unknown keys are ignored, so "note" beside running still reads. The object must still hold
// exactly one known case key, so none, two, or only a differently cased or unknown key all fail
// the count. A payload must be an object whose extra members are ignored. failed needs a string
// message, which may be empty.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    ProjectStateReading,
    ::testing::Values(
        StateDocument{"starting", R"({"starting":{}})", ProjectState::starting()},
        StateDocument{"stopping", R"({"stopping":{}})", ProjectState::stopping()},
        StateDocument{"failedWithEmptyMessage",
                      R"({"failed":{"message":""}})",
                      ProjectState::failed(QString())},
        StateDocument{
            "runningIgnoresAMessage", R"({"running":{"message":"x"}})", ProjectState::running()},
        StateDocument{"otherKeysIgnored", R"({"running":{},"note":1})", ProjectState::running()},
        StateDocument{"noKeys", "{}", std::nullopt, Kind::TypeMismatch, true},
        StateDocument{
            "twoCases", R"({"running":{},"stopped":{}})", std::nullopt, Kind::TypeMismatch, true},
        StateDocument{
            "caseInOtherLetterCase", R"({"Running":{}})", std::nullopt, Kind::TypeMismatch, true},
        StateDocument{"onlyStrangers", R"({"note":{}})", std::nullopt, Kind::TypeMismatch, true},
        StateDocument{"failedWithoutMessage", R"({"failed":{}})", std::nullopt, Kind::KeyNotFound},
        StateDocument{
            "failedMessageNumber", R"({"failed":{"message":1}})", std::nullopt, Kind::TypeMismatch},
        StateDocument{"runningNull", R"({"running":null})", std::nullopt, Kind::ValueNotFound},
        StateDocument{"runningTrue", R"({"running":true})", std::nullopt, Kind::TypeMismatch},
        StateDocument{"bareText", R"("running")", std::nullopt, Kind::TypeMismatch}),
    testing::CaseName());

TEST(ProjectState, KeyCountErrorSitsAtTheStatesPath)
{
    // A two-element array whose second project has an empty state object, so the key-count error
    // arises inside element 1.
    const QByteArray list = "[" + writeJson(minimalProject().toJson(), JsonStyle::StoredFile) + ","
                            + withMember(QStringLiteral("state"), "{}") + "]";
    try {
        (void)decodeJson(list, JsonStyle::StoredFile, [](const JsonDecoder &root) {
            return root.array(&Project::fromJson);
        });
        FAIL() << "read";
    } catch (const JsonDecodeError &error) {
        EXPECT_EQ(error.kind(), Kind::TypeMismatch);
        EXPECT_EQ(error.description(), keyCountDescription);
        EXPECT_EQ(error.typeName(), QStringLiteral("ProjectState"));
        // The coding path gains "[1]" from the array before the member name, and typeName names
        // ProjectState rather than Project.
        EXPECT_EQ(error.codingPath(),
                  (QStringList{QStringLiteral("[1]"), QStringLiteral("state")}));
    }
}

TEST(ProjectRecords, EqualityMindsCasesAndPayloads)
{
    // Failures differ by message, and an empty message still differs from stopped.
    EXPECT_NE(ProjectState::failed(QStringLiteral("a")), ProjectState::failed(QStringLiteral("b")));
    EXPECT_NE(ProjectState::failed(QString()), ProjectState::stopped());

    using Status = DevelopmentRuntimeStatus;
    // Status values compare by case and by their text, so the same text under notRunning and ready
    // differs; ready has a version but no message.
    EXPECT_EQ(Status::notRunning(QStringLiteral("down")),
              Status::notRunning(QStringLiteral("down")));
    EXPECT_NE(Status::notRunning(QStringLiteral("0.1.0")), Status::ready(QStringLiteral("0.1.0")));
    EXPECT_NE(Status::ready(QStringLiteral("0.1.0")), Status::ready(QStringLiteral("0.2.0")));
    EXPECT_EQ(Status::notInstalled(), Status::notInstalled());
    EXPECT_EQ(Status::ready(QStringLiteral("0.1.0")).version(), QStringLiteral("0.1.0"));
    EXPECT_EQ(Status::ready(QStringLiteral("0.1.0")).message(), std::nullopt);

    Project off = minimalProject();
    off.lanAccessEnabled = false;
    // An explicit false lanAccessEnabled is not equal to an unset one.
    EXPECT_NE(off, minimalProject()) << "absent differs from false";

    // Runtime IDs compare their text exactly, letter case included.
    EXPECT_NE(DevelopmentRuntimeID{QStringLiteral("Tavolen-runtime")},
              DevelopmentRuntimeID::tavolenRuntime());
    EXPECT_EQ(DevelopmentRuntimeID::tavolenRuntime().rawValue, QStringLiteral("tavolen-runtime"));
}

TEST(ProjectRecords, TextValuesAreExact)
{
    // Desired-state text conversion is exact and case sensitive; unmatched text gives nullopt.
    EXPECT_EQ(projectDesiredStateFromText(u"running"), ProjectDesiredState::Running);
    EXPECT_EQ(projectDesiredStateFromText(u"Stopped"), std::nullopt);
    EXPECT_EQ(toText(ProjectDesiredState::Stopped), QStringLiteral("stopped"));

    QStringList texts;
    // Each service must round trip through its text, and the joined texts fix both the names and
    // the order allProjectLogServices returns.
    for (const auto service : allProjectLogServices()) {
        texts.append(toText(service));
        EXPECT_EQ(projectLogServiceFromText(toText(service)), service);
    }
    EXPECT_EQ(texts.join(u','), QStringLiteral("app,database,node,https"));
    EXPECT_EQ(projectLogServiceFromText(u"proxy"), std::nullopt);

    const JsonValue unknown = QStringLiteral("web");
    // From JSON, an unknown service name is DataCorrupted rather than an empty result.
    try {
        (void)projectLogServiceFromJson(JsonDecoder(unknown, JsonStyle::ServiceMessage));
        FAIL() << "read";
    } catch (const JsonDecodeError &error) {
        EXPECT_EQ(error.kind(), Kind::DataCorrupted);
    }
    const JsonValue node = QStringLiteral("node");
    EXPECT_EQ(projectLogServiceFromJson(JsonDecoder(node, JsonStyle::ServiceMessage)),
              ProjectLogService::Node);
}

TEST(ProjectRecords, HashableValuesServeAsSetMembers)
{
    // Two of the three IDs have the same text, so the set holds two; the check below shows the
    // hash depends only on that text and the seed.
    const QSet<DevelopmentRuntimeID> ids{DevelopmentRuntimeID::tavolenRuntime(),
                                         DevelopmentRuntimeID{QStringLiteral("tavolen-runtime")},
                                         DevelopmentRuntimeID{QStringLiteral("Tavolen-runtime")}};
    EXPECT_EQ(ids.size(), 2);
    EXPECT_EQ(qHash(DevelopmentRuntimeID::tavolenRuntime(), 7),
              qHash(QStringLiteral("tavolen-runtime"), 7))
        << "hashing uses the text alone";

    const QList<ProjectLogService> services = allProjectLogServices();
    // The four services are distinct set members, and the repeated Running collapses to one.
    EXPECT_EQ(QSet<ProjectLogService>(services.begin(), services.end()).size(), 4);
    EXPECT_EQ((QSet<ProjectDesiredState>{ProjectDesiredState::Running,
                                         ProjectDesiredState::Stopped,
                                         ProjectDesiredState::Running})
                  .size(),
              2);
    using FileStatus = ProjectWorkspaceGenerationResult::FileStatus;
    EXPECT_EQ((QSet<FileStatus>{FileStatus::Created, FileStatus::Unchanged}).size(), 2);
}

TEST(ProjectRuntimeResourceUsage, RoundTripsTheFullUnsignedRange)
{
    // Memory at the quint64 maximum must be written as the full number and read back equal.
    const ProjectRuntimeResourceUsage usage{3, std::numeric_limits<quint64>::max(), 0};
    const QByteArray message = writeJson(usage.toJson(), JsonStyle::ServiceMessage);
    EXPECT_TRUE(message.contains("18446744073709551615")) << message.toStdString();
    EXPECT_EQ(
        decodeJson(message, JsonStyle::ServiceMessage, &ProjectRuntimeResourceUsage::fromJson),
        usage);

    // Refused are a negative value, one past the maximum, a missing member, a count given as text,
    // and a fractional size.
    for (const QByteArray &bad :
         {QByteArray(R"({"activeServiceCount":1,"reservedMemoryInBytes":-1,"diskUsageInBytes":0})"),
          QByteArray(R"({"activeServiceCount":1,"reservedMemoryInBytes":18446744073709551616,)"
                     R"("diskUsageInBytes":0})"),
          QByteArray(R"({"activeServiceCount":1,"reservedMemoryInBytes":1})"),
          QByteArray(
              R"({"activeServiceCount":"1","reservedMemoryInBytes":1,"diskUsageInBytes":0})"),
          QByteArray(
              R"({"activeServiceCount":1,"reservedMemoryInBytes":1,"diskUsageInBytes":0.5})")}) {
        EXPECT_THROW((void)decodeJson(
                         bad, JsonStyle::ServiceMessage, &ProjectRuntimeResourceUsage::fromJson),
                     JsonDecodeError)
            << bad.toStdString();
    }
}

} // namespace

} // namespace tavolen::core
