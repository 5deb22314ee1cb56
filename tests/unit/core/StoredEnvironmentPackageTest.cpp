/*
 * Tests stored environment packages: how an identifier becomes a folder name under the runtime's
 * environments folder, the text form of component roles, the manifest document's strict format,
 * and how recording a template merges into a manifest. Manifests are built from the helpers here,
 * written with document() and read with fromDocument(), which must throw JsonDecodeError or
 * JsonSyntaxError on any document out of format. A package's readManifest instead returns nullopt
 * on a missing or broken file, and the catalog lists only the manifests it can read.
 */
#include "core/StoredEnvironmentPackage.h"

#include "core/Files.h"
#include "core/StoredEnvironmentCatalog.h"

#include "DocumentChecks.h"
#include "FifoAtPath.h"
#include "support/CaseName.h"
#include "support/FileSizeLimit.h"
#include "support/PrintTo.h"
#include "support/TemporaryFolder.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace tavolen::core {

namespace {

using Role = StoredEnvironmentComponentRole;

// A fixed runtime root: the folder tests only compute paths and touch no disk.
const TavolenRuntimePaths runtime{QStringLiteral("/data/Tavolen/Runtime")};

// The identifier given to package() and the folder name expected under environments/.
struct FolderCase
{
    const char *name;
    QString identifier;
    QString folder;
};

class StoredEnvironmentPackageFolder : public ::testing::TestWithParam<FolderCase>
{};

TEST_P(StoredEnvironmentPackageFolder, IsTheSafeNameUnderEnvironments)
{
    // Both the path and the URL of the package folder must come from the same name.
    const StoredEnvironmentPackage package
        = StoredEnvironmentPackage::package(GetParam().identifier, runtime);
    EXPECT_EQ(package.directoryPath(),
              QStringLiteral("/data/Tavolen/Runtime/environments/") + GetParam().folder);
    EXPECT_EQ(package.directoryURL,
              QUrl::fromLocalFile(QStringLiteral("/data/Tavolen/Runtime/environments/")
                                  + GetParam().folder));
}

// Blank, slash, colon, plus, tab, backslash and a lone surrogate each become '_'. Each scalar
// outside the basic plane becomes one '_', so a two-scalar flag gives "__". Combining marks,
// variation selectors, and letters and digits of other scripts stay. An empty identifier becomes
// "environment", and ".." keeps its dots, giving "...tavolenenvironment".
INSTANTIATE_TEST_SUITE_P(
    Cases,
    StoredEnvironmentPackageFolder,
    ::testing::Values(
        FolderCase{"builtIn",
                   QStringLiteral("apache-php-8.4"),
                   QStringLiteral("apache-php-8.4.tavolenenvironment")},
        FolderCase{"custom",
                   QStringLiteral("custom-nginx-php-8.4"),
                   QStringLiteral("custom-nginx-php-8.4.tavolenenvironment")},
        FolderCase{"blankAndSlash",
                   QStringLiteral("Mein Büro/Test"),
                   QStringLiteral("Mein_Büro_Test.tavolenenvironment")},
        FolderCase{"twoDots", QStringLiteral(".."), QStringLiteral("...tavolenenvironment")},
        FolderCase{"empty", QString(), QStringLiteral("environment.tavolenenvironment")},
        FolderCase{
            "emoji", QStringLiteral("a\U0001F600b"), QStringLiteral("a_b.tavolenenvironment")},
        FolderCase{"flagIsTwoScalars",
                   QStringLiteral("x\U0001F1E9\U0001F1EA"),
                   QStringLiteral("x__.tavolenenvironment")},
        FolderCase{"combiningMarkStays",
                   QStringLiteral("cafe\u0301"),
                   QStringLiteral("cafe\u0301.tavolenenvironment")},
        FolderCase{"variationSelectorStays",
                   QStringLiteral("\u2764\uFE0F"),
                   QStringLiteral("_\uFE0F.tavolenenvironment")},
        FolderCase{"otherScripts",
                   QStringLiteral("\u0645\u0662\u4E2D"),
                   QStringLiteral("\u0645\u0662\u4E2D.tavolenenvironment")},
        FolderCase{"symbolsAndControls",
                   QStringLiteral("a:b+c\td\\e"),
                   QStringLiteral("a_b_c_d_e.tavolenenvironment")},
        FolderCase{"loneSurrogate",
                   QString(QChar(0xD800)) + QStringLiteral("x"),
                   QStringLiteral("_x.tavolenenvironment")}),
    testing::CaseName());

// Roles are listed in declaration order and each text reads back to its role. Unknown or
// differently cased texts give nullopt, so "Node" is refused. The database template file is
// database.ext4.
TEST(StoredEnvironmentComponentRole, TextsInDeclarationOrder)
{
    EXPECT_EQ(allStoredEnvironmentComponentRoles(),
              (QList<Role>{Role::Application, Role::Database, Role::Node}));
    for (const Role role : allStoredEnvironmentComponentRoles()) {
        EXPECT_EQ(storedEnvironmentComponentRoleFromText(toText(role)), role);
    }
    EXPECT_EQ(storedEnvironmentComponentRoleFromText(u"worker"), std::nullopt);
    EXPECT_EQ(storedEnvironmentComponentRoleFromText(u"Node"), std::nullopt);
    EXPECT_NE(qHash(Role::Database), qHash(Role::Node));
    EXPECT_EQ(StoredEnvironmentPackage::templateFileName(Role::Database),
              QStringLiteral("database.ext4"));
}

EnvironmentDefinition apachePhp84()
{
    return EnvironmentDefinition{
        QStringLiteral("apache-php-8.4"),
        QStringLiteral("environment.apachePHP.8.4.name"),
        Environment::Category::Web,
        {{QStringLiteral("apache"), std::nullopt, true},
         {QStringLiteral("php"), QStringLiteral("8.4"), true}},
        true,
        false,
    };
}

QDateTime storedDate(const char *text)
{
    // ISO text with optional milliseconds; a trailing Z gives a UTC time.
    return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODateWithMs);
}

