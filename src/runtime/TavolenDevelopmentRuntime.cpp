/*
 * Runs a project as a group of containers through the engine: an application container, an HTTPS
 * proxy and, when the environment definition asks for them, a Node.js container and a database
 * container. Container names come from the project's UUID alone, while plan() adds the
 * specifications built from the definition and the registry host. start() checks the domain and
 * folder, clears a half-running leftover, starts dependencies before the application and waits for
 * Node.js and HTTP readiness while watching for the application's exit. It then takes missing
 * templates and starts the proxy last; any failure after a start stops what was started, in
 * reverse order.
 */
#include "runtime/TavolenDevelopmentRuntime.h"

#include "core/EnvironmentDefinitionCatalog.h"
#include "core/Files.h"
#include "core/ImageReference.h"
#include "runtime/Cancellation.h"
#include "runtime/LANPortRange.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <exception>
#include <stop_token>
#include <utility>

namespace tavolen::runtime {

namespace {

// One MiB is 1,048,576 bytes, so the Node.js container's 512 MiB is 536,870,912 bytes.
constexpr quint64 mebibyte = quint64(1) << 20;
// The Node.js version file holds one short line.
constexpr qint64 largestNodeVersionFile = 4096;
// How much of a container's log an exit report shows.
constexpr qsizetype exitLogLines = 20;
// The Node.js container writes this file at /workspace/.tavolen/node-version, and the project
// folder is shared at /workspace, so both paths must change together.
const QString nodeVersionName = QStringLiteral(".tavolen/node-version");

// Builds the message for each error case. For ProjectFolderUnusable and ContainerExited the
// caller's text is the whole message, and a value outside the enumeration gives the empty text.
QString errorText(TavolenDevelopmentRuntime::Error::Case errorCase, const QString &name)
{
    using Case = TavolenDevelopmentRuntime::Error::Case;
    switch (errorCase) {
    case Case::ApplicationAddressUnavailable:
        return QStringLiteral("The Tavolen application container has no network address.");
    case Case::DatabaseAddressUnavailable:
        return QStringLiteral("The Tavolen database container has no network address.");
    case Case::DatabaseConfigurationUnavailable:
        return QStringLiteral("The selected database configuration is unavailable.");
    case Case::LanAddressUnavailable:
        return QStringLiteral("No active Wi-Fi or Ethernet address is available for LAN Access.");
    case Case::NodeDidNotBecomeReady:
        return QStringLiteral("Node.js did not become ready in time.");
    case Case::InvalidDomainName:
        return QStringLiteral("\"%1\" is not a valid domain name.").arg(name);
    case Case::ProjectFolderUnusable:
    case Case::ContainerExited:
        return name;
    }
    return {};
}

using Error = TavolenDevelopmentRuntime::Error;

// The tag 24-alpine goes together with the template key "node-24-alpine" and the "v24." check in
// waitForNodeVersion; moving to another Node.js line means changing all three.
QString nodeImage(const QString &registryHost)
{
    return core::ImageReference::onRegistry(
               registryHost, QStringLiteral("library/node"), QStringLiteral("24-alpine"))
        .toString();
}

// The HTTPS proxy's image.
QString httpsImage(const QString &registryHost)
{
    // The full reference is also the proxy's template key, so a different registry host gives the
    // proxy a different template.
    return core::ImageReference::onRegistry(
               registryHost, QStringLiteral("library/caddy"), QStringLiteral("2-alpine"))
        .toString();
}

} // namespace

// The description is derived from the case; depending on the case, `name` is used as the domain,
// as the whole message, or not at all.
TavolenDevelopmentRuntime::Error::Error(Case errorCase, const QString &name)
    : core::Error(errorText(errorCase, name))
    , m_case(errorCase)
{}

// Accepts a name of at most 253 characters whose dot-separated labels each have 1 to 63 letters,
// digits or hyphens and begin and end with a letter or digit. For example, "my-app.test" passes
// and "-app.test" fails.
bool isDNSName(const QString &name)
{
    static const QRegularExpression label(
        QStringLiteral("^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"));
    if (name.isEmpty() || name.size() > 253) {
        return false;
    }
    // Empty parts are kept so that "a..test" or a trailing dot produces an empty label, which the
    // pattern rejects.
    const QStringList labels = name.split(u'.', Qt::KeepEmptyParts);
    for (const QString &piece : labels) {
        if (!label.match(piece).hasMatch()) {
            return false;
        }
    }
    return true;
}

TavolenDevelopmentRuntime::TavolenDevelopmentRuntime(Collaborators collaborators)
    : m_parts(std::move(collaborators))
{}

// MARK: - Definitions and identifiers

std::optional<core::EnvironmentDefinition>
TavolenDevelopmentRuntime::definition(const core::Project &project)
{
    // The project's own definition takes precedence. Otherwise the first built-in definition with
    // the project's environment identifier is used, or nothing when no definition has that
    // identifier.
    if (project.customEnvironmentDefinition) {
        return project.customEnvironmentDefinition;
    }
    const core::BuiltInEnvironmentDefinitionCatalog catalog;
    for (const core::EnvironmentDefinition &candidate : catalog.definitions()) {
        if (candidate.id == project.environmentID) {
            return candidate;
        }
    }
    return std::nullopt;
}

bool TavolenDevelopmentRuntime::usesNode(const core::Project &project)
{
    const std::optional<core::EnvironmentDefinition> found = definition(project);
    if (!found) {
        return false;
    }
    for (const core::EnvironmentComponentSelection &selection : found->components) {
        // Node.js counts as used when any component is "node"; containers() repeats the same test.
        if (selection.componentID == u"node") {
            return true;
        }
    }
    return false;
}

std::optional<TavolenDatabaseConfiguration>
TavolenDevelopmentRuntime::databaseConfiguration(const core::Project &project) const
{
    const std::optional<core::EnvironmentDefinition> found = definition(project);
    if (!found) {
        return std::nullopt;
    }
    return TavolenDatabaseConfiguration::resolve(*found, registryHost());
}

bool TavolenDevelopmentRuntime::usesDatabase(const core::Project &project) const
{
    return databaseConfiguration(project).has_value();
}

QString TavolenDevelopmentRuntime::baseContainerID(const core::Project &project)
{
    // For example, "tavolen-" plus the 36-character lower-case UUID without braces gives a
    // 44-character identifier. The other containers append "-https", "-node" or "-database" to it.
    return QStringLiteral("tavolen-") + project.id.toString(QUuid::WithoutBraces).toLower();
}

QString TavolenDevelopmentRuntime::httpsContainerID(const core::Project &project)
{
    return baseContainerID(project) + QStringLiteral("-https");
}

QString TavolenDevelopmentRuntime::nodeContainerID(const core::Project &project)
{
    return baseContainerID(project) + QStringLiteral("-node");
}

QString TavolenDevelopmentRuntime::databaseContainerID(const core::Project &project)
{
    return baseContainerID(project) + QStringLiteral("-database");
}

std::optional<QUuid> TavolenDevelopmentRuntime::projectOfContainer(const QString &id)
{
    // "tavolen-", the project's UUID, then the suffix of the container, if any.
    constexpr qsizetype uuidLength = 36;
    // The null project's identifier also has 44 characters, so the UUID starts at index 8.
    const qsizetype uuidStart = baseContainerID(core::Project()).size() - uuidLength;
    core::Project project;
    // A shorter or malformed identifier gives a piece that QUuid cannot parse, which yields a null
    // result.
    project.id = QUuid::fromString(QStringView(id).mid(uuidStart, uuidLength));
    // Comparing with the four names derived from the parsed UUID also checks the prefix and suffix
    // that mid() skipped. So "other-<uuid>-node", or an identifier with an upper-case UUID, is
    // rejected.
    if (project.id.isNull() || !containerNames(project).stopOrder().contains(id)) {
        return std::nullopt;
    }
    return project.id;
}

QStringList TavolenDevelopmentRuntime::ProjectContainers::ids() const
{
    // The proxy and the application always belong to a project; the other two belong to it only
    // when its definition uses them.
    QStringList result{proxyID, applicationID};
    if (usesNode) {
        result.append(nodeID);
    }
    if (usesDatabase()) {
        result.append(databaseID);
    }
    return result;
}

QStringList TavolenDevelopmentRuntime::ProjectContainers::startOrder() const
{
    // Dependencies come first: the database, then Node.js, then the application that connects to
    // them, then the proxy that forwards to it. undoStarts() walks this list backwards.
    QStringList result;
    if (usesDatabase()) {
        result.append(databaseID);
    }
    if (usesNode) {
        result.append(nodeID);
    }
    result << applicationID << proxyID;
    return result;
}

QStringList TavolenDevelopmentRuntime::ProjectContainers::removalOrder() const
{
    // Returns all four names whether or not the definition uses them now, so containers left from
    // an earlier definition are deleted too; the application is deleted last.
    return {proxyID, nodeID, databaseID, applicationID};
}

QStringList TavolenDevelopmentRuntime::ProjectContainers::stopOrder() const
{
    // Returns all four names, with the proxy first and the dependencies last; stop() filters them
    // down to those that are running.
    return {proxyID, applicationID, nodeID, databaseID};
}

QString TavolenDevelopmentRuntime::ProjectContainers::id(core::ProjectLogService service) const
{
    switch (service) {
    case core::ProjectLogService::App:
        return applicationID;
    case core::ProjectLogService::Database:
        return databaseID;
    case core::ProjectLogService::Node:
        return nodeID;
    case core::ProjectLogService::Https:
        return proxyID;
    }
    // Reached only for a value outside the enumeration.
    return applicationID;
}

TavolenDevelopmentRuntime::ProjectContainers
TavolenDevelopmentRuntime::containerNames(const core::Project &project)
{
    // Fills in names only; the definition, usesNode and the database configuration keep their
    // defaults.
    ProjectContainers set;
    set.proxyID = httpsContainerID(project);
    set.applicationID = baseContainerID(project);
    set.nodeID = nodeContainerID(project);
    set.databaseID = databaseContainerID(project);
    return set;
}

TavolenDevelopmentRuntime::ProjectContainers
TavolenDevelopmentRuntime::containers(const core::Project &project) const
{
    ProjectContainers set = containerNames(project);
    // Without a definition, neither Node.js nor a database is used.
    set.definition = definition(project);
    if (set.definition) {
        for (const core::EnvironmentComponentSelection &selection : set.definition->components) {
            if (selection.componentID == u"node") {
                set.usesNode = true;
            }
        }
        set.databaseConfiguration
            = TavolenDatabaseConfiguration::resolve(*set.definition, registryHost());
    }
    return set;
}

TavolenDevelopmentRuntime::ProjectPlan
TavolenDevelopmentRuntime::plan(const core::Project &project) const
{
    // The application's specification comes from the builder. Database and Node.js specifications
    // are added only when the containers use them.
    ProjectPlan plan;
    plan.application = m_parts.specificationBuilder->specification(project);
    plan.containers = containers(project);
    if (plan.containers.usesDatabase()) {
        plan.database = databaseSpecification(plan.containers, project);
    }
    if (plan.containers.usesNode) {
        plan.node = nodeSpecification(plan.containers.nodeID, project);
    }
    return plan;
}

QStringList TavolenDevelopmentRuntime::containerIDs(const core::Project &project) const
{
    return containers(project).ids();
}

QString TavolenDevelopmentRuntime::registryHost() const
{
    return m_parts.registryHost();
}

QCoro::Task<void> TavolenDevelopmentRuntime::stopContainers(QStringList ids)
{
    // Every container gets its stop even after an earlier one fails; the first failure is thrown
    // once all have been tried.
    std::exception_ptr firstFailure;
    for (const QString &id : ids) {
        try {
            co_await m_parts.engine->stop(id);
        } catch (...) {
            if (!firstFailure) {
                firstFailure = std::current_exception();
            }
        }
    }
    if (firstFailure) {
        std::rethrow_exception(firstFailure);
    }
}

// MARK: - Status and images

QCoro::Task<core::DevelopmentRuntimeStatus> TavolenDevelopmentRuntime::status(StatusInquiry)
{
    // Ignores the inquiry and answers from the availability checker without waiting.
    co_return m_parts.availabilityChecker->status();
}

QCoro::Task<void> TavolenDevelopmentRuntime::pull(core::Project project)
{
    // The registry host is read anew for every pull: a mirror set meanwhile is used at once.
    const TavolenContainerSpecification application
        = m_parts.specificationBuilder->specification(project);
    const QString host = registryHost();
    const ProjectContainers set = containers(project);
    // Images are pulled one by one: application, database, Node.js, then proxy. A failed pull
    // leaves the later images unpulled.
    co_await m_parts.engine->pull(application.imageReference);
    if (set.databaseConfiguration) {
        co_await m_parts.engine->pull(set.databaseConfiguration->imageReference);
    }
    if (set.usesNode) {
        co_await m_parts.engine->pull(nodeImage(host));
    }
    co_await m_parts.engine->pull(httpsImage(host));
}

// MARK: - Specifications

TavolenContainerSpecification
TavolenDevelopmentRuntime::databaseSpecification(const QString &id,
                                                 const core::Project &project) const
{
    // Uses the project's resolved definition, with the given identifier in place of the usual
    // database name.
    ProjectContainers set = containers(project);
    set.databaseID = id;
    return databaseSpecification(set, project);
}

TavolenContainerSpecification
TavolenDevelopmentRuntime::databaseSpecification(const ProjectContainers &set,
                                                 const core::Project &project) const
{
    (void)project;
    const std::optional<core::EnvironmentDefinition> &found = set.definition;
    const std::optional<TavolenDatabaseConfiguration> &configuration = set.databaseConfiguration;
    // Throws DatabaseConfigurationUnavailable when there is no definition or no resolvable
    // database configuration.
    if (!found || !configuration) {
        throw Error(Error::Case::DatabaseConfigurationUnavailable);
    }
    TavolenContainerSpecification specification;
    specification.id = set.databaseID;
    specification.imageReference = configuration->imageReference;
    specification.environment = configuration->environment;
    specification.guestDirectory = QStringLiteral("/workspace");
    // The database container gets two processors, 1 GiB of memory and a 4 GiB root file system.
    specification.cpus = 2;
    specification.memoryInBytes = gibibyte;
    specification.rootFileSystemSizeInBytes = 4 * gibibyte;
    specification.networking = true;
    // For example, PostgreSQL "16" gives "postgresql-16-initialized". The key follows the
    // component and version, not the registry host.
    specification.templateKey = configuration->componentID + u'-' + configuration->version
                                + QStringLiteral("-initialized");
    // The image creates its database during the first run, so the template is taken after that
    // run.
    specification.requiresPreparation = true;
    specification.environmentDefinition = found;
    specification.environmentComponentRole = core::StoredEnvironmentComponentRole::Database;
    return specification;
}

TavolenContainerSpecification
TavolenDevelopmentRuntime::nodeSpecification(const QString &id, const core::Project &project) const
{
    TavolenContainerSpecification specification;
    specification.id = id;
    specification.imageReference = nodeImage(registryHost());
    // The shell writes the Node.js version into the shared folder, where waitForNodeVersion reads
    // it, and prints the npm version. It then replaces itself with tail -f /dev/null, so the
    // container's first process keeps running.
    specification.arguments = QStringList{
        QStringLiteral("/bin/sh"),
        QStringLiteral("-c"),
        QStringLiteral("mkdir -p /workspace/.tavolen && node --version | tee "
                       "/workspace/.tavolen/node-version && npm --version && exec tail -f "
                       "/dev/null"),
    };
    specification.sharedDirectory = project.directoryURL;
    specification.guestDirectory = QStringLiteral("/workspace");
    specification.cpus = 2;
    specification.memoryInBytes = 512 * mebibyte;
    specification.rootFileSystemSizeInBytes = gibibyte;
    specification.networking = true;
    // This key is fixed: it depends on neither the project nor the registry host.
    specification.templateKey = QStringLiteral("node-24-alpine");
    specification.requiresPreparation = false;
    specification.environmentDefinition = definition(project);
    specification.environmentComponentRole = core::StoredEnvironmentComponentRole::Node;
    return specification;
}

TavolenContainerSpecification
TavolenDevelopmentRuntime::httpsSpecification(const core::Project &project,
                                              const QString &applicationHost,
                                              const std::optional<QString> &lanHostName) const
{
    TavolenContainerSpecification specification;
    specification.id = httpsContainerID(project);
    specification.imageReference = httpsImage(registryHost());
    specification.arguments = caddyArguments(project, applicationHost, lanHostName);
    // The HTTPS data folder is shared at /data, which is where caddyArguments points caddy's
    // configuration file.
    specification.sharedDirectory
        = QUrl::fromLocalFile(m_parts.runtimeDirectory->paths().httpsDataDirectory());
    specification.guestDirectory = QStringLiteral("/data");
    specification.cpus = 2;
    specification.memoryInBytes = 256 * mebibyte;
    specification.rootFileSystemSizeInBytes = 512 * mebibyte;
    specification.networking = true;
    // The template key is the image reference itself, registry host included.
    specification.templateKey = specification.imageReference;
    specification.requiresPreparation = false;
    return specification;
}

QString TavolenDevelopmentRuntime::httpsDataDirectory() const
{
    return httpsDataFolder().path();
}

core::FolderDescriptor TavolenDevelopmentRuntime::httpsDataFolder() const
{
    // The folders made here belong to the runtime directory's owner, like the rest of it, so that
    // what the proxies keep below them (the certificate authority) is given back to that user.
    // They are made through the directory's descriptor, never through a link.
    const core::FolderDescriptor runtime = m_parts.runtimeDirectory->open();
    const core::TavolenRuntimePaths &paths = m_parts.runtimeDirectory->paths();
    // Computes the data directory's path relative to the runtime root, with both paths cleaned.
    // For example, root /r and data directory /r/https give "https", which is then created below
    // the root's descriptor.
    const QString name = QDir(QDir::cleanPath(QDir(paths.root).absolutePath()))
                             .relativeFilePath(QDir::cleanPath(paths.httpsDataDirectory()));
    return runtime.makeFolders(name);
}

QString TavolenDevelopmentRuntime::lanConfigurationFileName(const core::Project &project)
{
    // For example, "tavolen-<uuid>-https.Caddyfile": one file per project in the shared data
    // folder.
    return httpsContainerID(project) + QStringLiteral(".Caddyfile");
}

QStringList TavolenDevelopmentRuntime::caddyArguments(const core::Project &project,
                                                      const QString &applicationHost,
                                                      const std::optional<QString> &lanHostName)
{
    // Without LAN access, caddy's reverse-proxy command serves the local domain with internal
    // certificates. With LAN access, caddy runs the file that caddyConfiguration() produced and
    // prepareLANAccess() wrote.
    if (!lanHostName) {
        return {
            QStringLiteral("/usr/bin/caddy"),
            QStringLiteral("reverse-proxy"),
            QStringLiteral("--internal-certs"),
            QStringLiteral("--from"),
            QStringLiteral("https://") + project.localDomain,
            QStringLiteral("--to"),
            QStringLiteral("http://") + applicationHost,
        };
    }
    // The configuration is a file in the shared data folder, never text handed to a shell.
    return {
        QStringLiteral("/usr/bin/caddy"),
        QStringLiteral("run"),
        QStringLiteral("--config"),
        QStringLiteral("/data/") + lanConfigurationFileName(project),
        QStringLiteral("--adapter"),
        QStringLiteral("caddyfile"),
    };
}

QString TavolenDevelopmentRuntime::caddyConfiguration(const core::Project &project,
                                                      const QString &applicationHost,
                                                      const QString &lanHostName)
{
    return QStringLiteral("https://") + project.localDomain + QStringLiteral(", https://")
           + lanHostName + QStringLiteral(" {\n    tls internal\n    reverse_proxy http://")
           + applicationHost + QStringLiteral("\n}");
}

QString TavolenDevelopmentRuntime::nodeVersionFilePath(const core::Project &project)
{
    // Returns a plain path string; the runtime's own reads and removals go through projectFolder()
    // and nodeVersionName instead.
    return project.directoryURL.toLocalFile() + QStringLiteral("/.tavolen/node-version");
}

core::FolderDescriptor TavolenDevelopmentRuntime::projectFolder(const core::Project &project) const
{
    const QString path = project.directoryURL.toLocalFile();
    // When the path is empty, the message names the URL's text instead, since the URL gave no
    // local path.
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        throw Error(Error::Case::ProjectFolderUnusable,
                    QStringLiteral("The project folder %1 does not exist.")
                        .arg(path.isEmpty() ? project.directoryURL.toString() : path));
    }
    // Any core::Error from opening the folder becomes ProjectFolderUnusable, carrying that error's
    // description.
    try {
        // As the served user would: a folder they cannot write is not theirs to share.
        return core::FolderDescriptor::openAsUser(
            path, m_parts.runtimeDirectory->servedIdentity(), true);
    } catch (const core::Error &error) {
        throw Error(
            Error::Case::ProjectFolderUnusable,
            QStringLiteral("The project folder cannot be used: %1").arg(error.description()));
    }
}

