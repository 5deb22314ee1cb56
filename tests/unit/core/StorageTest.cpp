/*
 * Tests the two JSON list storages through one typed suite. Each trait struct supplies a storage
 * type, a sample list, and load and save wrappers that run the storage's operations through
 * runSync, while the JsonListStorage fixture gives every test a fresh temporary folder and a path
 * two folders deep. The typed tests cover missing folders, bad content, a folder or FIFO at the
 * path, a size-limited save, an uncreatable folder and a remote URL. The untyped tests then check
 * the project file's layout, whole-second dates, error paths, and where the files live under
 * XDG_DATA_HOME.
 */
#include "core/ApplicationDataFolder.h"
#include "core/Files.h"
#include "core/JSONEnvironmentDefinitionStorage.h"
#include "core/JSONProjectStorage.h"

#include "FifoAtPath.h"
#include "RecordPrinters.h"
#include "support/FileSizeLimit.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace tavolen::core {

namespace {

using testing::runSync;

// Two components, the first with no version, so both an empty and a set optional are stored. The
// values are positional and follow EnvironmentDefinition's member order.
EnvironmentDefinition customDefinition(const QString &id)
{
    return EnvironmentDefinition{
        id,
        QStringLiteral("environment.custom.name"),
        Environment::Category::Web,
        {{QStringLiteral("nginx"), std::nullopt, true},
         {QStringLiteral("php"), QStringLiteral("8.4"), true}},
        true,
        false,
    };
}

// Fills the id, name, folder, domain, environment and creation date; other members keep Project's
// defaults.
Project project(const char *uuid, const QString &name)
{
    Project project;
    project.id = QUuid::fromString(QLatin1String(uuid));
    project.name = name;
    project.directoryURL = QUrl::fromLocalFile(QStringLiteral("/home/dev/Sites/") + name);
    project.localDomain = name + QStringLiteral(".test");
    project.environmentID = QStringLiteral("apache-php-8.4");
    project.createdAt = QDateTime::fromSecsSinceEpoch(1772357400, Qt::UTC);
    return project;
}

// shop sets many optional members and blog sets only the basics, so one list round-trips both a
// full and a sparse record.
QList<Project> twoProjects()
{
    Project shop = project("6F9619FF-8B86-D011-B42D-00C04FC964FF", QStringLiteral("shop"));
    shop.directoryBookmarkData = QByteArray("bookmark");
    shop.hostPort = 8080;
    shop.customEnvironmentDefinition = customDefinition(QStringLiteral("custom-nginx-php-8.4"));
    // The same id as the custom definition built just above.
    shop.environmentID = QStringLiteral("custom-nginx-php-8.4");
    shop.runtimeID = DevelopmentRuntimeID::tavolenRuntime();
    shop.state = ProjectState::failed(QStringLiteral("It broke."));
    shop.desiredState = ProjectDesiredState::Running;
    shop.lastStartedAt = shop.createdAt.addDays(1);
    shop.lanAccessEnabled = true;
    return {shop, project("0F8FAD5B-D9CB-469F-A165-70867728950E", QStringLiteral("blog"))};
}

// What the typed tests need to know of each storage.
struct ProjectsFile
{
    using Storage = JSONProjectStorage;
    using Record = Project;
    // Returns a new list on each call, so tests can compare a loaded list with a freshly built
    // sample.
    static QList<Project> sample() { return twoProjects(); }
    static QList<Project> load(Storage &storage) { return runSync(storage.loadProjects()); }
    // Takes the list by value and moves it into the storage call.
    static void save(Storage &storage, QList<Project> list)
    {
        runSync(storage.saveProjects(std::move(list)));
    }
};

struct DefinitionsFile
{
    using Storage = JSONEnvironmentDefinitionStorage;
    using Record = EnvironmentDefinition;
    static QList<EnvironmentDefinition> sample()
    {
        return {customDefinition(QStringLiteral("custom-a")),
                customDefinition(QStringLiteral("custom-b"))};
    }
    static QList<EnvironmentDefinition> load(Storage &storage)
    {
        return runSync(storage.loadDefinitions());
    }
    static void save(Storage &storage, QList<EnvironmentDefinition> list)
    {
        runSync(storage.saveDefinitions(std::move(list)));
    }
};

// Typed over the trait structs. Each test gets its own TemporaryFolder member, and storage()
// builds a new storage for the same file on each call, so a load can be checked against what an
// earlier storage saved.
template<typename File>
class JsonListStorage : public ::testing::Test
{
protected:
    // Inside folders that do not exist yet.
    [[nodiscard]] QString path() const
    {
        return m_folder.filePath(QStringLiteral("share/pellwick/list.json"));
    }
    [[nodiscard]] typename File::Storage storage() const
    {
        // The storage is given a local file URL built from path().
        return typename File::Storage(QUrl::fromLocalFile(path()));
    }
    [[nodiscard]] QStringList folderEntries() const
    {
        // Lists files in the folder of list.json, Hidden included, so that dot-named leftovers
        // would also show up.
        return QDir(QFileInfo(path()).absolutePath()).entryList(QDir::Files | QDir::Hidden);
    }