// Each role gets its own template file name and the key "key-" plus its role text; the image text
// is the same for all of them.
StoredEnvironmentComponent component(Role role)
{
    return StoredEnvironmentComponent{role,
                                      StoredEnvironmentPackage::templateFileName(role),
                                      QStringLiteral("docker.io/library/php:8.4.11-apache"),
                                      QStringLiteral("key-") + toText(role)};
}

// Holds only Application and Node, so the recording test can insert Database between them.
StoredEnvironmentManifest manifest()
{
    return StoredEnvironmentManifest{1,
                                     apachePhp84(),
                                     storedDate("2025-03-01T10:00:00Z"),
                                     storedDate("2025-03-02T11:30:15Z"),
                                     {component(Role::Application), component(Role::Node)}};
}

TEST(StoredEnvironmentManifest, WritesTheStoredFormAndReadsItBack)
{
    StoredEnvironmentManifest written = manifest();
    // A fraction of .875 seconds, which the written document must drop.
    written.updatedAt = storedDate("2025-03-02T11:30:15.875Z");
    const QByteArray document = written.document();

    // Sorted members, escaped slashes, whole-second UTC dates.
    const QList<qsizetype> positions{document.indexOf("\"components\""),
                                     document.indexOf("\"createdAt\""),
                                     document.indexOf("\"definition\""),
                                     document.indexOf("\"schemaVersion\""),
                                     document.indexOf("\"updatedAt\"")};
    // indexOf gives -1 for a missing key. Requiring the positions to be sorted and the first to be
    // above zero therefore also proves that all five keys are present, in alphabetical order.
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()) && positions.first() > 0)
        << document.constData();
    EXPECT_TRUE(document.contains(R"("docker.io\/library\/php:8.4.11-apache")"));
    // Either spacing around the colon is accepted; only the whole-second UTC text is required.
    EXPECT_TRUE(document.contains(R"("updatedAt" : "2025-03-02T11:30:15Z")")
                || document.contains(R"("updatedAt": "2025-03-02T11:30:15Z")"))
        << document.constData();
    EXPECT_TRUE(document.contains('\n'));
    // Reading back equals manifest(), whose update time has no fraction, so the fraction was
    // dropped on write.
    EXPECT_EQ(StoredEnvironmentManifest::fromDocument(document), manifest());
}

TEST(StoredEnvironmentManifest, AnotherSchemaVersionStillReads)
{
    StoredEnvironmentManifest later = manifest();
    later.schemaVersion = 2;
    // A schema version other than 1 is still decoded and kept as 2.
    EXPECT_EQ(StoredEnvironmentManifest::fromDocument(later.document()).schemaVersion, 2);
}

TEST(StoredEnvironmentManifest, EveryTruncationIsRefused)
{
    testing::expectEveryTruncationRefused(manifest().document(), [](const QByteArray &document) {
        return StoredEnvironmentManifest::fromDocument(document);
    });
}

struct BadManifest
{
    const char *name;
    QByteArray from;
    QByteArray to;
};

