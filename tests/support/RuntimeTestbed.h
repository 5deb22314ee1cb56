#pragma once

#include "core/Project.h"
#include "core/TavolenRuntimePaths.h"
#include "core/TrustedFileSystem.h"

#include "support/LocalRegistry.h"
#include "support/NetworkNamespace.h"
#include "support/TestImages.h"
#include "support/TestUser.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <optional>
#include <sys/types.h>

namespace tavolen::testing {

// Where a PHP and MySQL project runs through the product's runtime for real, for root tests and
// benchmarks: the calling thread in a network namespace of its own; Debian's registry on loopback
// holding busybox stand-ins for the application and database images and Debian's caddy as the
// proxy image, each under the reference the runtime asks for; a runtime directory that belongs
// to an ordinary user made for the testbed (and removed with it, and with its subordinate id
// ranges), with the runtime resources installed and that registry as its registry
// host; and the project's folder with a page, a CGI program that shows the database settings
// the application was given, and one that adds and reads rows of the database through them. The
// runtime's state folder (root's own, named after the user) is removed when the testbed goes, so
// every runtime made over it must be gone by then. Needs root; throws std::runtime_error.
class RuntimeTestbed
{
public:
    static constexpr const char *environmentID = "apache-php-8.4-mysql-8.4";
    static constexpr const char *localDomain = "shop.test";
    static constexpr const char *welcomePage = "Welcome to the shop\n";
    // Answers "DB_HOST=<address> DB_PORT=<port> DB_DATABASE=<name>".
    static constexpr const char *databaseSettingsPath = "/cgi-bin/database";
    // Reaches the database through those settings: "<path>?<row>" adds the row to the
    // database's data and answers "inserted <row>"; the path alone answers the rows, one a line.
    static constexpr const char *databaseRowsPath = "/cgi-bin/rows";

    RuntimeTestbed()
        : RuntimeTestbed(TestImages::PhpPages::Static)
    {}
    // `pages`: how the application image serves the project's pages.
    explicit RuntimeTestbed(TestImages::PhpPages pages);
    ~RuntimeTestbed();
    RuntimeTestbed(const RuntimeTestbed &) = delete;
    RuntimeTestbed &operator=(const RuntimeTestbed &) = delete;

    // Whether this process can build a testbed; the reason when it cannot.
    [[nodiscard]] static std::optional<QString> unavailableReason();

    [[nodiscard]] core::TavolenRuntimePaths paths() const { return {m_runtimeRoot}; }
    // The owner of the runtime directory and of the project folder.
    [[nodiscard]] uid_t userId() const { return m_userId; }
    [[nodiscard]] const TestUser &user() const { return m_user; }
    [[nodiscard]] const core::Project &project() const { return m_project; }
    [[nodiscard]] QString registryHost() const { return m_registry->host(); }
    // The root of the runtime's state for the user: runc's state, the init and root mounts.
    [[nodiscard]] QString stateDirectory() const;
    // Root's folder of the user's network state, removed with the testbed.
    [[nodiscard]] QString persistentStateDirectory() const;
    // The proxies' local certificate authority in the shared HTTPS data folder.
    [[nodiscard]] QString authorityFile() const;
    // A folder for the caller's own files, removed with the testbed.
    [[nodiscard]] QString scratchFolder() const;
    // Root's own folder that holds the runtime directory: its file system is the one images are
    // mounted from (the testbed's user has no home folder), given to the service as
    // --trusted-file-system-anchor.
    [[nodiscard]] QString trustedFolder() const { return m_folder.path(); }
    [[nodiscard]] core::TrustedFileSystem trustedFileSystem() const
    {
        return core::TrustedFileSystem::ofOwnFolder(trustedFolder());
    }

    // One GET of https://<peerName><path>, sent to `address`:`port` with `peerName` as the name
    // the certificate must carry and the authority file as the only trusted certificate
    // authority. The body of a 200 answer; empty with `failure` set otherwise.
    [[nodiscard]] QByteArray httpsGet(const QString &address,
                                      quint16 port,
                                      const QString &peerName,
                                      const QByteArray &path,
                                      QString *failure = nullptr) const;
    // The same for the local domain at port 443 of `address`, as a browser reaches the proxy.
    [[nodiscard]] QByteArray
    httpsGet(const QString &address, const QByteArray &path, QString *failure = nullptr) const;
    // httpsGet, repeated until a 200 answer or the deadline (the proxy makes its authority and
    // certificate after it starts). Empty when none came; `failure` says what the last try saw.
    [[nodiscard]] QByteArray waitForHttpsPage(const QString &address,
                                              quint16 port,
                                              const QString &peerName,
                                              const QByteArray &path,
                                              std::chrono::milliseconds deadline,
                                              QString *failure = nullptr) const;
    [[nodiscard]] QByteArray waitForHttpsPage(const QString &address,
                                              const QByteArray &path,
                                              std::chrono::milliseconds deadline,
                                              QString *failure = nullptr) const;

private:
    // Declared first so that it is left last, after the registry has stopped.
    NetworkNamespace m_namespace;
    QTemporaryDir m_folder;
    uid_t m_userId;
    TestUser m_user;
    QString m_runtimeRoot;
    std::optional<LocalRegistry> m_registry;
    core::Project m_project;
};

} // namespace tavolen::testing