    testing::TemporaryFolder m_folder;
};

using Files = ::testing::Types<ProjectsFile, DefinitionsFile>;
TYPED_TEST_SUITE(JsonListStorage, Files);

// A load with the folders missing returns empty and creates nothing; the first save creates both
// folders; an empty list is then written as the exact text [].
TYPED_TEST(JsonListStorage, MissingFolderLoadsEmptyAndTheFirstSaveCreatesIt)
{
    auto storage = this->storage();
    EXPECT_TRUE(TypeParam::load(storage).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(this->path()).absolutePath())) << "nothing created";

    TypeParam::save(storage, TypeParam::sample());
    EXPECT_EQ(TypeParam::load(storage), TypeParam::sample()) << "list order is kept";
    // Only list.json is left after the save, with no other file beside it.
    EXPECT_EQ(this->folderEntries(), QStringList{QStringLiteral("list.json")});

    TypeParam::save(storage, {});
    EXPECT_EQ(readFile(this->path()), QByteArray("[]"));
    EXPECT_TRUE(TypeParam::load(storage).isEmpty());
}

// Each bad content must make the load throw. The syntax flag says which of the two exception types
// is expected, and a load that returns fails the case.
TYPED_TEST(JsonListStorage, FilesThatAreNoValidListFailTheWholeLoad)
{
    struct BadFile
    {
        QByteArray content;
        bool syntax = false; // JsonSyntaxError rather than JsonDecodeError
    };
    const QByteArray valid = writeJson(jsonArray(TypeParam::sample(), &TypeParam::Record::toJson),
                                       JsonStyle::StoredFile);
    QByteArray oneBroken = valid;
    // Turns one stored boolean into a text, keeping the stored-file spacing " : ". The ASSERT
    // below makes sure the pattern was found, so the case really differs from the valid file.
    oneBroken.replace(R"("isRequired" : true)", R"("isRequired" : "yes")");
    ASSERT_NE(oneBroken, valid);

    // Empty and half files cannot parse. {} and null parse but are not lists, [{}] holds an empty
    // record, and the last case has one mistyped member, so these four are decode errors.
    for (const BadFile &bad : {BadFile{"", true},
                               BadFile{"{}", false},
                               BadFile{"null", false},
                               BadFile{"[{}]", false},
                               BadFile{valid.left(valid.size() / 2), true},
                               BadFile{oneBroken, false}}) {
        // The same path is overwritten for each case, and a new storage reads it.
        this->m_folder.write(QStringLiteral("share/pellwick/list.json"), bad.content);
        auto storage = this->storage();
        try {
            (void)TypeParam::load(storage);
            ADD_FAILURE() << "loaded " << bad.content.toStdString();
        } catch (const JsonSyntaxError &) {
            EXPECT_TRUE(bad.syntax) << bad.content.toStdString();
        } catch (const JsonDecodeError &) {
            EXPECT_FALSE(bad.syntax) << bad.content.toStdString();
        }
    }
}

// A folder at the file's path makes both load and save throw FileError instead of treating the
// file as missing, and the folder is left in place.
TYPED_TEST(JsonListStorage, AFolderAtThePathFailsRatherThanLoadingEmpty)
{
    QDir().mkpath(this->path());
    auto storage = this->storage();
    EXPECT_THROW((void)TypeParam::load(storage), FileError);
    EXPECT_THROW(TypeParam::save(storage, TypeParam::sample()), FileError);
    EXPECT_TRUE(QFileInfo(this->path()).isDir());
}

