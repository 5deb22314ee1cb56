/*
 * Tests for the service that builds a snapshot of available PHP, MySQL, MariaDB and PostgreSQL
 * versions. It reads a PHP release feed and a registry tag API, both served here by a loopback
 * server. The fixture points the service at that server, fixes the architecture to arm64 and
 * drives its clock through a shared pointer. The service caches the snapshot in the runtime folder
 * for a lifetime. When a source fails, only that list is taken from the cache, or from the
 * built-in lists if there is no cache. Further tests cover tag selection, stable-version rules,
 * feed parsing and the cache document format.
 */
#include "core/EnvironmentVersionCatalogService.h"

#include "core/MachineArchitecture.h"

#include "DocumentChecks.h"
#include "support/CaseName.h"
#include "support/LoopbackHttpServer.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QSysInfo>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <memory>

namespace tavolen::core {

namespace {

using Server = testing::LoopbackHttpServer;
using Snapshot = EnvironmentVersionCatalogSnapshot;

// Route of the PHP release feed on the loopback server.
const QString feedPath = QStringLiteral("/releases/active.php");

// Registry path for a repository; it is both the prefix of the page keys and the key that per-path
// request counts are read with.
QString tagsPath(const char *repository)
{
    return QStringLiteral("/v2/repositories/library/%1/tags").arg(QLatin1String(repository));
}

// One tag of a page: its name and the architectures of its images.
struct Tag
{
    QByteArray name;
    // The default covers both architectures, so a tag given without a list has an image for the
    // arm64 test machine.
    QStringList architectures{QStringLiteral("amd64"), QStringLiteral("arm64")};
};

// Builds one registry page with count, a null next link and linux images per tag. It is written in
// the compact style so that a test can find and replace the literal "\"next\":null".
QByteArray tagPage(const QList<Tag> &tags)
{
    JsonArray results;
    for (const Tag &tag : tags) {
        JsonArray images;
        for (const QString &architecture : tag.architectures) {
            images.push_back(JsonObjectBuilder()
                                 .add(QStringLiteral("architecture"), architecture)
                                 .add(QStringLiteral("os"), QStringLiteral("linux"))
                                 .build());
        }
        results.push_back(JsonObjectBuilder()
                              .add(QStringLiteral("name"), QString::fromLatin1(tag.name))
                              .add(QStringLiteral("images"), std::move(images))
                              .build());
    }
    const auto count = qint64(results.size());
    return writeJson(JsonObjectBuilder()
                         .add(QStringLiteral("count"), count)
                         .add(QStringLiteral("next"), nullptr)
                         .add(QStringLiteral("results"), std::move(results))
                         .build(),
                     JsonStyle::ServiceMessage);
}

// Both PHP image variants of each version.
QList<Tag> phpPair(std::initializer_list<const char *> versions,
                   const QStringList &architectures
                   = {QStringLiteral("amd64"), QStringLiteral("arm64")})
{
    QList<Tag> tags;
    for (const char *version : versions) {
        // Each version yields its -apache tag and then its -fpm tag, so for versions a and b the
        // list is a-apache, a-fpm, b-apache, b-fpm; index 1 is the first version's FPM tag.
        for (const char *suffix : {"-apache", "-fpm"}) {
            tags.append(Tag{QByteArray(version) + suffix, architectures});
        }
    }
    return tags;
}

// Groups by major version and then by branch; extra members such as announcement, date and source
// sit beside the version. Its versions are exactly fetchedPHP, while the registry below also
// offers 8.4.12 for branch 8.4.
const QByteArray feed = R"({
    "8": {
        "8.5": {"announcement": true, "version": "8.5.2", "date": "15 Jan 2026"},
        "8.4": {"version": "8.4.11", "source": [{"filename": "php-8.4.11.tar.gz"}]},
        "8.3": {"version": "8.3.30"},
        "8.2": {"version": "8.2.29"},
        "8.1": {"version": "8.1.33"},
        "8.0": {"version": "8.0.30"}
    },
    "7": {"7.4": {"version": "7.4.33"}}
})";

