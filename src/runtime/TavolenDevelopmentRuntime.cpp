#include "runtime/TavolenDevelopmentRuntime.h"

#include "core/EnvironmentDefinitionCatalog.h"
#include "core/Files.h"
#include "runtime/Cancellation.h"
#include "runtime/ImageReference.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <exception>
#include <utility>

namespace tavolen::runtime {

namespace {

constexpr quint64 mebibyte = quint64(1) << 20;
constexpr quint64 gibibyte = quint64(1) << 30;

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
    }
    return {};
}

using Error = TavolenDevelopmentRuntime::Error;

} // namespace

TavolenDevelopmentRuntime::Error::Error(Case errorCase, const QString &name)
    : core::Error(errorText(errorCase, name))
    , m_case(errorCase)
{}

bool isDNSName(const QString &name)
{
    static const QRegularExpression label(
        QStringLiteral("^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"));
    if (name.isEmpty() || name.size() > 253) {
        return false;
    }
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
    return TavolenDatabaseConfiguration::resolve(*found, m_parts.registryHost);
}

bool TavolenDevelopmentRuntime::usesDatabase(const core::Project &project) const
{
    return databaseConfiguration(project).has_value();
}

QString TavolenDevelopmentRuntime::baseContainerID(const core::Project &project)
{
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

QStringList TavolenDevelopmentRuntime::containerIDs(const core::Project &project) const
{
    QStringList ids{httpsContainerID(project), baseContainerID(project)};
    if (usesNode(project)) {
        ids.append(nodeContainerID(project));
    }
    if (usesDatabase(project)) {
        ids.append(databaseContainerID(project));
    }
    return ids;
}

QString TavolenDevelopmentRuntime::imageReference(QStringView path) const
{
    return m_parts.registryHost + u'/' + path.toString();
}

QCoro::Task<void> TavolenDevelopmentRuntime::stopContainers(QStringList ids)
{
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

QCoro::Task<core::DevelopmentRuntimeStatus> TavolenDevelopmentRuntime::status()
{
    co_return m_parts.availabilityChecker->status();
}

QCoro::Task<void> TavolenDevelopmentRuntime::pull(core::Project project)
{
    const TavolenContainerSpecification application
        = m_parts.specificationBuilder->specification(project);
    co_await m_parts.engine->pull(application.imageReference);
    if (const std::optional<TavolenDatabaseConfiguration> database
        = databaseConfiguration(project)) {
        co_await m_parts.engine->pull(database->imageReference);
    }
    if (usesNode(project)) {
        co_await m_parts.engine->pull(imageReference(u"library/node:24-alpine"));
    }
    co_await m_parts.engine->pull(imageReference(u"library/caddy:2-alpine"));
}

// MARK: - Specifications

TavolenContainerSpecification
TavolenDevelopmentRuntime::databaseSpecification(const QString &id,
                                                 const core::Project &project) const
{
    const std::optional<core::EnvironmentDefinition> found = definition(project);
    const std::optional<TavolenDatabaseConfiguration> configuration
        = found ? TavolenDatabaseConfiguration::resolve(*found, m_parts.registryHost)
                : std::nullopt;
    if (!configuration) {
        throw Error(Error::Case::DatabaseConfigurationUnavailable);
    }
    TavolenContainerSpecification specification;
    specification.id = id;
    specification.imageReference = configuration->imageReference;
    specification.environment = configuration->environment;
    specification.guestDirectory = QStringLiteral("/workspace");
    specification.cpus = 2;
    specification.memoryInBytes = gibibyte;
    specification.rootFileSystemSizeInBytes = 4 * gibibyte;
    specification.networking = true;
    specification.templateKey = configuration->componentID + u'-' + configuration->version
                                + QStringLiteral("-initialized");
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
    specification.imageReference = imageReference(u"library/node:24-alpine");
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
    specification.imageReference = imageReference(u"library/caddy:2-alpine");
    specification.arguments = caddyArguments(project, applicationHost, lanHostName);
    specification.sharedDirectory = QUrl::fromLocalFile(m_parts.paths.httpsDataDirectory());
    specification.guestDirectory = QStringLiteral("/data");
    specification.cpus = 2;
    specification.memoryInBytes = 256 * mebibyte;
    specification.rootFileSystemSizeInBytes = 512 * mebibyte;
    specification.networking = true;
    specification.templateKey = specification.imageReference;
    specification.requiresPreparation = false;
    return specification;
}

QString TavolenDevelopmentRuntime::httpsDataDirectory() const
{
    QString path = m_parts.paths.httpsDataDirectory();
    // The folders made here belong to the runtime directory's owner, like the rest of it, so that
    // what the proxies keep below them (the certificate authority) is given back to that user.
    core::makeOwnedFolders(m_parts.paths.root, path);
    return path;
}

QString TavolenDevelopmentRuntime::lanConfigurationFileName(const core::Project &project)
{
    return httpsContainerID(project) + QStringLiteral(".Caddyfile");
}

QStringList TavolenDevelopmentRuntime::caddyArguments(const core::Project &project,
                                                      const QString &applicationHost,
                                                      const std::optional<QString> &lanHostName)
{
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
    return project.directoryURL.toLocalFile() + QStringLiteral("/.tavolen/node-version");
}

QCoro::Task<void> TavolenDevelopmentRuntime::waitForNodeVersion(core::Project project,
                                                                std::stop_token cancellation)
{
    const auto deadline = std::chrono::steady_clock::now() + m_parts.nodeVersionWait.timeout;
    const QString path = nodeVersionFilePath(project);
    while (std::chrono::steady_clock::now() < deadline) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            const QString version = QString::fromUtf8(file.readAll()).trimmed();
            if (version.startsWith(u"v24.")) {
                co_return;
            }
        }
        co_await sleepUntil(std::chrono::steady_clock::now() + m_parts.nodeVersionWait.pollInterval,
                            cancellation);
    }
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

} // namespace