QCoro::Task<void> TavolenDevelopmentRuntime::waitForNodeVersion(core::Project project,
                                                                std::stop_token cancellation)
{
    // The deadline is fixed once at the start. Each round checks it before reading, so the last
    // sleep can run somewhat past it.
    const auto deadline = std::chrono::steady_clock::now() + m_parts.nodeVersionWait.timeout;
    std::optional<core::FolderDescriptor> folder;
    while (std::chrono::steady_clock::now() < deadline) {
        // The folder is the user's, opened as they would open it, and what it holds is read
        // as every read for the user is: beneath the folder, never through a link, only the
        // user's own regular file (the container's root is the user) and with a size bound.
        // Anything else is not ready yet.
        try {
            // The folder is opened once and kept; if opening fails, the next round tries again.
            if (!folder) {
                folder = projectFolder(project);
            }
            const std::optional<QByteArray> bytes
                = folder->readFileIfPresent(nodeVersionName, largestNodeVersionFile);
            // For example, "v24.3.0\n" is trimmed and accepted, while "v22.1.0" or an empty file
            // keeps the loop going.
            if (bytes && QString::fromUtf8(*bytes).trimmed().startsWith(u"v24.")) {
                co_return;
            }
        } catch (const core::Error &) {
            // Not ready.
        }
        // The sleep takes the cancellation token, so a cancelled start need not wait until the
        // deadline.
        co_await sleepUntil(std::chrono::steady_clock::now() + m_parts.nodeVersionWait.pollInterval,
                            cancellation);
    }
    // Reached only when the deadline passes without a v24 version appearing.
    throw Error(Error::Case::NodeDidNotBecomeReady);
}