// A registry and feed on loopback that answer a tag-list request by repository and the branch
// named in its query.
class CatalogEndpoints
{
public:
    // The feed has a fixed route, and each tag request is answered from m_pages by path plus '?'
    // plus its name query item. A key there looks like the php tags path followed by "?8.4.";
    // anything unregistered gets a 404.
    CatalogEndpoints()
    {
        m_server.route(feedPath, Server::Response{200, feed, {}, false});
        m_server.setFallback([this](const Server::Request &request) {
            const QString name = QUrlQuery(request.query).queryItemValue(QStringLiteral("name"));
            const auto pages = m_pages.constFind(request.path + QLatin1Char('?') + name);
            if (pages == m_pages.cend()) {
                return Server::Response{404, "{\"message\":\"not found\"}", {}, false};
            }
            return *pages;
        });
        // Branch 8.4 offers 8.4.12, 8.4.11 and 8.4.10, so the expected 8.4.11 shows the feed's
        // version winning over a greater registry tag.
        setPHP("8.5.", phpPair({"8.5.2", "8.5.1"}));
        setPHP("8.4.", phpPair({"8.4.12", "8.4.11", "8.4.10"}));
        setPHP("8.3.", phpPair({"8.3.30"}));
        setPHP("8.2.", phpPair({"8.2.29"}));
        setPHP("8.1.", phpPair({"8.1.33"}));
        setPHP("8.0.", phpPair({"8.0.30"}));
        setPHP("7.4.", phpPair({"7.4.33"}));
        set("mysql",
            "8.4.",
            tagPage({{"8.4.6-oracle"}, {"8.4"}, {"8.4.6"}, {"8.4.5"}, {"8.4.7-oraclelinux9"}}));
        set("mariadb", "11.8.", tagPage({{"11.8.3"}, {"11.8.3-noble"}, {"11.8"}}));
        set("postgres",
            "18.",
            tagPage(
                {{"18.4"}, {"18-alpine"}, {"18.1-alpine"}, {"18.4-alpine"}, {"18.4.1-alpine"}}));
        set("postgres", "17.", tagPage({{"17.9-alpine"}, {"17.10-alpine"}, {"17.10-alpine3.22"}}));
        set("postgres", "16.", tagPage({{"16.14-alpine"}}));
    }

    // QHash::insert replaces an earlier entry with the same key, which lets tests override the
    // constructor's default pages.
    void set(const char *repository, const char *name, const Server::Response &response)
    {
        m_pages.insert(tagsPath(repository) + QLatin1Char('?') + QLatin1String(name), response);
    }
    void set(const char *repository, const char *name, const QByteArray &page)
    {
        set(repository, name, Server::Response{200, page, {}, false});
    }
    void setPHP(const char *name, const QList<Tag> &tags) { set("php", name, tagPage(tags)); }

    Server &server() { return m_server; }

private:
    Server m_server;
    QHash<QString, Server::Response> m_pages;
};

// Expected fetched lists, with branches ordered newest first; tests read the 8.4 branch at index 1
// and 7.4 at index 6.
const QStringList fetchedPHP{QStringLiteral("8.5.2"),
                             QStringLiteral("8.4.11"),
                             QStringLiteral("8.3.30"),
                             QStringLiteral("8.2.29"),
                             QStringLiteral("8.1.33"),
                             QStringLiteral("8.0.30"),
                             QStringLiteral("7.4.33")};
const QStringList fetchedMySQL{QStringLiteral("8.4.6")};
const QStringList fetchedMariaDB{QStringLiteral("11.8.3")};
const QStringList fetchedPostgreSQL{
    QStringLiteral("18.4"), QStringLiteral("17.10"), QStringLiteral("16.14")};

// Parses ISO text, with optional milliseconds; the trailing Z gives a UTC time.
QDateTime utc(const char *text)
{
    return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODateWithMs);
}

// Every version ends in .0, so results taken from this cache are easy to tell from fetched or
// built-in ones. The fields are php, mysql, mariaDB, postgreSQL and fetchedAt, and fetchedAt lies
// more than a day before the fixture's clock.
Snapshot staleSnapshot()
{
    return Snapshot{{QStringLiteral("8.5.0"),
                     QStringLiteral("8.4.0"),
                     QStringLiteral("8.3.0"),
                     QStringLiteral("8.2.0"),
                     QStringLiteral("8.1.0"),
                     QStringLiteral("8.0.0"),
                     QStringLiteral("7.4.0")},
                    {QStringLiteral("8.4.0")},
                    {QStringLiteral("11.8.0")},
                    {QStringLiteral("18.0"), QStringLiteral("17.0"), QStringLiteral("16.0")},
                    utc("2026-01-01T00:00:00Z")};
}

class VersionCatalogTest : public ::testing::Test
{
protected:
    // Both sources point at the loopback server and the architecture is arm64, so amd64-only
    // images do not qualify.
    [[nodiscard]] EnvironmentVersionCatalogService::Settings settings()
    {
        EnvironmentVersionCatalogService::Settings settings;
        settings.phpWebSite = m_endpoints.server().baseUrl();
        settings.registryWebInterface = m_endpoints.server().baseUrl();
        settings.architecture = QStringLiteral("arm64");
        // The lambda holds a copy of the shared pointer, so later assignments to *m_now reach
        // services already built.
        settings.clock = [now = m_now] { return *now; };
        return settings;
    }