QCoro::Task<QString> TavolenDevelopmentRuntime::applicationAddress(QString applicationID)
{
    std::optional<QString> address = co_await m_parts.engine->hostAddress(applicationID);
    if (!address) {
        throw Error(Error::Case::ApplicationAddressUnavailable);
    }
    co_return QString(*address);
}

QCoro::Task<void> TavolenDevelopmentRuntime::start(core::Project project,
                                                   std::stop_token cancellation)
{
    // The domain ends up in the proxy's command line and configuration.
    if (!isDNSName(project.localDomain)) {
        throw Error(Error::Case::InvalidDomainName, project.localDomain);
    }
    TavolenContainerEngine &engine = *m_parts.engine;

    // Steps up to the application's start undo only what they started themselves.
    TavolenContainerSpecification application
        = m_parts.specificationBuilder->specification(project);
    const bool withDatabase = usesDatabase(project);
    const bool withNode = usesNode(project);
    std::optional<TavolenContainerSpecification> database;
    if (withDatabase) {
        database = databaseSpecification(databaseContainerID(project), project);
    }
    const TavolenContainerSpecification node = nodeSpecification(nodeContainerID(project), project);

    const QStringList ids = containerIDs(project);
    QStringList leftovers;
    for (const QString &id : ids) {
        if (co_await engine.isRunning(id)) {
            leftovers.append(id);
        }
    }
    if (!leftovers.isEmpty() && leftovers.size() < ids.size()) {
        co_await stopContainers(leftovers);
    }

    if (database) {
        co_await engine.start(*database);
        const std::optional<QString> address = co_await engine.hostAddress(database->id);
        if (!address) {
            co_await stopQuietly(engine, database->id);
            throw Error(Error::Case::DatabaseAddressUnavailable);
        }
        const std::optional<TavolenDatabaseConfiguration> configuration
            = databaseConfiguration(project);
        application = application.withDatabaseHost(*address, *configuration);
    }

    std::exception_ptr failure;
    if (withNode) {
        try {
            co_await engine.start(node);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (database) {
                co_await stopQuietly(engine, database->id);
            }
            std::rethrow_exception(failure);
        }
    }

    try {
        co_await engine.start(application);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (withNode) {
            co_await stopQuietly(engine, node.id);
        }
        if (database) {
            co_await stopQuietly(engine, database->id);
        }
        std::rethrow_exception(failure);
    }

    // From here on every failure stops the whole project.
    try {
        co_await startContainers(project, application, cancellation);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await cleanUp(project, application.id);
        std::rethrow_exception(failure);
    }
}