// A FIFO at the path must make the load throw. Opening a FIFO for reading normally waits for a
// writer, so a plain open would hang the test.
TYPED_TEST(JsonListStorage, AFifoAtThePathFailsTheLoadAtOnce)
{
    QDir().mkpath(QFileInfo(this->path()).absolutePath());
    const testing::FifoAtPath fifo(this->path());
    auto storage = this->storage();
    EXPECT_THROW((void)TypeParam::load(storage), FileError);
}

TYPED_TEST(JsonListStorage, AFailedSaveLeavesTheOldFileWhole)
{
    auto storage = this->storage();
    // One record first, so the later two-record file is larger than this one.
    TypeParam::save(storage, TypeParam::sample().mid(0, 1));
    const QByteArray old = readFile(this->path());
    {
        // Limits file size to the old file's length, so writing the longer list fails. The braces
        // end the limit before the file is read again.
        const testing::FileSizeLimit limit(rlim_t(old.size()));
        EXPECT_THROW(TypeParam::save(storage, TypeParam::sample()), FileError);
    }
    // After the failed save the old bytes are unchanged, no temporary file is left beside them,
    // and the one record still loads.
    EXPECT_EQ(readFile(this->path()), old);
    EXPECT_EQ(this->folderEntries(), QStringList{QStringLiteral("list.json")});
    EXPECT_EQ(TypeParam::load(storage), TypeParam::sample().mid(0, 1));
}

TYPED_TEST(JsonListStorage, AFolderThatCannotBeCreatedFailsTheSave)
{
    // A file where the parent folder belongs, so the folder cannot be created; the save must fail
    // and leave that file's content as it was.
    this->m_folder.write(QStringLiteral("share/pellwick"), "a file, not a folder");
    auto storage = this->storage();
    EXPECT_THROW(TypeParam::save(storage, TypeParam::sample()), FileError);
    EXPECT_EQ(this->m_folder.read(QStringLiteral("share/pellwick")),
              QByteArray("a file, not a folder"));
}

TYPED_TEST(JsonListStorage, ARemoteURLIsRefused)
{
    // An https URL: both load and save must throw FileError.
    typename TypeParam::Storage storage(QUrl(QStringLiteral("https://example.com/list.json")));
    EXPECT_THROW((void)TypeParam::load(storage), FileError);
    EXPECT_THROW(TypeParam::save(storage, TypeParam::sample()), FileError);
}

// Every object's members, at every depth, in the order the file holds them.
void collectKeyOrders(const JsonValue &value, QList<QStringList> &orders)
{
    // Children are collected before the object's own key list, so an object's list always comes
    // after those of the objects nested in it and the outermost object's list is last.
    if (const auto *object = value.get<JsonObject>()) {
        QStringList keys;
        for (const JsonMember &member : object->members()) {
            keys.append(member.key);
            collectKeyOrders(member.value, orders);
        }
        orders.append(keys);
    } else if (const auto *array = value.get<JsonArray>()) {
        for (const JsonValue &item : *array) {
            collectKeyOrders(item, orders);
        }
    }
}

TEST(JSONProjectStorage, WritesSortedKeysAtEveryDepthEscapedSlashesAndIndentation)
{
    testing::TemporaryFolder folder;
    JSONProjectStorage storage(QUrl::fromLocalFile(folder.filePath(QStringLiteral("p.json"))));
    // Saved through the storage, so the test sees the real on-disk stored-file form.
    runSync(storage.saveProjects(twoProjects()));
    const QByteArray file = folder.read(QStringLiteral("p.json"));

    const JsonValue parsed = parseJson(file);
    QList<QStringList> orders;
    collectKeyOrders(parsed, orders);
    // More than five objects, so nested objects are checked too, not only the two top-level
    // records.
    ASSERT_GT(orders.size(), 5);
    for (const QStringList &keys : orders) {
        QStringList sorted = keys;
        sorted.sort();
        EXPECT_EQ(keys, sorted);
    }
    QList<QStringList> shopKeys;
    // Collects only the first record, shop; its own keys are the last list because of the order
    // collectKeyOrders uses.
    collectKeyOrders(parsed.get<JsonArray>()->front(), shopKeys);
    EXPECT_EQ(shopKeys.constLast().join(u','),
              QStringLiteral("createdAt,customEnvironmentDefinition,desiredState,"
                             "directoryBookmarkData,directoryURL,environmentID,hostPort,id,"
                             "lanAccessEnabled,lastStartedAt,localDomain,name,runtimeID,state"));
    EXPECT_TRUE(file.contains(R"("file:\/\/\/home\/dev\/Sites\/shop")")) << file.toStdString();
    EXPECT_FALSE(file.contains("///"));
    // The exact text stored for the creation time; it ends in Z and has no fraction.
    EXPECT_TRUE(file.contains(R"("createdAt" : "2026-03-01T09:30:00Z")"));
    // The file is written with one member or element per line, so the two records give well over
    // 40 lines.
    EXPECT_GT(file.count('\n'), 40) << "one member or element per line";
}