    // Each call builds a new service with a lifetime of 86400 seconds, so state carries from one
    // load to the next only through the cache file.
    Snapshot load()
    {
        EnvironmentVersionCatalogService service(m_paths, 86400, settings());
        return testing::runSync(service.load());
    }

    void writeCache(const Snapshot &snapshot) const
    {
        (void)m_folder.write(QStringLiteral("Runtime/environment-version-catalog.json"),
                             snapshot.document());
    }

    // Gives nullopt when the cache file is missing or fails to decode.
    [[nodiscard]] std::optional<Snapshot> cache() const
    {
        try {
            return Snapshot::fromDocument(
                m_folder.read(QStringLiteral("Runtime/environment-version-catalog.json")));
        } catch (const Error &) {
            return std::nullopt;
        }
    }

    // Counts every request the catalog server has received, over all paths.
    [[nodiscard]] qsizetype requestCount() { return m_endpoints.server().requests().size(); }

    testing::TemporaryFolder m_folder;
    // Declared after m_folder, because its initializer reads the folder's path.
    TavolenRuntimePaths m_paths{m_folder.filePath(QStringLiteral("Runtime"))};
    CatalogEndpoints m_endpoints;
    // Shared with the clock lambda given in settings().
    std::shared_ptr<QDateTime> m_now = std::make_shared<QDateTime>(utc("2026-02-01T12:00:00Z"));
};

TEST_F(VersionCatalogTest, RefreshesEveryListAndCachesTheResult)
{
    const Snapshot snapshot = load();
    EXPECT_EQ(snapshot,
              (Snapshot{fetchedPHP, fetchedMySQL, fetchedMariaDB, fetchedPostgreSQL, *m_now}));
    // With no earlier cache, the refreshed snapshot is written out and reads back equal.
    EXPECT_EQ(cache(), snapshot);

    // One feed request, then seven PHP lookups, one each for MySQL and MariaDB, three for
    // PostgreSQL; all carry only our user agent and ask for the first page of a branch.
    const Server &server = m_endpoints.server();
    EXPECT_EQ(server.requestCount(feedPath), 1);
    EXPECT_EQ(server.requestCount(tagsPath("php")), 7);
    EXPECT_EQ(server.requestCount(tagsPath("mysql")), 1);
    EXPECT_EQ(server.requestCount(tagsPath("mariadb")), 1);
    EXPECT_EQ(server.requestCount(tagsPath("postgres")), 3);
    EXPECT_EQ(server.requests().constFirst().path, feedPath);
    for (const Server::Request &request : server.requests()) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.headers.value("user-agent"), "Tavolen/1");
        if (request.path != feedPath) {
            EXPECT_TRUE(request.query.startsWith(QStringLiteral("page_size=100&name=")))
                << request.query.toStdString();
        }
    }
    // The last request recorded is the lookup for PostgreSQL branch 16.
    EXPECT_EQ(server.requests().constLast().query, QStringLiteral("page_size=100&name=16."));
}

TEST_F(VersionCatalogTest, CacheFileIsTheSortedStoredForm)
{
    *m_now = utc("2026-02-01T12:00:00.750Z");
    (void)load();
    // Exact bytes: keys are sorted, indented by two spaces and separated by " : ".
    EXPECT_EQ(m_folder.read(QStringLiteral("Runtime/environment-version-catalog.json")),
              QByteArray("{\n"
                         "  \"fetchedAt\" : \"2026-02-01T12:00:00Z\",\n"
                         "  \"mariaDB\" : [\n"
                         "    \"11.8.3\"\n"
                         "  ],\n"
                         "  \"mysql\" : [\n"
                         "    \"8.4.6\"\n"
                         "  ],\n"
                         "  \"php\" : [\n"
                         "    \"8.5.2\",\n"
                         "    \"8.4.11\",\n"
                         "    \"8.3.30\",\n"
                         "    \"8.2.29\",\n"
                         "    \"8.1.33\",\n"
                         "    \"8.0.30\",\n"
                         "    \"7.4.33\"\n"
                         "  ],\n"
                         "  \"postgreSQL\" : [\n"
                         "    \"18.4\",\n"
                         "    \"17.10\",\n"
                         "    \"16.14\"\n"
                         "  ]\n"
                         "}"));
}

struct AgeCase
{
    const char *name;
    // Cache age relative to the clock; a negative age puts fetchedAt in the future.
    qint64 ageSeconds;
    bool refreshed;
};

class VersionCatalogCacheAge
    : public VersionCatalogTest
    , public ::testing::WithParamInterface<AgeCase>
{};