class StoredEnvironmentManifestRefuses : public ::testing::TestWithParam<BadManifest>
{};

TEST_P(StoredEnvironmentManifestRefuses, TheWholeFile)
{
    QByteArray document = manifest().document();
    // The ASSERT makes sure the replacement really changes the document; replace changes every
    // occurrence.
    ASSERT_TRUE(document.contains(GetParam().from)) << GetParam().from.constData();
    document.replace(GetParam().from, GetParam().to);
    EXPECT_THROW((void)StoredEnvironmentManifest::fromDocument(document), JsonDecodeError)
        << document.constData();
}

// Each case changes one piece of valid text so the JSON still parses and only the decoder can
// refuse it. "node" as a quoted string matches only the role text, not node.ext4. componentsAsText
// moves the array under an ignored key to keep the brackets balanced. 99999999999999999999 lies
// above the 64-bit range.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    StoredEnvironmentManifestRefuses,
    ::testing::Values(
        BadManifest{"fractionalSeconds", "2025-03-01T10:00:00Z", "2025-03-01T10:00:00.500Z"},
        BadManifest{"dateWithoutZone", "2025-03-01T10:00:00Z", "2025-03-01T10:00:00"},
        BadManifest{"dateAsNumber", "\"2025-03-01T10:00:00Z\"", "762516000"},
        BadManifest{"unknownRole", "\"node\"", "\"worker\""},
        BadManifest{"missingTemplateKey", "\"templateKey\"", "\"templateKeys\""},
        BadManifest{"nullFileName", "\"node.ext4\"", "null"},
        BadManifest{"malformedDefinition", "\"web\"", "\"api\""},
        BadManifest{"schemaVersionAsText", "\"schemaVersion\" : 1", "\"schemaVersion\" : \"1\""},
        BadManifest{"oversizedSchemaVersion",
                    "\"schemaVersion\" : 1",
                    "\"schemaVersion\" : 99999999999999999999"},
        BadManifest{"componentsAsText",
                    "\"components\" : [",
                    "\"components\" : \"none\", \"ignored\" : ["}),
    testing::CaseName());

TEST(StoredEnvironmentManifest, RefusesDocumentsThatAreNotManifests)
{
    // Well-formed JSON that is not a manifest is a decode error, while deep nesting is refused by
    // the parser.
    EXPECT_THROW((void)StoredEnvironmentManifest::fromDocument("{}"), JsonDecodeError);
    EXPECT_THROW((void)StoredEnvironmentManifest::fromDocument("[]"), JsonDecodeError);
    EXPECT_THROW((void)StoredEnvironmentManifest::fromDocument(testing::deeplyNested()),
                 JsonSyntaxError);
}

TEST(StoredEnvironmentManifest, RecordingATemplateKeepsOtherRolesSortedAndTheFirstCreation)
{
    const QDateTime now = storedDate("2025-04-01T08:00:00Z");
    // Adding a Database component puts it between Application and Node in role order, keeps the
    // first creation date, sets the update time to now, and keeps schema version 1.
    const StoredEnvironmentManifest updated = StoredEnvironmentManifest::recording(
        manifest(), apachePhp84(), component(Role::Database), now);
    EXPECT_EQ(updated.components,
              (QList<StoredEnvironmentComponent>{
                  component(Role::Application), component(Role::Database), component(Role::Node)}));
    EXPECT_EQ(updated.createdAt, manifest().createdAt);
    EXPECT_EQ(updated.updatedAt, now);
    EXPECT_EQ(updated.schemaVersion, 1);

    StoredEnvironmentComponent newer = component(Role::Node);
    newer.templateKey = QStringLiteral("newer");
    const StoredEnvironmentManifest replaced
        = StoredEnvironmentManifest::recording(updated, apachePhp84(), newer, now);
    EXPECT_EQ(replaced.components.size(), 3);
    EXPECT_EQ(replaced.components.constLast(), newer);

    const StoredEnvironmentManifest first
        = StoredEnvironmentManifest::recording(std::nullopt, apachePhp84(), newer, now);
    EXPECT_EQ(first.createdAt, now);
    EXPECT_EQ(first.components, QList<StoredEnvironmentComponent>{newer});
}