// MARK: - Start

namespace {

// Stops a container whose failure to stop changes nothing about the outcome.
QCoro::Task<void> stopQuietly(TavolenContainerEngine &engine, QString id)
{
    try {
        co_await engine.stop(id);
    } catch (...) {
        // Only the outcome of the operation that called for the stop counts.
    }
}

// Watches a container until it ends or `watching` is asked to stop; on its end records how it
// ended and asks `ending` to stop.
QCoro::Task<void> watchExit(TavolenContainerEngine *engine,
                            QString id,
                            std::chrono::milliseconds interval,
                            std::stop_token watching,
                            std::stop_source *ending,
                            std::optional<ContainerExit> *exit)
{
    // Each round asks the engine once and then sleeps for the interval. A CancellationError from
    // the sleep means that `watching` was stopped.
    try {
        while (!watching.stop_requested()) {
            // The pointers lead into waitUntilServing's frame, which awaits this task before
            // returning, so they remain valid for the whole watch.
            if (std::optional<ContainerExit> ended = co_await engine->exitOf(id)) {
                *exit = ended;
                // Stopping `ending` cuts the readiness wait short.
                ending->request_stop();
                co_return;
            }
            co_await sleepUntil(std::chrono::steady_clock::now() + interval, watching);
        }
    } catch (const CancellationError &) {
        // The wait it watched over is done.
    }
}

} // namespace