TEST_P(VersionCatalogCacheAge, DecidesWhetherToAskTheNetwork)
{
    Snapshot cached = staleSnapshot();
    // fetchedAt = now - age; with 86399 the cache is one second short of the lifetime.
    cached.fetchedAt = m_now->addSecs(-GetParam().ageSeconds);
    writeCache(cached);

    const Snapshot snapshot = load();
    if (GetParam().refreshed) {
        EXPECT_EQ(snapshot.php, fetchedPHP);
        EXPECT_EQ(snapshot.fetchedAt, *m_now);
        EXPECT_EQ(cache(), snapshot);
    } else {
        EXPECT_EQ(snapshot, cached);
        EXPECT_EQ(requestCount(), 0);
        EXPECT_EQ(cache(), cached);
    }
}

// A cache stays fresh while its age is below 86400 seconds: exactly 86400 already refreshes, and a
// timestamp in the future counts as fresh.
INSTANTIATE_TEST_SUITE_P(Cases,
                         VersionCatalogCacheAge,
                         ::testing::Values(AgeCase{"oneSecondLessThanADay", 86399, false},
                                           AgeCase{"exactlyADay", 86400, true},
                                           AgeCase{"aWeek", qint64(7) * 86400, true},
                                           AgeCase{"justFetched", 0, false},
                                           AgeCase{"inTheFuture", -3600, false}),
                         testing::CaseName());

TEST_F(VersionCatalogTest, WithoutCacheOrNetworkGivesTheBuiltInListsAndKeepsThemForADay)
{
    // Every connection is dropped unanswered.
    Server unreachable;
    unreachable.setFallback([](const Server::Request &) {
        return Server::Response{0, {}, {}, true};
    });
    EnvironmentVersionCatalogService::Settings offline = settings();
    offline.phpWebSite = unreachable.baseUrl();
    offline.registryWebInterface = unreachable.baseUrl();
    EnvironmentVersionCatalogService service(m_paths, 86400, offline);

    // With neither cache nor network, the result is the built-in lists stamped with the current
    // clock, and that result is saved as the cache.
    Snapshot expected = Snapshot::fallback();
    expected.fetchedAt = *m_now;
    EXPECT_EQ(testing::runSync(service.load()), expected);
    EXPECT_EQ(cache(), expected);
    const qsizetype asked = unreachable.requests().size();
    EXPECT_GT(asked, 0);

    *m_now = m_now->addSecs(86399);
    EXPECT_EQ(testing::runSync(service.load()), expected);
    EXPECT_EQ(unreachable.requests().size(), asked);
}

TEST_F(VersionCatalogTest, OneFailingSourceTakesOnlyItsListFromTheStaleCache)
{
    writeCache(staleSnapshot());
    // Only MariaDB fails, so only its list comes from the stale cache; the merged result gets the
    // new fetchedAt and is saved.
    m_endpoints.set("mariadb", "11.8.", Server::Response{503, "busy", {}, false});
    const Snapshot snapshot = load();
    EXPECT_EQ(
        snapshot,
        (Snapshot{fetchedPHP, fetchedMySQL, staleSnapshot().mariaDB, fetchedPostgreSQL, *m_now}));
    EXPECT_EQ(cache(), snapshot);
}

// The other lookups of a list whose lookup failed are cancelled rather than waited for.
TEST_F(VersionCatalogTest, AFailingLookupCancelsTheOthersOfItsList)
{
    writeCache(staleSnapshot());
    // These responses never complete. With a ten-minute timeout, the load ends in time only if the
    // failures of PHP 8.4 and PostgreSQL 17 cancel the other lookups of the same list.
    const Server::Response unanswered{200, {}, {}, false, true};
    for (const char *branch : {"8.5.", "8.3.", "8.2.", "8.1.", "8.0.", "7.4."}) {
        m_endpoints.set("php", branch, unanswered);
    }
    m_endpoints.set("php", "8.4.", Server::Response{503, "busy", {}, false});
    m_endpoints.set("postgres", "18.", unanswered);
    m_endpoints.set("postgres", "17.", "not a tag page");
    m_endpoints.set("postgres", "16.", unanswered);
    EnvironmentVersionCatalogService::Settings patient = settings();
    patient.requestTimeout = std::chrono::minutes(10);
    EnvironmentVersionCatalogService service(m_paths, 86400, patient);

    const Snapshot snapshot = testing::runSync(service.load());
    // PHP and PostgreSQL fall back to the stale cache as whole lists, while MySQL and MariaDB are
    // fetched.
    EXPECT_EQ(snapshot,
              (Snapshot{staleSnapshot().php,
                        fetchedMySQL,
                        fetchedMariaDB,
                        staleSnapshot().postgreSQL,
                        *m_now}));
}