QCoro::Task<void> TavolenDevelopmentRuntime::startContainers(
    core::Project project, TavolenContainerSpecification application, std::stop_token cancellation)
{
    TavolenContainerEngine &engine = *m_parts.engine;
    std::optional<TavolenContainerSpecification> database;
    if (usesDatabase(project)) {
        database = databaseSpecification(databaseContainerID(project), project);
    }
    const bool withNode = usesNode(project);
    const TavolenContainerSpecification node = nodeSpecification(nodeContainerID(project), project);

    if (withNode) {
        co_await waitForNodeVersion(project, cancellation);
    }
    const QString firstAddress = co_await applicationAddress(application.id);
    co_await m_parts.readinessChecker->waitUntilReady(firstAddress, std::nullopt, cancellation);

    // Template pass: a container whose template is missing is stopped once so that its prepared
    // root file system is kept, then started again.
    const bool hasApplicationTemplate = co_await engine.hasReusableTemplate(application);
    bool lacksDatabaseTemplate = false;
    if (database) {
        lacksDatabaseTemplate = !co_await engine.hasReusableTemplate(*database);
    }
    bool lacksNodeTemplate = false;
    if (withNode) {
        lacksNodeTemplate = !co_await engine.hasReusableTemplate(node);
    }

    bool restartApplication = false;
    if (!hasApplicationTemplate) {
        co_await engine.prepareReusableTemplate(application.id);
        co_await engine.stop(application.id);
        restartApplication = true;
    } else if (lacksDatabaseTemplate) {
        co_await engine.stop(application.id);
        restartApplication = true;
    } else if (lacksNodeTemplate) {
        co_await engine.prepareReusableTemplate(node.id);
        co_await engine.stop(node.id);
        co_await engine.start(node);
    }
    if (restartApplication) {
        if (lacksNodeTemplate) {
            co_await engine.prepareReusableTemplate(node.id);
            co_await engine.stop(node.id);
            co_await engine.start(node);
        }
        if (lacksDatabaseTemplate) {
            co_await engine.prepareReusableTemplate(database->id);
            co_await engine.stop(database->id);
            co_await engine.start(*database);
            const std::optional<QString> address = co_await engine.hostAddress(database->id);
            if (!address) {
                throw Error(Error::Case::DatabaseAddressUnavailable);
            }
            const std::optional<TavolenDatabaseConfiguration> configuration
                = databaseConfiguration(project);
            if (!configuration) {
                throw Error(Error::Case::DatabaseConfigurationUnavailable);
            }
            application = application.withDatabaseHost(*address, *configuration);
        }
        co_await engine.start(application);
    }

    const QString secondAddress = co_await applicationAddress(application.id);
    co_await m_parts.readinessChecker->waitUntilReady(secondAddress, std::nullopt, cancellation);
    const QString proxyTarget = co_await applicationAddress(application.id);

    const QString dataDirectory = httpsDataDirectory();

    std::optional<QString> lanAddress;
    std::optional<QString> lanHostName;
    if (project.lanAccessEnabled.value_or(false)) {
        lanAddress = m_parts.lanAddressResolver.address();
        if (lanAddress) {
            lanHostName = m_parts.lanAddressResolver.hostName();
        }
        if (!lanAddress || !lanHostName) {
            throw Error(Error::Case::LanAddressUnavailable);
        }
        if (!isDNSName(*lanHostName)) {
            throw Error(Error::Case::InvalidDomainName, *lanHostName);
        }
        const QString configurationFile = dataDirectory + u'/' + lanConfigurationFileName(project);
        core::writeFileAtomically(configurationFile,
                                  caddyConfiguration(project, proxyTarget, *lanHostName).toUtf8(),
                                  m_parts.paths.root);
    }

    const TavolenContainerSpecification proxy
        = httpsSpecification(project, proxyTarget, lanHostName);
    co_await engine.start(proxy);

    if (!lanAddress) {
        // A listener left from a start with LAN access must not outlive the setting.
        m_parts.lanForwarder->stop(project.id);
        co_return;
    }
    const std::optional<QString> proxyAddress = co_await engine.hostAddress(proxy.id);
    if (!proxyAddress) {
        throw Error(Error::Case::ApplicationAddressUnavailable);
    }
    m_parts.lanForwarder->start(
        project.id, project.httpsPort.value_or(defaultLANPort), *proxyAddress);
}