TEST(StoredEnvironmentPackage, WritesItsManifestWholeAndReadsItBack)
{
    const testing::TemporaryFolder folder;
    const TavolenRuntimePaths paths{folder.filePath(QStringLiteral("Runtime"))};
    const StoredEnvironmentPackage package
        = StoredEnvironmentPackage::package(QStringLiteral("apache-php-8.4"), paths);
    // No manifest file yet gives nullopt, not an error.
    EXPECT_EQ(package.readManifest(), std::nullopt);

    package.writeManifest(manifest());
    EXPECT_EQ(package.readManifest(), manifest());
    EXPECT_EQ(package.templateFile(Role::Node),
              package.directoryPath() + QStringLiteral("/node.ext4"));

    StoredEnvironmentManifest larger = manifest();
    larger.components.append(component(Role::Database));
    {
        // A 64-byte limit, which the larger document exceeds, so the write throws. The earlier
        // manifest must still read whole afterwards.
        const testing::FileSizeLimit limit(64);
        EXPECT_THROW(package.writeManifest(larger), FileError);
    }
    EXPECT_EQ(package.readManifest(), manifest());

    // A truncated manifest written straight to the file makes readManifest return nullopt instead
    // of throwing.
    folder.write(QStringLiteral("Runtime/environments/apache-php-8.4.tavolenenvironment/"
                                "environment.json"),
                 "{\"schemaVersion\":");
    EXPECT_EQ(package.readManifest(), std::nullopt);
}

class StoredEnvironmentCatalogTest : public ::testing::Test
{
protected:
    // Writes environment.json inside the named folder under Runtime/environments;
    // TemporaryFolder's write returns a value that is discarded.
    void writeManifest(const QString &folderName, const QByteArray &document) const
    {
        (void)m_folder.write(QStringLiteral("Runtime/environments/") + folderName
                                 + QStringLiteral("/environment.json"),
                             document);
    }

    [[nodiscard]] QList<StoredEnvironmentManifest> manifests() const
    {
        // A new catalog on each call, so it reads whatever is on disk at that moment.
        return StoredEnvironmentCatalog{m_paths}.manifests();
    }

    testing::TemporaryFolder m_folder;
    // Initialised from m_folder, which is declared first and so is already built when this member
    // is.
    TavolenRuntimePaths m_paths{m_folder.filePath(QStringLiteral("Runtime"))};
};

TEST_F(StoredEnvironmentCatalogTest, WithoutTheFolderListsNothing)
{
    // Neither a missing environments folder nor a file in its place is an error; both list
    // nothing.
    EXPECT_TRUE(manifests().isEmpty());
    (void)m_folder.write(QStringLiteral("Runtime/environments"), "a file, not a folder");
    EXPECT_TRUE(manifests().isEmpty());
}

TEST_F(StoredEnvironmentCatalogTest, ListsEveryReadableManifestAndSkipsTheRest)
{
    StoredEnvironmentManifest second = manifest();
    // A different id, so the two manifests that should be listed are distinct.
    second.definition.id = QStringLiteral("custom-nginx-php-8.3");

    writeManifest(QStringLiteral("apache-php-8.4.tavolenenvironment"), manifest().document());
    // A folder name without the .tavolenenvironment suffix, but its manifest is expected in the
    // list.
    writeManifest(QStringLiteral("notes"), second.document());
    // The empty object, the fractional date and the unknown role each fail to decode and must be
    // skipped rather than fail the whole listing.
    writeManifest(QStringLiteral("empty.tavolenenvironment"), "{}");
    // manifest() is written both here and in the suffixed folder, yet the count below is two, so
    // only one of these copies is listed.
    writeManifest(QStringLiteral(".cache"), manifest().document());
    writeManifest(QStringLiteral("fraction.tavolenenvironment"),
                  QByteArray(manifest().document())
                      .replace("2025-03-01T10:00:00Z", "2025-03-01T10:00:00.5Z"));
    writeManifest(QStringLiteral("worker.tavolenenvironment"),
                  QByteArray(manifest().document()).replace("\"node\"", "\"worker\""));
    (void)m_folder.write(QStringLiteral("Runtime/environments/plain-file"), manifest().document());
    QDir().mkpath(m_paths.environmentsDirectory() + QStringLiteral("/no-manifest"));
    const QString fifoFolder = m_paths.environmentsDirectory() + QStringLiteral("/fifo");
    QDir().mkpath(fifoFolder);
    // A FIFO in place of environment.json must be skipped without hanging the listing.
    const testing::FifoAtPath fifo(fifoFolder + QStringLiteral("/environment.json"));

    const QList<StoredEnvironmentManifest> listed = manifests();
    // Only two of the entries survive: second from notes and one copy of manifest().
    ASSERT_EQ(listed.size(), 2);
    EXPECT_TRUE(listed.contains(manifest()));
    EXPECT_TRUE(listed.contains(second));
}

} // namespace

} // namespace tavolen::core