TEST_F(VersionCatalogTest, APHPBranchWithoutBothVariantsTakesTheWholePHPList)
{
    writeCache(staleSnapshot());
    // 7.4.33 has an Apache image for this machine, but its FPM image only for another one.
    QList<Tag> tags = phpPair({"7.4.33"});
    // tags[1] is 7.4.33-fpm; with amd64 only, there is no arm64 pair for branch 7.4.
    tags[1].architectures = QStringList{QStringLiteral("amd64")};
    m_endpoints.setPHP("7.4.", tags);
    const Snapshot snapshot = load();
    // One branch without a pair sends the whole PHP list back to the cache, not just that branch.
    EXPECT_EQ(snapshot.php, staleSnapshot().php);
    EXPECT_EQ(snapshot.mysql, fetchedMySQL);
}

struct PHPCase
{
    const char *name;
    QList<Tag> tags;
    const char *expected;
};

class VersionCatalogPHPTags
    : public VersionCatalogTest
    , public ::testing::WithParamInterface<PHPCase>
{};

TEST_P(VersionCatalogPHPTags, AnswerTheFeedVersionOrTheGreatestPair)
{
    // The feed names 8.4.11 for the branch.
    m_endpoints.setPHP("8.4.", GetParam().tags);
    // Index 1 of the PHP list is branch 8.4.
    EXPECT_EQ(load().php.value(1), QString::fromLatin1(GetParam().expected));
}

// Cases: the feed version wins over a greater pair. Without it, the greatest pair wins
// numerically, so 8.4.10 beats 8.4.9. -fpm-alpine is not an FPM tag. A feed version whose images
// are amd64-only is skipped. RC, four-piece, bare-branch and other-branch tags are ignored. With
// no pair at all, the built-in list applies, where 8.4 is 8.4.24.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    VersionCatalogPHPTags,
    ::testing::Values(
        PHPCase{"feedVersionBeforeAGreaterOne", phpPair({"8.4.12", "8.4.11"}), "8.4.11"},
        PHPCase{
            "greatestPairWithoutTheFeedVersion", phpPair({"8.4.9", "8.4.10", "8.4.2"}), "8.4.10"},
        PHPCase{"fpmAlpineIsNotFpm",
                {{"8.4.12-apache"}, {"8.4.12-fpm-alpine"}, {"8.4.10-apache"}, {"8.4.10-fpm"}},
                "8.4.10"},
        PHPCase{"feedVersionForAnotherMachineOnly",
                phpPair({"8.4.11"}, {QStringLiteral("amd64")}) + phpPair({"8.4.3"}),
                "8.4.3"},
        PHPCase{"unstableVersionsDoNotCount",
                phpPair({"8.4.13RC1", "8.4.13.1", "8.4", "8.3.40", "8.4.5"}),
                "8.4.5"},
        PHPCase{"noPairAtAll",
                {{"8.4.12-apache"}, {"8.4.11-fpm"}, {"8.4.11"}},
                // The whole PHP list is the built-in one.
                "8.4.24"}),
    testing::CaseName());

TEST_F(VersionCatalogTest, AFeedWithoutABranchPrefersTheBuiltInVersion)
{
    // The feed lists only 8.4; the other branches use the built-in version as their preferred
    // version.
    m_endpoints.server().route(
        feedPath, Server::Response{200, R"({"8":{"8.4":{"version":"8.4.11"}}})", {}, false});
    // 7.4.33 is the built-in version of its branch; the registry also has a greater pair.
    m_endpoints.setPHP("7.4.", phpPair({"7.4.34", "7.4.33"}));
    const Snapshot snapshot = load();
    // The built-in 7.4.33 is preferred even though the registry also has the greater pair 7.4.34.
    EXPECT_EQ(snapshot.php.value(6), QStringLiteral("7.4.33"));
    // Branches missing from the feed take the built-in version as preferred; 8.5.9 is not in the
    // registry, so the greatest pair stands.
    EXPECT_EQ(snapshot.php.value(0), QStringLiteral("8.5.2"));
}

TEST_F(VersionCatalogTest, AVersionFiledUnderAnotherBranchDoesNotStopTheRefresh)
{
    // 8.4.5 sits under "8.3": the parsed list then holds two 8.4 versions; the greater is
    // preferred and 8.3 has no preferred version.
    m_endpoints.server().route(feedPath,
                               Server::Response{200,
                                                R"({"8":{"8.4":{"version":"8.4.11"},)"
                                                R"("8.3":{"version":"8.4.5"}}})",
                                                {},
                                                false});
    // The preferred 8.4.11 wins over the registry's 8.4.12.
    m_endpoints.setPHP("8.4.", phpPair({"8.4.12", "8.4.11", "8.4.5"}));
    m_endpoints.setPHP("8.3.", phpPair({"8.3.29", "8.3.30"}));
    const Snapshot snapshot = load();
    EXPECT_EQ(snapshot.php.value(1), QStringLiteral("8.4.11"));
    // With no preferred version, 8.3 takes the greatest pair, 8.3.30, whatever its position on the
    // page.
    EXPECT_EQ(snapshot.php.value(2), QStringLiteral("8.3.30"));
}