QCoro::Task<void> TavolenDevelopmentRuntime::cleanUp(core::Project project, QString applicationID)
{
    TavolenContainerEngine &engine = *m_parts.engine;
    m_parts.lanForwarder->stop(project.id);
    co_await stopQuietly(engine, httpsContainerID(project));
    co_await stopQuietly(engine, applicationID);
    if (usesNode(project)) {
        co_await stopQuietly(engine, nodeContainerID(project));
    }
    if (usesDatabase(project)) {
        co_await stopQuietly(engine, databaseContainerID(project));
    }
}

// MARK: - Stop, state, host, logs, usage and removal

QCoro::Task<void> TavolenDevelopmentRuntime::stop(core::Project project)
{
    m_parts.lanForwarder->stop(project.id);
    QStringList running;
    for (const QString &id : containerIDs(project)) {
        if (co_await m_parts.engine->isRunning(id)) {
            running.append(id);
        }
    }
    co_await stopContainers(running);
}

QCoro::Task<core::ProjectState> TavolenDevelopmentRuntime::state(core::Project project)
{
    const QStringList ids = containerIDs(project);
    qsizetype running = 0;
    for (const QString &id : ids) {
        if (co_await m_parts.engine->isRunning(id)) {
            ++running;
        }
    }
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
    QString id;
    switch (service) {
    case core::ProjectLogService::App:
        id = baseContainerID(project);
        break;
    case core::ProjectLogService::Database:
        id = databaseContainerID(project);
        break;
    case core::ProjectLogService::Node:
        id = nodeContainerID(project);
        break;
    case core::ProjectLogService::Https:
        id = httpsContainerID(project);
        break;
    }
    const QString text = co_await m_parts.engine->logs(id);
    // Split at every line feed, so that a carriage return and line feed end a line too (the
    // carriage return stays with its line).
    const QStringList pieces = text.split(u'\n', Qt::KeepEmptyParts);
    const qsizetype keep = std::min<qint64>(std::max<qint64>(tail, 0), pieces.size());
    co_return pieces.mid(pieces.size() - keep).join(u'\n');
}

QCoro::Task<core::ProjectRuntimeResourceUsage>
TavolenDevelopmentRuntime::resourceUsage(core::Project project)
{
    core::ProjectRuntimeResourceUsage usage
        = co_await m_parts.engine->resourceUsage(containerIDs(project));
    co_return usage;
}

QCoro::Task<void> TavolenDevelopmentRuntime::removeResources(core::Project project)
{
    TavolenContainerEngine &engine = *m_parts.engine;
    m_parts.lanForwarder->stop(project.id);
    const TavolenContainerSpecification application
        = m_parts.specificationBuilder->specification(project);
    co_await engine.migrateReusableTemplate(application);
    if (usesDatabase(project)) {
        co_await engine.migrateReusableTemplate(
            databaseSpecification(databaseContainerID(project), project));
    }
    if (usesNode(project)) {
        co_await engine.migrateReusableTemplate(
            nodeSpecification(nodeContainerID(project), project));
    }
    const QStringList order{httpsContainerID(project),
                            nodeContainerID(project),
                            databaseContainerID(project),
                            baseContainerID(project)};
    for (const QString &id : order) {
        co_await engine.deleteContainer(id);
    }
    // The proxy's configuration from a start with LAN access.
    core::removeTree(m_parts.paths.httpsDataDirectory() + u'/' + lanConfigurationFileName(project));
    const QString versionFile = nodeVersionFilePath(project);
    QFile file(versionFile);
    if (file.exists() && !file.remove()) {
        throw core::FileError(versionFile, file.errorString());
    }
}

} // namespace tavolen::runtime
