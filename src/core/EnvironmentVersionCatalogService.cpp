#include "core/EnvironmentVersionCatalogService.h"

#include "core/Files.h"
#include "core/MachineArchitecture.h"
#include "core/VersionRules.h"

#include <QCoreApplication>
#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSet>
#include <QUrlQuery>

#include <qcoro/qcoronetworkreply.h>

#include <compare>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

namespace tavolen::core {

namespace {

QString caseText(CatalogError::Case kind)
{
    switch (kind) {
    case CatalogError::Case::InvalidURL:
        return QStringLiteral("invalidURL");
    case CatalogError::Case::InvalidResponse:
        return QStringLiteral("invalidResponse");
    case CatalogError::Case::MissingVersion:
        return QStringLiteral("missingVersion");
    }
    Q_UNREACHABLE();
}

// A request that failed below HTTP: no connection, a time-out, a dropped transfer.
class TransportError : public Error
{
public:
    using Error::Error;
};

// The lookups of one list, which run side by side: once one fails, the requests of the others
// are aborted and they fail too.
class LookupGroup
{
public:
    void add(QNetworkReply *reply)
    {
        m_replies.append(QPointer<QNetworkReply>(reply));
        if (m_cancelled) {
            abortLater(reply);
        }
    }

    void cancel()
    {
        if (std::exchange(m_cancelled, true)) {
            return;
        }
        for (const QPointer<QNetworkReply> &reply : std::as_const(m_replies)) {
            if (reply) {
                abortLater(reply);
            }
        }
    }

private:
    // From the event loop: the lookup that fails runs inside its own reply's signal.
    static void abortLater(QNetworkReply *reply)
    {
        QMetaObject::invokeMethod(reply, "abort", Qt::QueuedConnection);
    }