TEST_F(VersionCatalogTest, OnlyTheFirstPageIsRead)
{
    QByteArray page = tagPage({{"8.4.6"}});
    // The page names a second page, which the service must not request.
    page.replace("\"next\":null",
                 "\"next\":\"" + m_endpoints.server().baseUrl().toEncoded()
                     + "/v2/repositories/library/mysql/tags?page=2\"");
    m_endpoints.set("mysql", "8.4.", page);
    EXPECT_EQ(load().mysql, fetchedMySQL);
    EXPECT_EQ(m_endpoints.server().requestCount(tagsPath("mysql")), 1);
}

struct SourceFailure
{
    const char *name;
    Server::Response response;
    // Bytes put before the body's last two: a large body is made only by the test that sends
    // it, not by every test process that registers the cases.
    qsizetype padding = 0;
};

class VersionCatalogBadRegistryAnswer
    : public VersionCatalogTest
    , public ::testing::WithParamInterface<SourceFailure>
{};

TEST_P(VersionCatalogBadRegistryAnswer, TakesThatListFromTheBase)
{
    Server::Response response = GetParam().response;
    if (GetParam().padding > 0) {
        // Inserts just before the closing quote and brace, so the padding sits inside the empty
        // "padding" string and the body stays valid JSON.
        response.body.insert(response.body.size() - 2, QByteArray(GetParam().padding, 'x'));
    }
    m_endpoints.set("mysql", "8.4.", response);
    const Snapshot snapshot = load();
    // No cache exists in this fixture, so the failed MySQL list comes from the built-in lists,
    // while MariaDB is still fetched.
    EXPECT_EQ(snapshot.mysql, Snapshot::fallback().mysql);
    EXPECT_EQ(snapshot.mariaDB, fetchedMariaDB);
    EXPECT_EQ(cache(), snapshot);
}

Server::Response answer(int status, const QByteArray &body)
{
    return Server::Response{status, body, {}, false};
}

// Non-success statuses fail even when they carry a valid page. A 307 has no location header. Then
// come a dropped connection, no stable tag, no arm64 image, malformed results, truncated or
// non-JSON bodies, excessive nesting, and a body of about 17 MiB.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    VersionCatalogBadRegistryAnswer,
    ::testing::Values(
        SourceFailure{"notFound", answer(404, tagPage({{"8.4.6"}}))},
        SourceFailure{"unavailable", answer(503, tagPage({{"8.4.6"}}))},
        SourceFailure{"redirectWithoutTarget", answer(307, tagPage({{"8.4.6"}}))},
        SourceFailure{"connectionDropped", Server::Response{200, {}, {}, true}},
        SourceFailure{"noStableVersion", answer(200, tagPage({{"8.4"}, {"8.4.6-oracle"}}))},
        SourceFailure{"noImageForThisMachine",
                      answer(200, tagPage({{"8.4.6", {QStringLiteral("amd64")}}}))},
        SourceFailure{"tagWithoutImages", answer(200, R"({"results":[{"name":"8.4.6"}]})")},
        SourceFailure{
            "architectureNotText",
            answer(200, R"({"results":[{"name":"8.4.6","images":[{"architecture":7}]}]})")},
        SourceFailure{"resultsNotAList", answer(200, R"({"results":{"name":"8.4.6"}})")},
        SourceFailure{"truncatedPage", answer(200, tagPage({{"8.4.6"}}).chopped(3))},
        SourceFailure{"tooDeep", answer(200, testing::deeplyNested())},
        SourceFailure{"notJson", answer(200, "<html>rate limited</html>")},
        SourceFailure{"tooLarge",
                      answer(200,
                             R"({"results":[{"name":"8.4.6","images":[{"architecture":"arm64"}]}],)"
                             R"("padding":""})"),
                      qsizetype(17) * 1024 * 1024}),
    testing::CaseName());

TEST_F(VersionCatalogTest, AnUnusableRegistryAddressLeavesEveryListToTheBase)
{
    writeCache(staleSnapshot());
    EnvironmentVersionCatalogService::Settings broken = settings();
    // An empty registry URL gets no tag lookups; PHP needs the registry too, so every list stays
    // from the stale cache, stamped with the current time.
    broken.registryWebInterface = QUrl();
    EnvironmentVersionCatalogService service(m_paths, 86400, broken);
    Snapshot expected = staleSnapshot();
    expected.fetchedAt = *m_now;
    EXPECT_EQ(testing::runSync(service.load()), expected);
    EXPECT_EQ(requestCount(), 1) << "only the feed is asked";
}