QCoro::Task<QString> TavolenDevelopmentRuntime::applicationAddress(QString applicationID)
{
    // A running application without an address is reported as ApplicationAddressUnavailable.
    std::optional<QString> address = co_await m_parts.engine->hostAddress(applicationID);
    if (!address) {
        throw Error(Error::Case::ApplicationAddressUnavailable);
    }
    co_return QString(*address);
}

QCoro::Task<void> TavolenDevelopmentRuntime::waitUntilServing(QString applicationID,
                                                              QString address,
                                                              std::stop_token cancellation)
{
    // The readiness wait ends early on the caller's cancellation or on the container's end.
    std::stop_source waitStop;
    // Stopping watchStop ends the exit watch, and stopping waitStop ends the readiness wait.
    std::stop_source watchStop;
    // A stop on this thread resumes a sleeping waiter inside the request, and this coroutine may
    // then end with it: the readiness wait, whose end resumes this one, is stopped last.
    const auto forward = [&waitStop, &watchStop] {
        watchStop.request_stop();
        waitStop.request_stop();
    };
    // If `cancellation` is already stopped, forward runs at once inside this constructor.
    const std::stop_callback onCancel(cancellation, forward);
    std::optional<ContainerExit> exit;
    // The watch stops waitStop when the application ends and records in `exit` how it ended.
    QCoro::Task<void> watch = watchExit(m_parts.engine.get(),
                                        applicationID,
                                        m_parts.exitPollInterval,
                                        watchStop.get_token(),
                                        &waitStop,
                                        &exit);
    std::exception_ptr failure;
    // The failure is stored rather than handled in the catch, because C++ does not allow co_await
    // inside a handler and the watch still has to be awaited.
    try {
        co_await m_parts.readinessChecker->waitUntilReady(
            address, std::nullopt, waitStop.get_token());
    } catch (...) {
        failure = std::current_exception();
    }
    // The watch is stopped and awaited before returning, so that its pointers to `exit` and
    // `waitStop` never dangle.
    watchStop.request_stop();
    co_await std::move(watch);
    // A recorded exit takes precedence over the readiness outcome, even a successful one. The wait
    // that the exit cut short is reported as ContainerExited with the log, not as its own failure.
    if (exit) {
        const QString message = co_await exitReport(applicationID, *exit);
        throw Error(Error::Case::ContainerExited, message);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<QString> TavolenDevelopmentRuntime::exitReport(QString applicationID,
                                                           ContainerExit exit)
{
    QString log;
    // When the engine cannot give the log, `log` stays empty and the message then says the log is
    // empty.
    try {
        const QString text = co_await m_parts.engine->logs(applicationID);
        QStringList lines = text.split(u'\n');
        while (!lines.isEmpty() && lines.last().trimmed().isEmpty()) {
            lines.removeLast();
        }
        log = lines.mid(std::max<qsizetype>(0, lines.size() - exitLogLines)).join(u'\n');
    } catch (const core::Error &) {
        // Reported without its log.
    }
    QString message
        = QStringLiteral("The container %1 stopped with %2 before its web server was ready.")
              .arg(applicationID, exit.describe());
    message += log.isEmpty() ? QStringLiteral(" Its log is empty.")
                             : QStringLiteral(" The last lines of its log:\n") + log;
    co_return message;
}

QCoro::Task<QStringList> TavolenDevelopmentRuntime::runningContainers(QStringList ids)
{
    QStringList running;
    // Each container is asked in turn, and the result keeps the order of `ids`.
    for (const QString &id : ids) {
        if (co_await m_parts.engine->isRunning(id)) {
            running.append(id);
        }
    }
    co_return running;
}

QCoro::Task<void> TavolenDevelopmentRuntime::start(core::Project project,
                                                   std::stop_token cancellation)
{
    // The domain ends up in the proxy's command line and configuration.
    if (!isDNSName(project.localDomain)) {
        throw Error(Error::Case::InvalidDomainName, project.localDomain);
    }
    // A missing folder or one its user cannot write is said before anything starts.
    (void)projectFolder(project);
    const ProjectPlan planned = plan(project);

    // What an earlier start left half running is stopped; a project running whole is started
    // over container by container.
    const QStringList ids = planned.containers.ids();
    // For example, if two of four containers are running, those two are stopped first. If all four
    // or none are running, everything is left as it is.
    const QStringList leftovers = co_await runningContainers(ids);
    if (!leftovers.isEmpty() && leftovers.size() < ids.size()) {
        co_await stopContainers(leftovers);
    }

    StartedContainers started;
    std::exception_ptr failure;
    // The failure is kept because co_await is not allowed inside a catch handler, and undoStarts
    // must be awaited.
    try {
        co_await startProject(project, planned, &started, cancellation);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Whatever startProject recorded is stopped before the original failure is thrown again.
        co_await undoStarts(started);
        std::rethrow_exception(failure);
    }
}

QCoro::Task<void> TavolenDevelopmentRuntime::startProject(core::Project project,
                                                          ProjectPlan plan,
                                                          StartedContainers *started,
                                                          std::stop_token cancellation)
{
    TavolenContainerEngine &engine = *m_parts.engine;
    TavolenContainerSpecification application = plan.application;
    if (plan.database) {
        // The database starts first so that its address can go into the application's environment.
        co_await engine.start(*plan.database);
        // Each container is recorded right after it starts, so a failure stops exactly the
        // containers started so far.
        started->ids.append(plan.database->id);
        application = co_await withDatabaseHost(application, plan);
    }
    if (plan.node) {
        co_await engine.start(*plan.node);
        started->ids.append(plan.node->id);
    }
    co_await engine.start(application);
    // From here on every failure stops the whole project.
    started->ids = plan.containers.startOrder();
    // The list now holds every container of the project, including the proxy before it has
    // started. With the project recorded, undoStarts also stops the project's LAN forwarder.
    started->project = project.id;

    if (plan.node) {
        // Node.js must have written its version before the application is checked.
        co_await waitForNodeVersion(project, cancellation);
    }
    QString address = co_await applicationAddress(application.id);
    co_await waitUntilServing(application.id, address, cancellation);
    const TemplatePass pass = co_await takeMissingTemplates(application, plan);
    // A restarted application may have a new address. When only the other containers restart, the
    // old address is kept, but a second readiness wait is still needed.
    if (pass.applicationRestarted) {
        address = co_await applicationAddress(pass.application.id);
    }
    if (pass.restarted()) {
        co_await waitUntilServing(pass.application.id, address, cancellation);
    }
    // The proxy starts last, pointed at the address that passed the readiness wait.
    co_await startProxy(project, address);
}

QCoro::Task<void> TavolenDevelopmentRuntime::undoStarts(StartedContainers started)
{
    if (started.project) {
        m_parts.lanForwarder->stop(*started.project);
    }
    TavolenContainerEngine &engine = *m_parts.engine;
    // Walks the list backwards, so the proxy stops before the application and the application
    // before its dependencies.
    for (qsizetype index = started.ids.size() - 1; index >= 0; --index) {
        co_await stopQuietly(engine, started.ids.at(index));
    }
}

QCoro::Task<TavolenContainerSpecification>
TavolenDevelopmentRuntime::withDatabaseHost(TavolenContainerSpecification application,
                                            ProjectPlan plan)
{
    // Requires plan.database and the database configuration to be present; callers use it only
    // when the plan has a database.
    const std::optional<QString> address = co_await m_parts.engine->hostAddress(plan.database->id);
    if (!address) {
        throw Error(Error::Case::DatabaseAddressUnavailable);
    }
    co_return application.withDatabaseHost(*address, *plan.containers.databaseConfiguration);
}

QCoro::Task<TavolenDevelopmentRuntime::TemplatePass>
TavolenDevelopmentRuntime::takeMissingTemplates(TavolenContainerSpecification application,
                                                ProjectPlan plan)
{
    TavolenContainerEngine &engine = *m_parts.engine;
    // The three template queries come first; none of them starts or stops anything.
    const bool hasApplicationTemplate = co_await engine.hasReusableTemplate(application);
    bool lacksDatabaseTemplate = false;
    if (plan.database) {
        lacksDatabaseTemplate = !co_await engine.hasReusableTemplate(*plan.database);
    }
    bool lacksNodeTemplate = false;
    if (plan.node) {
        lacksNodeTemplate = !co_await engine.hasReusableTemplate(*plan.node);
    }

    // The application starts out as not restarted, and the third field takes lacksNodeTemplate.
    TemplatePass pass{application, false, lacksNodeTemplate};
    // For example, with the application and database templates present but Node.js missing, only
    // Node.js is restarted and the application keeps running at its address.
    if (hasApplicationTemplate && !lacksDatabaseTemplate) {
        // The application keeps running.
        if (lacksNodeTemplate) {
            co_await restartKeepingTemplate(*plan.node);
        }
        co_return pass;
    }
    // The application is down while the containers it depends on take theirs.
    if (!hasApplicationTemplate) {
        // Only a missing application template is marked. When the template exists, the application
        // is still stopped, because a database restart changes what it connects to.
        co_await engine.prepareReusableTemplate(application.id);
    }
    co_await engine.stop(application.id);
    if (lacksNodeTemplate) {
        co_await restartKeepingTemplate(*plan.node);
    }
    if (lacksDatabaseTemplate) {
        co_await restartKeepingTemplate(*plan.database);
        // The restarted database may have a new address, so the application's environment is built
        // again.
        pass.application = co_await withDatabaseHost(application, plan);
    }
    // The application restarts with the possibly new environment and may itself get a new address.
    co_await engine.start(pass.application);
    pass.applicationRestarted = true;
    co_return pass;
}

QCoro::Task<void>
TavolenDevelopmentRuntime::restartKeepingTemplate(TavolenContainerSpecification specification)
{
    TavolenContainerEngine &engine = *m_parts.engine;
    // The container is marked first so that the stop saves its root file system as a template; it
    // is then started again from the same specification.
    co_await engine.prepareReusableTemplate(specification.id);
    co_await engine.stop(specification.id);
    co_await engine.start(specification);
}

std::optional<QString>
TavolenDevelopmentRuntime::prepareLANAccess(const core::Project &project,
                                            const QString &proxyTarget,
                                            const core::FolderDescriptor &dataFolder) const
{
    // An unset setting counts as off. No configuration file is then written, and the proxy serves
    // only the local domain.
    if (!project.lanAccessEnabled.value_or(false)) {
        return std::nullopt;
    }
    std::optional<QString> lanHostName;
    // A host name is requested only when the resolver has an address; without both, LAN access
    // cannot start.
    if (m_parts.lanAddressResolver.address()) {
        lanHostName = m_parts.lanAddressResolver.hostName();
    }
    if (!lanHostName) {
        throw Error(Error::Case::LanAddressUnavailable);
    }
    // The host name goes into the caddy configuration, so it must be a DNS name, like the local
    // domain.
    if (!isDNSName(*lanHostName)) {
        throw Error(Error::Case::InvalidDomainName, *lanHostName);
    }
    // Written through the data folder's descriptor, for the runtime directory's owner.
    dataFolder.writeFile(lanConfigurationFileName(project),
                         caddyConfiguration(project, proxyTarget, *lanHostName).toUtf8());
    // Returning the name tells httpsSpecification to use the configuration file.
    return lanHostName;
}

QCoro::Task<void> TavolenDevelopmentRuntime::startProxy(core::Project project, QString proxyTarget)
{
    TavolenContainerEngine &engine = *m_parts.engine;
    // The data folder is created before the proxy starts, because the proxy mounts it.
    const core::FolderDescriptor dataFolder = httpsDataFolder();
    const std::optional<QString> lanHostName = prepareLANAccess(project, proxyTarget, dataFolder);
    const TavolenContainerSpecification proxy
        = httpsSpecification(project, proxyTarget, lanHostName);
    co_await engine.start(proxy);

    if (!lanHostName) {
        // A listener left from a start with LAN access must not outlive the setting.
        m_parts.lanForwarder->stop(project.id);
        co_return;
    }
    // The forwarder sends the project's LAN port to the proxy's own address. A missing proxy
    // address is reported with the ApplicationAddressUnavailable case.
    const std::optional<QString> proxyAddress = co_await engine.hostAddress(proxy.id);
    if (!proxyAddress) {
        throw Error(Error::Case::ApplicationAddressUnavailable);
    }
    // The request handler took the port only from LANPortRange, before the start.
    m_parts.lanForwarder->start(project.id, LANPortRange::portOf(project), *proxyAddress);
}

// MARK: - Stop, state, host, logs, usage and removal

QCoro::Task<void> TavolenDevelopmentRuntime::stop(core::Project project)
{
    // The forwarder stops before the containers do, so no LAN connection reaches a proxy that is
    // shutting down.
    m_parts.lanForwarder->stop(project.id);
    // By the project's identifier alone: a definition names only the containers it uses now.
    const QStringList running = co_await runningContainers(containerNames(project).stopOrder());
    // Each running container is tried, and the first failure is thrown after all of them.
    co_await stopContainers(running);
}

QCoro::Task<core::ProjectState> TavolenDevelopmentRuntime::state(core::Project project)
{
    const QStringList ids = containers(project).ids();
    const QStringList runningIDs = co_await runningContainers(ids);
    const qsizetype running = runningIDs.size();
    // For example, with four containers, all four running is running, none running is stopped, and
    // three running is failed.
    if (running == 0) {
        co_return core::ProjectState::stopped();
    }
    if (running == ids.size()) {
        co_return core::ProjectState::running();
    }
    co_return core::ProjectState::failed(
        QStringLiteral("One or more project services stopped unexpectedly."));
}

QCoro::Task<std::optional<QString>> TavolenDevelopmentRuntime::host(core::Project project)
{
    // Any failure of the engine gives no address rather than an error.
    try {
        std::optional<QString> address
            = co_await m_parts.engine->hostAddress(httpsContainerID(project));
        co_return address;
    } catch (...) {
        // No address is the answer for a proxy the engine cannot tell about.
    }
    co_return std::nullopt;
}

QCoro::Task<QString>
TavolenDevelopmentRuntime::logs(core::Project project, core::ProjectLogService service, qint64 tail)
{
    // Only the name is needed: neither the definition nor the registry host is resolved.
    const QString text = co_await m_parts.engine->logs(containerNames(project).id(service));
    // Split at every line feed, so that a carriage return and line feed end a line too (the
    // carriage return stays with its line).
    const QStringList pieces = text.split(u'\n', Qt::KeepEmptyParts);
    // The tail is clamped between 0 and the number of pieces. For example, "a\nb\nc\n" splits into
    // a, b, c and an empty piece, so tail 2 gives "c\n", a negative tail gives the empty text and
    // tail 10 gives the whole text.
    const qsizetype keep = std::min<qint64>(std::max<qint64>(tail, 0), pieces.size());
    co_return pieces.mid(pieces.size() - keep).join(u'\n');
}

QCoro::Task<core::ProjectRuntimeResourceUsage>
TavolenDevelopmentRuntime::resourceUsage(core::Project project)
{
    // Usage covers only the containers that the current definition uses.
    core::ProjectRuntimeResourceUsage usage
        = co_await m_parts.engine->resourceUsage(containers(project).ids());
    co_return usage;
}

QCoro::Task<QList<QUuid>> TavolenDevelopmentRuntime::runningProjects()
{
    const QStringList ids = co_await m_parts.engine->runningContainers();
    QList<QUuid> projects;
    for (const QString &id : ids) {
        const std::optional<QUuid> project = projectOfContainer(id);
        // Identifiers that are not this runtime's container names are skipped, and each project
        // appears once, in the order of its first container.
        if (project && !projects.contains(*project)) {
            projects.append(*project);
        }
    }
    co_return projects;
}

QCoro::Task<void> TavolenDevelopmentRuntime::removeResources(core::Project project)
{
    TavolenContainerEngine &engine = *m_parts.engine;
    m_parts.lanForwarder->stop(project.id);
    const ProjectPlan planned = plan(project);
    // Templates are moved into their environment packages before any container is deleted.
    co_await engine.migrateReusableTemplate(planned.application);
    if (planned.database) {
        co_await engine.migrateReusableTemplate(*planned.database);
    }
    if (planned.node) {
        co_await engine.migrateReusableTemplate(*planned.node);
    }
    // Every name is deleted, whether used or not, in removalOrder.
    for (const QString &id : planned.containers.removalOrder()) {
        co_await engine.deleteContainer(id);
    }
    // The proxy's configuration from a start with LAN access, removed through the data folder.
    httpsDataFolder().remove(lanConfigurationFileName(project));
    // The version file is removed only from a project folder its user may write, and only
    // where it really lies: a link on the way (a cloned repository can hold any) is not followed.
    std::optional<core::FolderDescriptor> folder;
    try {
        folder = projectFolder(project);
    } catch (const Error &) {
        co_return;
    }
    try {
        const std::optional<struct stat> status = folder->status(nodeVersionName);
        // A folder at that path is left alone; only an entry that is not a folder is removed.
        if (status && !S_ISDIR(status->st_mode)) {
            folder->remove(nodeVersionName);
        }
    } catch (const core::FileError &) {
        // Not a plain folder on the way: nothing of ours is there.
    }
}

} // namespace tavolen::runtime