TEST(JSONProjectStorage, DropsTheFractionOfASecondOnSave)
{
    testing::TemporaryFolder folder;
    JSONProjectStorage storage(QUrl::fromLocalFile(folder.filePath(QStringLiteral("p.json"))));
    QList<Project> projects = twoProjects();
    // Gives blog a creation time with 999 milliseconds on top of whole seconds.
    projects[1].createdAt = projects[1].createdAt.addMSecs(999);
    runSync(storage.saveProjects(projects));

    const QList<Project> loaded = runSync(storage.loadProjects());
    EXPECT_NE(loaded, projects);
    // The loaded time is the original whole second, so the fraction is cut rather than rounded up;
    // shop, which had no fraction, loads unchanged.
    EXPECT_EQ(loaded[1].createdAt, projects[1].createdAt.addMSecs(-999));
    EXPECT_EQ(loaded[0], projects[0]);
}

TEST(JSONProjectStorage, OneInvalidProjectFailsTheLoadAndNamesWhere)
{
    testing::TemporaryFolder folder;
    JSONProjectStorage storage(QUrl::fromLocalFile(folder.filePath(QStringLiteral("p.json"))));
    runSync(storage.saveProjects(twoProjects()));
    QByteArray file = folder.read(QStringLiteral("p.json"));
    // Makes shop's failed state object hold two keys, "failed" with an empty body and "running".
    // The expected message says the decoder wants exactly one key there.
    file.replace(R"("failed" : {)", R"("failed" : {}, "running" : {)");
    folder.write(QStringLiteral("p.json"), file);
    try {
        (void)runSync(storage.loadProjects());
        FAIL() << "loaded";
    } catch (const JsonDecodeError &error) {
        EXPECT_EQ(error.description(),
                  QStringLiteral("Invalid number of keys found, expected one."));
        // The path names the first array element and then its state member.
        EXPECT_EQ(error.codingPath(),
                  (QStringList{QStringLiteral("[0]"), QStringLiteral("state")}));
    }
}

TEST(ApplicationDataFolder, FollowsXdgDataHomeAndHoldsBothFiles)
{
    testing::TemporaryFolder folder;
    const QByteArray previous = qgetenv("XDG_DATA_HOME");
    // Needed because qgetenv returns an empty array both when the variable is unset and when it is
    // set to empty.
    const bool hadPrevious = qEnvironmentVariableIsSet("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(folder.path()));
    // The data folder is XDG_DATA_HOME plus /pellwick, and both storages' default files live
    // inside it.
    EXPECT_EQ(applicationDataFolder(), folder.path() + QStringLiteral("/pellwick"));
    EXPECT_EQ(JSONProjectStorage().fileURL(),
              QUrl::fromLocalFile(folder.path() + QStringLiteral("/pellwick/projects.json")));
    EXPECT_EQ(JSONEnvironmentDefinitionStorage().fileURL(),
              QUrl::fromLocalFile(folder.path()
                                  + QStringLiteral("/pellwick/environment-definitions.json")));
    // EXPECT failures do not return from the test, so the variable is always restored or unset
    // again here.
    if (hadPrevious) {
        qputenv("XDG_DATA_HOME", previous);
    } else {
        qunsetenv("XDG_DATA_HOME");
    }
}

} // namespace

} // namespace tavolen::core