TEST_F(VersionCatalogTest, AnUnreadableCacheCountsAsNone)
{
    Snapshot cached = staleSnapshot();
    cached.fetchedAt = *m_now;
    // Fresh, but with a fraction of a second: unreadable, so refreshed over the built-in base.
    (void)m_folder.write(
        QStringLiteral("Runtime/environment-version-catalog.json"),
        QByteArray(cached.document()).replace("2026-02-01T12:00:00Z", "2026-02-01T12:00:00.5Z"));
    m_endpoints.set("mariadb", "11.8.", answer(500, {}));
    const Snapshot snapshot = load();
    EXPECT_EQ(snapshot.mariaDB, Snapshot::fallback().mariaDB);
    EXPECT_EQ(snapshot.php, fetchedPHP);
    EXPECT_EQ(cache(), snapshot);
}

TEST_F(VersionCatalogTest, AFailedSaveIsIgnored)
{
    // A directory at the cache path makes saving fail; load still returns the fetched lists and
    // leaves the directory in place.
    QDir().mkpath(m_folder.filePath(QStringLiteral("Runtime/environment-version-catalog.json")));
    const Snapshot snapshot = load();
    EXPECT_EQ(snapshot.php, fetchedPHP);
    EXPECT_TRUE(
        QFileInfo(m_folder.filePath(QStringLiteral("Runtime/environment-version-catalog.json")))
            .isDir());
}

TEST(EnvironmentVersionCatalogService, KeepsItsCacheInTheRuntimeDirectoryAndTouchesNothing)
{
    const testing::TemporaryFolder folder;
    const TavolenRuntimePaths paths{folder.filePath(QStringLiteral("Runtime"))};
    // The one-argument constructor uses a lifetime of 86400 seconds, and constructing the service
    // creates no files.
    const EnvironmentVersionCatalogService service(paths);
    EXPECT_EQ(service.cacheURL(),
              QUrl::fromLocalFile(
                  folder.filePath(QStringLiteral("Runtime/environment-version-catalog.json"))));
    EXPECT_EQ(service.cacheLifetime(), 86400.0);
    EXPECT_FALSE(QFileInfo::exists(paths.root));

    const auto defaults = EnvironmentVersionCatalogService::Settings::defaults();
    // The default architecture comes from the host CPU through registryArchitecture, and the
    // default timeout is eight seconds.
    EXPECT_EQ(defaults.architecture, registryArchitecture(QSysInfo::currentCpuArchitecture()));
    EXPECT_EQ(defaults.phpWebSite.host(), QStringLiteral("www.php.net"));
    EXPECT_EQ(defaults.registryWebInterface.host(), QStringLiteral("hub.docker.com"));
    EXPECT_EQ(defaults.requestTimeout, std::chrono::seconds(8));
    // shared() returns the same instance on every call.
    EXPECT_EQ(&EnvironmentVersionCatalogService::shared(),
              &EnvironmentVersionCatalogService::shared());
}

TEST(EnvironmentVersionCatalogService, ParsesTheFeedByExactBranch)
{
    EXPECT_EQ(EnvironmentVersionCatalogService::parsePHPVersions(feed), fetchedPHP);
    // Missing branches come from the built-in list; unknown branches are dropped; the same
    // branch under two groups keeps the greater version in numeric order.
    EXPECT_EQ(EnvironmentVersionCatalogService::parsePHPVersions(
                  R"({"a":{"8.4":{"version":"8.4.9"},"9.0":{"version":"9.0.1"}},)"
                  R"("b":{"8.4":{"version":"8.4.10"}},"c":{}})"),
              (QStringList{QStringLiteral("8.5.9"),
                           QStringLiteral("8.4.10"),
                           QStringLiteral("8.3.33"),
                           QStringLiteral("8.2.33"),
                           QStringLiteral("8.1.34"),
                           QStringLiteral("8.0.30"),
                           QStringLiteral("7.4.33")}));
    EXPECT_EQ(EnvironmentVersionCatalogService::parsePHPVersions("{}"), Snapshot::fallback().php);
}

TEST(EnvironmentVersionCatalogService, RefusesFeedsThatDoNotDecode)
{
    // Every truncated prefix of the feed must be refused.
    testing::expectEveryTruncationRefused(feed, [](const QByteArray &body) {
        return EnvironmentVersionCatalogService::parsePHPVersions(body);
    });
    // Refused cases: a numeric version, a missing version, a branch entry that is an array, a
    // group that is text, a top-level array, and nesting that is too deep.
    for (const QByteArray &body : {QByteArray(R"({"8":{"8.4":{"version":8.4}}})"),
                                   QByteArray(R"({"8":{"8.4":{"date":"today"}}})"),
                                   QByteArray(R"({"8":{"8.4":["8.4.11"]}})"),
                                   QByteArray(R"({"8":"8.4.11"})"),
                                   QByteArray(R"([{"8.4":{"version":"8.4.11"}}])"),
                                   testing::deeplyNested()}) {
        EXPECT_THROW((void)EnvironmentVersionCatalogService::parsePHPVersions(body), Error)
            << body.left(60).constData();
    }
}