    bool m_cancelled = false;
    QList<QPointer<QNetworkReply>> m_replies;
};

// What the type-level lookups need of the service: its network access and settings, and the
// group of the lookup. The service awaits every lookup it starts, so the manager outlives them.
struct Fetcher
{
    QNetworkAccessManager *network = nullptr;
    QUrl registryWebInterface;
    QString architecture;
    std::chrono::milliseconds timeout{};
    qint64 maximumResponseSize = 0;
    std::shared_ptr<LookupGroup> group; // none for a request of its own
};

// One GET with "User-Agent: Tavolen/1" and nothing else of ours; the body of a 2xx answer.
QCoro::Task<QByteArray> responseData(Fetcher fetcher, QUrl url)
{
    QNetworkRequest request(url);
    request.setRawHeader("User-Agent", "Tavolen/1");
    request.setTransferTimeout(int(fetcher.timeout.count()));
    // The coroutine resumes inside the reply's own signals, so the reply is deleted later and
    // aborted from the event loop, never under its own emission.
    const auto deleteLater = [](QNetworkReply *reply) { reply->deleteLater(); };
    const std::unique_ptr<QNetworkReply, decltype(deleteLater)> reply(fetcher.network->get(request),
                                                                      deleteLater);
    QNetworkReply *pending = reply.get();
    if (fetcher.group) {
        fetcher.group->add(pending);
    }
    auto tooLarge = std::make_shared<bool>(false);
    const qint64 limit = fetcher.maximumResponseSize;
    const auto watchSize = [pending, tooLarge, limit](qint64 received, qint64 total) {
        if (!*tooLarge && (received > limit || total > limit)) {
            *tooLarge = true;
            QMetaObject::invokeMethod(pending, "abort", Qt::QueuedConnection);
        }
    };
    QObject::connect(pending, &QNetworkReply::downloadProgress, pending, watchSize);
    co_await pending;

    if (*tooLarge) {
        throw CatalogError(CatalogError::Case::InvalidResponse);
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && (status.toInt() < 200 || status.toInt() > 299)) {
        throw CatalogError(CatalogError::Case::InvalidResponse);
    }
    if (reply->error() != QNetworkReply::NoError) {
        throw TransportError(reply->errorString());
    }
    if (!status.isValid()) {
        throw CatalogError(CatalogError::Case::InvalidResponse);
    }
    co_return reply->readAll();
}

QUrl tagListAddress(const QUrl &registry, const QString &repository, const QString &branch)
{
    QUrl url = registry;
    url.setPath(QStringLiteral("/v2/repositories/library/") + repository + QStringLiteral("/tags"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("page_size"), QStringLiteral("100"));
    query.addQueryItem(QStringLiteral("name"), branch + QLatin1Char('.'));
    url.setQuery(query);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
        throw CatalogError(CatalogError::Case::InvalidURL);
    }
    return url;
}

// The names of the branch's tags with an image for this machine, in page order.
QCoro::Task<QStringList> fetchTags(Fetcher fetcher, QString repository, QString branch)
{
    QStringList names;
    try {
        const QUrl url = tagListAddress(fetcher.registryWebInterface, repository, branch);
        const QByteArray body = co_await responseData(fetcher, url);
        names = EnvironmentVersionCatalogService::parseTagNames(body, fetcher.architecture);
    } catch (...) {
        // The whole list fails: the other lookups need not go on.
        if (fetcher.group) {
            fetcher.group->cancel();
        }
        throw;
    }
    co_return names;
}

bool isGreater(const QString &candidate, const std::optional<QString> &best)
{
    return !best || std::is_gt(compareVersionsNumerically(candidate, *best));
}

// The PHP version of a branch for which both an "-apache" and an "-fpm" image exist: the
// preferred one if it qualifies, else the greatest in numeric order (the first among equals).
QCoro::Task<std::optional<QString>> fetchLatestPHPDockerVersion(
    Fetcher fetcher, QString branch, std::optional<QString> preferredVersion)
{
    const QStringList tags = co_await fetchTags(fetcher, QStringLiteral("php"), branch);
    const auto versionsWithSuffix = [&tags, &branch](QStringView suffix) {
        QStringList versions;
        for (const QString &tag : tags) {
            if (tag.endsWith(suffix)) {
                const QString version = tag.chopped(suffix.size());
                if (EnvironmentVersionCatalogService::isStableVersion(version, branch)
                    && !versions.contains(version)) {
                    versions.append(version);
                }
            }
        }
        return versions;
    };
    const QStringList apache = versionsWithSuffix(u"-apache");
    const QStringList fpm = versionsWithSuffix(u"-fpm");
    QStringList candidates;
    for (const QString &version : apache) {
        if (fpm.contains(version)) {
            candidates.append(version);
        }
    }
    if (preferredVersion && candidates.contains(*preferredVersion)) {
        co_return preferredVersion;
    }
    std::optional<QString> best;
    for (const QString &version : std::as_const(candidates)) {
        if (isGreater(version, best)) {
            best = version;
        }
    }
    co_return best;
}

// The greatest stable version of a branch among the repository's tags (with the suffix removed
// when one is asked for), the first in response order among equals.
QCoro::Task<std::optional<QString>>
fetchLatestDockerVersion(Fetcher fetcher, QString repository, QString branch, QString tagSuffix)
{
    const QStringList tags = co_await fetchTags(fetcher, repository, branch);
    std::optional<QString> best;
    for (const QString &tag : tags) {
        QString version = tag;
        if (!tagSuffix.isEmpty()) {
            if (!version.endsWith(tagSuffix)) {
                continue;
            }
            version.chop(tagSuffix.size());
        }
        if (EnvironmentVersionCatalogService::isStableVersion(version, branch)
            && isGreater(version, best)) {
            best = version;
        }
    }
    co_return best;
}

// Awaits lookups already running side by side (a failing one has the others cancelled); the
// first failure fails the whole once all have ended, and a branch without a version is
// `missingVersion`.
QCoro::Task<QStringList> collect(std::vector<QCoro::Task<std::optional<QString>>> lookups)
{
    QStringList versions;
    std::exception_ptr failure;
    bool missing = false;
    for (auto &lookup : lookups) {
        try {
            std::optional<QString> version = co_await std::move(lookup);
            if (version) {
                versions.append(*version);
            } else {
                missing = true;
            }
        } catch (...) {
            if (!failure) {
                failure = std::current_exception();
            }
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (missing) {
        throw CatalogError(CatalogError::Case::MissingVersion);
    }
    co_return versions;
}

// Keeps the greater version in numeric order when a key comes twice; the first among equals.
void keepGreater(QHash<QString, QString> &versions, const QString &key, const QString &version)
{
    const auto existing = versions.constFind(key);
    if (existing == versions.cend() || std::is_gt(compareVersionsNumerically(version, *existing))) {
        versions.insert(key, version);
    }
}

// One registry repository whose newest stable version per branch the catalog lists.
struct DockerSource
{
    QString repository;
    QStringList branches;
    QString tagSuffix;
};

DockerSource mysqlSource()
{
    return {QStringLiteral("mysql"), {QStringLiteral("8.4")}, QString()};
}

DockerSource mariaDBSource()
{
    return {QStringLiteral("mariadb"), {QStringLiteral("11.8")}, QString()};
}

DockerSource postgreSQLSource()
{
    return {QStringLiteral("postgres"),
            {QStringLiteral("18"), QStringLiteral("17"), QStringLiteral("16")},
            QStringLiteral("-alpine")};
}

} // namespace

CatalogError::CatalogError(Case kind)
    : Error(caseText(kind))
    , m_case(kind)
{}

EnvironmentVersionCatalogService::Settings EnvironmentVersionCatalogService::Settings::defaults()
{
    Settings settings;
    settings.architecture = machineRegistryArchitecture();
    settings.clock = [] { return QDateTime::currentDateTimeUtc(); };
    return settings;
}

EnvironmentVersionCatalogService::EnvironmentVersionCatalogService(
    const TavolenRuntimePaths &runtimePaths,
    double cacheLifetime,
    Settings settings,
    QObject *parent)
    : QObject(parent)
    , m_cacheURL(QUrl::fromLocalFile(runtimePaths.versionCatalogCacheFile()))
    , m_cacheLifetime(cacheLifetime)
    , m_settings(std::move(settings))
    , m_network(new QNetworkAccessManager(this))
{
    if (!m_settings.clock) {
        m_settings.clock = [] { return QDateTime::currentDateTimeUtc(); };
    }
}

EnvironmentVersionCatalogService::~EnvironmentVersionCatalogService() = default;

EnvironmentVersionCatalogService &EnvironmentVersionCatalogService::shared()
{
    static QPointer<EnvironmentVersionCatalogService> instance;
    if (!instance) {
        instance = new EnvironmentVersionCatalogService(TavolenRuntimePaths::applicationDefault(),
                                                        defaultCacheLifetime,
                                                        Settings::defaults(),
                                                        QCoreApplication::instance());
    }
    return *instance;
}

std::optional<EnvironmentVersionCatalogSnapshot> EnvironmentVersionCatalogService::readCache() const
{
    try {
        return EnvironmentVersionCatalogSnapshot::fromDocument(readFile(m_cacheURL.toLocalFile()));
    } catch (const Error &) {
        return std::nullopt;
    }
}

QCoro::Task<EnvironmentVersionCatalogSnapshot> EnvironmentVersionCatalogService::load()
{
    const std::optional<EnvironmentVersionCatalogSnapshot> cached = readCache();
    if (cached) {
        // A fetchedAt in the future counts as fresh.
        const double elapsed
            = double(m_settings.clock().toMSecsSinceEpoch() - cached->fetchedAt.toMSecsSinceEpoch())
              / 1000.0;
        if (elapsed < m_cacheLifetime) {
            co_return EnvironmentVersionCatalogSnapshot(*cached);
        }
    }
    // The stale cache, else the built-in lists, stands in for every source that fails.
    const EnvironmentVersionCatalogSnapshot base
        = cached ? *cached : EnvironmentVersionCatalogSnapshot::fallback();

    // Each list is fetched after the previous one; a failed one is the base's whole list.
    const DockerSource mysql = mysqlSource();
    const DockerSource mariaDB = mariaDBSource();
    const DockerSource postgreSQL = postgreSQLSource();
    EnvironmentVersionCatalogSnapshot snapshot;
    try {
        snapshot.php = co_await fetchPHPVersions();
    } catch (const Error &) {
        snapshot.php = base.php;
    }
    try {
        snapshot.mysql
            = co_await fetchDockerVersions(mysql.repository, mysql.branches, mysql.tagSuffix);
    } catch (const Error &) {
        snapshot.mysql = base.mysql;
    }
    try {
        snapshot.mariaDB
            = co_await fetchDockerVersions(mariaDB.repository, mariaDB.branches, mariaDB.tagSuffix);
    } catch (const Error &) {
        snapshot.mariaDB = base.mariaDB;
    }
    try {
        snapshot.postgreSQL = co_await fetchDockerVersions(
            postgreSQL.repository, postgreSQL.branches, postgreSQL.tagSuffix);
    } catch (const Error &) {
        snapshot.postgreSQL = base.postgreSQL;
    }
    snapshot.fetchedAt = m_settings.clock();
    save(snapshot);
    co_return snapshot;
}

QStringList EnvironmentVersionCatalogService::parsePHPVersions(QByteArrayView body)
{
    const JsonValue root = parseJson(body);
    const JsonDecoder decoder(root, JsonStyle::ServiceMessage);
    const JsonObjectReader outer = decoder.object();
    QHash<QString, QString> byBranch;
    for (const JsonMember &group : outer.object().members()) {
        const JsonObjectReader releases
            = JsonDecoder(group.value, JsonStyle::ServiceMessage, {group.key}).object();
        for (const JsonMember &release : releases.object().members()) {
            const JsonDecoder entry(
                release.value, JsonStyle::ServiceMessage, {group.key, release.key});
            keepGreater(byBranch,
                        release.key,
                        entry.object().required(QStringLiteral("version"), &JsonDecoder::string));
        }
    }
    QStringList versions;
    for (const QString &branch : PHPVersionCatalog::available()) {
        if (const auto found = byBranch.constFind(branch); found != byBranch.cend()) {
            versions.append(*found);
        } else if (const auto builtIn
                   = EnvironmentVersionCatalogSnapshot::fallback().latestPHP(branch)) {
            versions.append(*builtIn);
        }
    }
    return versions;
}

QStringList EnvironmentVersionCatalogService::parseTagNames(QByteArrayView body,
                                                            QStringView architecture)
{
    struct Tag
    {
        QString name;
        QStringList architectures;
    };
    const QList<Tag> tags
        = decodeJson(body, JsonStyle::ServiceMessage, [](const JsonDecoder &root) {
              return root.object()
                  .required(QStringLiteral("results"))
                  .array([](const JsonDecoder &tag) {
                      const JsonObjectReader object = tag.object();
                      return Tag{
                          object.required(QStringLiteral("name"), &JsonDecoder::string),
                          object.required(QStringLiteral("images"))
                              .array([](const JsonDecoder &image) {
                                  return image.object().required(QStringLiteral("architecture"),
                                                                 &JsonDecoder::string);
                              }),
                      };
                  });
          });
    QStringList names;
    for (const Tag &tag : tags) {
        if (tag.architectures.contains(architecture)) {
            names.append(tag.name);
        }
    }
    return names;
}

bool EnvironmentVersionCatalogService::isStableVersion(QStringView version, QStringView branch)
{
    const QStringList versionPieces = versionParts(version);
    const QStringList branchPieces = versionParts(branch);
    if (versionPieces.size() != branchPieces.size() + 1) {
        return false;
    }
    for (qsizetype i = 0; i < versionPieces.size(); ++i) {
        if (!isNumericVersionPart(versionPieces.at(i))) {
            return false;
        }
        if (i < branchPieces.size() && versionPieces.at(i) != branchPieces.at(i)) {
            return false;
        }
    }
    return true;
}

QCoro::Task<QStringList> EnvironmentVersionCatalogService::fetchPHPVersions()
{
    Fetcher fetcher{m_network,
                    m_settings.registryWebInterface,
                    m_settings.architecture,
                    m_settings.requestTimeout,
                    m_settings.maximumResponseSize,
                    nullptr};
    QUrl feed = m_settings.phpWebSite;
    feed.setPath(QStringLiteral("/releases/active.php"));
    const QByteArray body = co_await responseData(fetcher, feed);
    const QStringList versions = parsePHPVersions(body);

    // Two versions of one branch can only come from a release filed under another branch's key;
    // the greater one is preferred.
    QHash<QString, QString> preferred;
    for (const QString &version : versions) {
        if (const std::optional<QString> branch = PHPVersionCatalog::branch(version)) {
            keepGreater(preferred, *branch, version);
        }
    }

    fetcher.group = std::make_shared<LookupGroup>();
    std::vector<QCoro::Task<std::optional<QString>>> lookups;
    for (const QString &branch : PHPVersionCatalog::available()) {
        const auto entry = preferred.constFind(branch);
        const std::optional<QString> preferredVersion
            = entry == preferred.cend() ? std::nullopt : std::optional<QString>(*entry);
        lookups.push_back(fetchLatestPHPDockerVersion(fetcher, branch, preferredVersion));
    }
    co_return co_await collect(std::move(lookups));
}

QCoro::Task<QStringList> EnvironmentVersionCatalogService::fetchDockerVersions(QString repository,
                                                                               QStringList branches,
                                                                               QString tagSuffix)
{
    const Fetcher fetcher{m_network,
                          m_settings.registryWebInterface,
                          m_settings.architecture,
                          m_settings.requestTimeout,
                          m_settings.maximumResponseSize,
                          std::make_shared<LookupGroup>()};
    std::vector<QCoro::Task<std::optional<QString>>> lookups;
    for (const QString &branch : std::as_const(branches)) {
        lookups.push_back(fetchLatestDockerVersion(fetcher, repository, branch, tagSuffix));
    }
    co_return co_await collect(std::move(lookups));
}

void EnvironmentVersionCatalogService::save(const EnvironmentVersionCatalogSnapshot &snapshot) const
{
    // A cache that cannot be written only means the next load asks the network again.
    try {
        writeFileAtomically(m_cacheURL.toLocalFile(), snapshot.document());
    } catch (const Error &) {
    }
}

} // namespace tavolen::core
