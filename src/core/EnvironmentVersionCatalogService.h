#pragma once

#include "core/EnvironmentVersionCatalogSnapshot.h"
#include "core/Error.h"
#include "core/TavolenRuntimePaths.h"

#include <QByteArrayView>
#include <QDateTime>
#include <QObject>
#include <QStringList>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

class QNetworkAccessManager;

namespace tavolen::core {

// Why one source of the version catalog gave no list. Never leaves the service: the list then
// comes from the previous cache or the built-in one.
class CatalogError : public Error
{
public:
    enum class Case { InvalidURL, InvalidResponse, MissingVersion };

    explicit CatalogError(Case kind);

    [[nodiscard]] Case kind() const noexcept { return m_case; }

private:
    Case m_case;
};

// Supplies the concrete PHP, MySQL, MariaDB and PostgreSQL versions the create-environment sheet
// offers. It asks the PHP release feed which releases are current, confirms each against the
// registry's tag list (only versions with images for this machine's architecture count), asks
// the registry for the newest stable database versions, and caches the result for a day in the
// runtime directory. It never fails: whatever cannot be fetched comes from the previous cache or
// the built-in lists. An owner object: use it on the thread that made it.
class EnvironmentVersionCatalogService : public QObject
{
    Q_OBJECT

public:
    static constexpr double defaultCacheLifetime = 86400;

    // Where and how the service asks; the defaults are the real endpoints.
    struct Settings
    {
        // The PHP project's web site; the feed is its "/releases/active.php".
        QUrl phpWebSite{QStringLiteral("https://www.php.net")};
        // The registry's web interface; tag lists are its "/v2/repositories/library/<name>/tags".
        QUrl registryWebInterface{QStringLiteral("https://hub.docker.com")};
        // The architecture whose images a tag must have, as the registry names it.
        QString architecture;
        // A request gives up after this long without receiving data.
        std::chrono::milliseconds requestTimeout{8000};
        // A larger answer is refused as an invalid response.
        qint64 maximumResponseSize = qint64(16) * 1024 * 1024;
        // The current time.
        std::function<QDateTime()> clock;

        // The real endpoints, this machine's architecture and the system clock.
        [[nodiscard]] static Settings defaults();
    };

    explicit EnvironmentVersionCatalogService(const TavolenRuntimePaths &runtimePaths,
                                              double cacheLifetime = defaultCacheLifetime,
                                              Settings settings = Settings::defaults(),
                                              QObject *parent = nullptr);
    ~EnvironmentVersionCatalogService() override;

    // The application's one service over the default runtime directory, made on first use and
    // owned by the application object. Call it on the main thread.
    [[nodiscard]] static EnvironmentVersionCatalogService &shared();

    [[nodiscard]] QUrl cacheURL() const { return m_cacheURL; }
    [[nodiscard]] double cacheLifetime() const { return m_cacheLifetime; }

    // A cache younger than the lifetime as it stands; otherwise a refresh whose every failed
    // list comes from the stale cache (or the built-in lists), stamped now and saved.
    QCoro::Task<EnvironmentVersionCatalogSnapshot> load();

    // One version per PHP branch the system supports, in that order: the feed's entry under
    // exactly that branch, else the built-in version of the branch. Throws JsonSyntaxError or
    // JsonDecodeError when the body is not an object of objects of releases.
    [[nodiscard]] static QStringList parsePHPVersions(QByteArrayView body);

    // The names of the tags of a registry tag-list page that have an image for `architecture`,
    // in page order. Throws JsonSyntaxError or JsonDecodeError when the body is not such a page.
    [[nodiscard]] static QStringList parseTagNames(QByteArrayView body, QStringView architecture);

    // Whether `version` has exactly one piece more than `branch`, every piece numeric, and
    // starts with the branch's pieces: 8.4.11 for 8.4, 18.4 for 18.
    [[nodiscard]] static bool isStableVersion(QStringView version, QStringView branch);

private:
    QCoro::Task<QStringList> fetchPHPVersions();
    QCoro::Task<QStringList>
    fetchDockerVersions(QString repository, QStringList branches, QString tagSuffix);
    void save(const EnvironmentVersionCatalogSnapshot &snapshot) const;
    [[nodiscard]] std::optional<EnvironmentVersionCatalogSnapshot> readCache() const;

    QUrl m_cacheURL;
    double m_cacheLifetime;
    Settings m_settings;
    QNetworkAccessManager *m_network;
};

} // namespace tavolen::core