struct StableCase
{
    const char *name;
    const char *version;
    const char *branch;
    bool stable;
};

class StableVersion : public ::testing::TestWithParam<StableCase>
{};

TEST_P(StableVersion, HasOneNumericPieceMoreThanItsBranch)
{
    // Stable means the version repeats the branch and adds exactly one numeric piece, as in 8.4.11
    // for 8.4 or 18.4 for 18.
    EXPECT_EQ(EnvironmentVersionCatalogService::isStableVersion(
                  QString::fromLatin1(GetParam().version), QString::fromLatin1(GetParam().branch)),
              GetParam().stable);
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    StableVersion,
    ::testing::Values(StableCase{"patch", "8.4.11", "8.4", true},
                      StableCase{"branchItself", "8.4", "8.4", false},
                      StableCase{"fourPieces", "8.4.11.1", "8.4", false},
                      StableCase{"releaseCandidate", "8.4.11RC1", "8.4", false},
                      StableCase{"otherBranch", "8.3.11", "8.4", false},
                      StableCase{"majorBranch", "18.4", "18", true},
                      StableCase{"majorOnly", "18", "18", false},
                      StableCase{"doubledDots", "8..4.11", "8.4", true},
                      StableCase{"signedPiece", "8.4.-1", "8.4", true},
                      StableCase{"leadingZeroIsText", "8.04.1", "8.4", false},
                      StableCase{"outOfRange", "8.4.99999999999999999999", "8.4", false},
                      StableCase{"empty", "", "", false}),
    testing::CaseName());

TEST(EnvironmentVersionCatalogSnapshot, LatestPHPTakesTheFirstVersionOfTheBranch)
{
    const Snapshot &fallback = Snapshot::fallback();
    // latestPHP returns the first listed version of the branch, and nullopt for a branch not in
    // the list.
    EXPECT_EQ(fallback.latestPHP(u"8.4"), QStringLiteral("8.4.24"));
    EXPECT_EQ(fallback.latestPHP(u"7.4"), QStringLiteral("7.4.33"));
    EXPECT_EQ(fallback.latestPHP(u"9.0"), std::nullopt);
    // The fallback carries a fixed UTC fetchedAt rather than the clock's time.
    EXPECT_EQ(fallback.fetchedAt, QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC));
    Snapshot twice = fallback;
    twice.php.prepend(QStringLiteral("8.4.1"));
    // The first match wins even when it is smaller: 8.4.1 is placed before 8.4.24.
    EXPECT_EQ(twice.latestPHP(u"8.4"), QStringLiteral("8.4.1"));
}

TEST(EnvironmentVersionCatalogSnapshot, CacheDocumentsDecodeOnlyWhenWhole)
{
    const QByteArray document = staleSnapshot().document();
    EXPECT_EQ(Snapshot::fromDocument(document), staleSnapshot());
    // Any member order, unknown members ignored.
    EXPECT_EQ(Snapshot::fromDocument(
                  R"({"postgreSQL":["18.0","17.0","16.0"],"extra":{"a":1},"php":["8.5.0","8.4.0",)"
                  R"("8.3.0","8.2.0","8.1.0","8.0.0","7.4.0"],"mysql":["8.4.0"],)"
                  R"("mariaDB":["11.8.0"],"fetchedAt":"2026-01-01T00:00:00Z"})"),
              staleSnapshot());
    testing::expectEveryTruncationRefused(
        document, [](const QByteArray &bytes) { return Snapshot::fromDocument(bytes); });
    // Refused edits: milliseconds in fetchedAt, an epoch number, a key in the wrong case, an
    // unquoted version, and mariaDB given as text.
    for (const auto &[from, to] : std::initializer_list<std::pair<QByteArray, QByteArray>>{
             {"2026-01-01T00:00:00Z", "2026-01-01T00:00:00.000Z"},
             {"2026-01-01T00:00:00Z", "1767225600"},
             {"\"mysql\"", "\"mySQL\""},
             {"\"11.8.0\"", "11.8"},
             {"\"mariaDB\" : [", "\"mariaDB\" : \"11.8.0\", \"x\" : ["}}) {
        QByteArray broken = document;
        // Makes sure each edit really applies to the stored text, which uses " : " separators.
        ASSERT_TRUE(broken.contains(from)) << from.constData();
        broken.replace(from, to);
        EXPECT_THROW((void)Snapshot::fromDocument(broken), JsonDecodeError) << broken.constData();
    }
    // Excessive nesting fails at the syntax stage, with JsonSyntaxError.
    EXPECT_THROW((void)Snapshot::fromDocument(testing::deeplyNested()), JsonSyntaxError);
}

} // namespace

} // namespace tavolen::core
