/*
 * Exercises the development runtime that runs a project as containers: an application, an optional
 * database, an optional Node.js container and an HTTPS proxy. A fake container engine stands in
 * for the real one, and small fakes in this file stand in for readiness, LAN forwarding and the
 * local network. The fixture wires these into the runtime's collaborators. The readiness and
 * forwarding fakes append to the engine's own call list, so a single list records the order of
 * starts, stops, template preparations, readiness waits and forwarder calls. Each test arranges
 * engine state (existing and running containers, template keys, addresses, failures), runs a
 * runtime coroutine synchronously under a deadline, and compares the recorded calls and the
 * resulting state. Parameterized suites cover template passes, start failures with their cleanup,
 * domain names, Node.js version files and log tails.
 */
#include "runtime/TavolenDevelopmentRuntime.h"

#include "core/EnvironmentDefinitionCatalog.h"
#include "core/Files.h"
#include "runtime/Cancellation.h"
#include "runtime/RuntimeHTTPReadinessChecker.h"
#include "runtime/TavolenProjectContainerSpecificationBuilder.h"
#include "runtime/TavolenProjectContainerSpecificationError.h"
#include "runtime/TavolenSingleContainerEngineError.h"

#include "support/CaseName.h"
#include "support/FakeContainerEngine.h"
#include "support/Polling.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace tavolen::runtime {
namespace {

using namespace std::chrono_literals;
using core::Project;
using testing::FakeContainerEngine;
using Case = TavolenDevelopmentRuntime::Error::Case;

// Every synchronous run below gets this deadline, so a start that hangs fails its test instead of
// blocking the suite.
constexpr auto deadline = testing::generousDeadline;
const QString directoryRegistryHost = QStringLiteral("registry.test");
// Name of the application container: the prefix and the id that project() gives, in lower case.
// The proxy, Node.js and database containers append a suffix to it.
const QString base = QStringLiteral("tavolen-0f8fad5b-d9cb-469f-a165-70867728950e");
const QString httpsID = base + QStringLiteral("-https");
const QString nodeID = base + QStringLiteral("-node");
const QString databaseID = base + QStringLiteral("-database");

// Built-in environment IDs. The plain one starts without any template preparation. The prepared
// one needs an application template even without a database or Node.js. The database one adds
// MySQL, and the full one adds MySQL and Node.js 24.
const QString plainEnvironment = QStringLiteral("apache-php-8.4");
const QString preparedEnvironment = QStringLiteral("nginx-php-8.4");
const QString databaseEnvironment = QStringLiteral("apache-php-8.4-mysql-8.4");
const QString fullEnvironment = QStringLiteral("apache-php-8.4-mysql-8.4-node-24");

// Always reports a ready runtime with a fixed version, which the status check in the first test
// expects back unchanged.
class FakeAvailabilityChecker final : public TavolenRuntimeAvailabilityChecking
{
public:
    [[nodiscard]] core::DevelopmentRuntimeStatus status() const override
    {
        return core::DevelopmentRuntimeStatus::ready(QStringLiteral("0.1.0"));
    }
};

// Records each wait in the engine's call list, so the order across seams shows in one list.
class FakeReadinessChecker final : public RuntimeHTTPReadinessChecking
{
public:
    explicit FakeReadinessChecker(QStringList *calls)
        : m_calls(calls)
    {}

    // Records the host it waits on, then either returns at once, throws the configured failure, or
    // waits until cancelled, depending on the public fields below.
    QCoro::Task<void> waitUntilReady(QString host,
                                     std::optional<QString> responseContains,
                                     std::stop_token cancellation) const override
    {
        m_calls->append(QStringLiteral("ready ") + host);
        // In these tests the runtime waits for any answer, never for a given text in the response.
        EXPECT_FALSE(responseContains.has_value());
        // The wait is recorded before it throws, so a failing case still shows in the call list
        // that the wait was reached.
        if (failure) {
            std::rethrow_exception(failure);
        }
        if (waitsUntilCancelled) {
            // A server that never answers: only a cancellation ends the wait.
            co_await sleepUntil(std::chrono::steady_clock::now() + std::chrono::hours(1),
                                cancellation);
        }
        // With neither field set, the server counts as ready immediately.
        co_return;
    }

    // Set by a case's arrangement before the start and read on every wait.
    std::exception_ptr failure;
    bool waitsUntilCancelled = false;

private:
    QStringList *m_calls;
};

// Records each forward with its port and target host, and each stop, in the engine's call list.
// The project id is not recorded because each test runs a single project.
class FakeForwarder final : public LANForwarding
{
public:
    explicit FakeForwarder(QStringList *calls)
        : m_calls(calls)
    {}

    void start(const QUuid & /*projectID*/, qint64 port, const QString &targetHost) override
    {
        m_calls->append(QStringLiteral("forward %1 %2").arg(port).arg(targetHost));
    }
    void stop(const QUuid & /*projectID*/) override
    {
        m_calls->append(QStringLiteral("unforward"));
    }

private:
    QStringList *m_calls;
};

// Offers one Ethernet interface with a private address while connected, and no interface
// otherwise; an empty list makes a start with LAN access fail. The host name is the base of the
// LAN name: "Workbench" is served as "workbench.local".
class FakeNetwork final : public LocalNetworkInspecting
{
public:
    [[nodiscard]] QList<InterfaceAddress> interfaceAddresses() const override
    {
        if (!connected) {
            return {};
        }
        return {
            {QStringLiteral("eth0"), QHostAddress(QStringLiteral("192.168.1.20")), true, false}};
    }
    [[nodiscard]] std::optional<QString> defaultRouteInterface() const override
    {
        return QStringLiteral("eth0");
    }
    [[nodiscard]] QString hostName() const override { return name; }

    bool connected = true;
    QString name = QStringLiteral("Workbench");
};

class TavolenDevelopmentRuntimeTest : public ::testing::Test
{
public:
    // runtime is declared last among the members, and members initialize in declaration order. So
    // by the time collaborators() runs, the engine, the fakes, the builder and the folders already
    // exist.
    TavolenDevelopmentRuntimeTest()
        : runtime(std::make_unique<TavolenDevelopmentRuntime>(collaborators()))
    {}

    // The runtime's parts: the fakes below over this fixture's folders.
    [[nodiscard]] TavolenDevelopmentRuntime::Collaborators collaborators()
    {
        // Assembles the runtime's parts from this fixture's fakes and folders; the constructor and
        // the root-only test both build a runtime from it.
        TavolenDevelopmentRuntime::Collaborators parts;
        parts.id = core::DevelopmentRuntimeID::tavolenRuntime();
        parts.availabilityChecker = std::make_shared<FakeAvailabilityChecker>();
        // The runtime and applicationSpecification() share this builder, so the template keys and
        // image references the tests compute match the runtime's own.
        parts.specificationBuilder = builder;
        parts.engine = engine;
        parts.runtimeDirectory
            = std::make_shared<RuntimeDirectory>(core::TavolenRuntimePaths{runtimeFolder.path()});
        parts.readinessChecker = readiness;
        parts.lanAddressResolver
            = TavolenLANAddressResolver(QStringLiteral("tavolen"), QStringLiteral("tvl"), network);
        parts.lanForwarder = forwarder;
        // The count lets a test prove that an operation needed no registry host. The builder reads
        // currentRegistry through its own lambda, which leaves the count alone.
        parts.registryHost = [this] {
            ++runtimeRegistryReads;
            return currentRegistry;
        };
        // Short durations make waits that must fail, such as a Node.js version of another major or
        // an application that exits, end quickly.
        parts.nodeVersionWait = {100ms, 10ms};
        parts.exitPollInterval = 10ms;
        return parts;
    }

    // The fixed id yields the container names in base, httpsID, nodeID and databaseID. The folder
    // is the fixture's project folder, and the domain is the one the proxy serves.
    [[nodiscard]] Project project(const QString &environmentID) const
    {
        Project made;
        made.id = QUuid(QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E"));
        made.name = QStringLiteral("Shop");
        made.directoryURL = QUrl::fromLocalFile(projectFolder.path());
        made.localDomain = QStringLiteral("shop.test");
        made.environmentID = environmentID;
        return made;
    }

    [[nodiscard]] TavolenContainerSpecification applicationSpecification(const Project &of) const
    {
        return builder->specification(of);
    }

    // Every template of the project exists, as after an earlier start.
    void prepareTemplates(const Project &of) const
    {
        // A template key in the engine's set means that template exists, so the start needs no
        // preparation pass for that container.
        engine->templateKeys.insert(applicationSpecification(of).templateKey);
        // The database template is added only for environments with a database. The Node.js key is
        // added in every case, which does no harm where the environment has no Node.js container.
        if (runtime->usesDatabase(of)) {
            engine->templateKeys.insert(runtime->databaseSpecification(databaseID, of).templateKey);
        }
        engine->templateKeys.insert(runtime->nodeSpecification(nodeID, of).templateKey);
    }

    // The runtime waits for this file before it starts the application. Its major version must
    // match the environment's Node.js: "v24.x" fits the full environment, while "v22.9.0" makes
    // the wait fail.
    void writeNodeVersion(const QByteArray &text) const
    {
        projectFolder.write(QStringLiteral(".tavolen/node-version"), text);
    }

    void start(const Project &of) const
    {
        // The default stop token can never be stopped, so only the deadline bounds this start.
        testing::runSync(runtime->start(of, std::stop_token()), deadline);
    }

    // The lifecycle's effects in order: starts, stops, marks, waits and forwarder calls.
    [[nodiscard]] QStringList effects() const
    {
        // Keeps the engine calls named by these words, in the order they happened. That shows, for
        // example, whether the readiness wait came before the proxy start.
        return engine->callsOf({QStringLiteral("start"),
                                QStringLiteral("stop"),
                                QStringLiteral("prepare"),
                                QStringLiteral("ready"),
                                QStringLiteral("forward"),
                                QStringLiteral("unforward")});
    }

    // Holds the runtime directory, under which the proxy's files go.
    testing::TemporaryFolder runtimeFolder;
    // The project's own folder, which holds its .tavolen entries.
    testing::TemporaryFolder projectFolder;
    // The directoryRegistryHost host the runtime directory names at the moment.
    QString currentRegistry = directoryRegistryHost;
    // How often the runtime itself asked for the registry host.
    int runtimeRegistryReads = 0;
    // The engine is declared before the readiness and forwarder fakes, so its call list exists
    // when they take its address.
    std::shared_ptr<FakeContainerEngine> engine = std::make_shared<FakeContainerEngine>();
    std::shared_ptr<FakeReadinessChecker> readiness
        = std::make_shared<FakeReadinessChecker>(&engine->calls);
    std::shared_ptr<FakeForwarder> forwarder = std::make_shared<FakeForwarder>(&engine->calls);
    std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>();
    // Builds specifications from the built-in environment definitions and reads the current
    // registry host each time it is asked.
    std::shared_ptr<TavolenProjectContainerSpecificationBuilder> builder
        = std::make_shared<TavolenProjectContainerSpecificationBuilder>(
            core::BuiltInEnvironmentDefinitionCatalog().definitions(),
            RegistryHostSource([this] { return currentRegistry; }));
    std::unique_ptr<TavolenDevelopmentRuntime> runtime;
};

// Runs the operation and returns the error of the requested type. If nothing is thrown, it records
// a failure and throws, because the caller cannot go on without an error value; exceptions of
// other types pass through.
template<typename ErrorType>
ErrorType caught(const std::function<void()> &operation)
{
    try {
        operation();
    } catch (const ErrorType &error) {
        return error;
    }
    ADD_FAILURE() << "no error of the expected type";
    throw std::logic_error("no error");
}

// MARK: - Identifiers, shared operations, status and images

TEST_F(TavolenDevelopmentRuntimeTest,
       ContainerIdentifiersAreLowerCaseInProxyApplicationNodeDatabaseOrder)
{
    // An unknown environment still yields the proxy and application names, which is enough for
    // stopping or removing a project whose definition is gone.
    EXPECT_EQ(runtime->containerIDs(project(fullEnvironment)),
              (QStringList{httpsID, base, nodeID, databaseID}));
    EXPECT_EQ(runtime->containerIDs(project(plainEnvironment)), (QStringList{httpsID, base}));
    EXPECT_EQ(runtime->containerIDs(project(QStringLiteral("unknown"))),
              (QStringList{httpsID, base}));
    EXPECT_EQ(runtime->id(), core::DevelopmentRuntimeID::tavolenRuntime());
    // status() passes on the availability checker's answer.
    EXPECT_EQ(testing::runSync(runtime->status(StatusInquiry::Automatic), deadline),
              core::DevelopmentRuntimeStatus::ready(QStringLiteral("0.1.0")));
}

// Only "b" runs. Stopping "a" fails as not running, yet "b" and "c" are still asked to stop, and
// the first error, the one for "a", is the one reported.
TEST_F(TavolenDevelopmentRuntimeTest, StopContainersTriesEveryOneAndReportsTheFirstFailure)
{
    engine->running.insert(QStringLiteral("b"));
    const auto error = caught<TavolenSingleContainerEngineError>([&] {
        testing::runSync(runtime->stopContainers(
                             {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}),
                         deadline);
    });
    EXPECT_EQ(error, TavolenSingleContainerEngineError::notRunning(QStringLiteral("a")));
    EXPECT_EQ(engine->callsOf({QStringLiteral("stop")}),
              (QStringList{
                  QStringLiteral("stop a"), QStringLiteral("stop b"), QStringLiteral("stop c")}));
    EXPECT_TRUE(engine->running.isEmpty());
}

TEST_F(TavolenDevelopmentRuntimeTest, PullAsksForTheImagesTheStartNeedsInOrder)
{
    // The plain environment pulls only the application image and the proxy image, each under the
    // registry host.
    testing::runSync(runtime->pull(project(plainEnvironment)), deadline);
    EXPECT_EQ(engine->calls,
              (QStringList{QStringLiteral("pull ")
                               + applicationSpecification(project(plainEnvironment)).imageReference,
                           QStringLiteral("pull registry.test/library/caddy:2-alpine")}));

    engine->calls.clear();
    // With a database and Node.js, their images come between the application image and the proxy
    // image.
    testing::runSync(runtime->pull(project(fullEnvironment)), deadline);
    EXPECT_EQ(engine->calls,
              (QStringList{QStringLiteral("pull ")
                               + applicationSpecification(project(fullEnvironment)).imageReference,
                           QStringLiteral("pull registry.test/library/mysql:8.4"),
                           QStringLiteral("pull registry.test/library/node:24-alpine"),
                           QStringLiteral("pull registry.test/library/caddy:2-alpine")}));

    engine->calls.clear();
    // An unknown environment fails while the specification is built, before any pull is asked for.
    EXPECT_THROW(testing::runSync(runtime->pull(project(QStringLiteral("unknown"))), deadline),
                 TavolenProjectContainerSpecificationError);
    EXPECT_TRUE(engine->calls.isEmpty());
}

// MARK: - Start

TEST_F(TavolenDevelopmentRuntimeTest,
       PreparedStartRunsDatabaseNodeApplicationThenProxyWithoutRestarts)
{
    const Project full = project(fullEnvironment);
    prepareTemplates(full);
    // The containers already exist and every template is present, so the engine creates none and
    // no preparation pass is needed.
    engine->containers = {databaseID, nodeID, base};
    // The major version 24 matches the Node.js image of the full environment, so the version wait
    // ends at once.
    writeNodeVersion("v24.3.0\n");
    start(full);

    EXPECT_EQ(effects(),
              (QStringList{QStringLiteral("start ") + databaseID,
                           QStringLiteral("start ") + nodeID,
                           QStringLiteral("start ") + base,
                           // Nothing started again: one wait is enough.
                           QStringLiteral("ready ") + engine->addresses.value(base),
                           QStringLiteral("start ") + httpsID,
                           // A start without LAN access ends a listener left from an earlier one.
                           QStringLiteral("unforward")}));
    // The application learns the database's address through its environment, which is why the
    // database starts first.
    EXPECT_EQ(engine->lastStarted.value(base).environment.value(QStringLiteral("DB_HOST")),
              engine->addresses.value(databaseID));
    // Without LAN access the proxy runs a plain reverse proxy from the project's domain to the
    // application's address, with certificates it issues itself.
    EXPECT_EQ(engine->lastStarted.value(httpsID).arguments,
              (QStringList{QStringLiteral("/usr/bin/caddy"),
                           QStringLiteral("reverse-proxy"),
                           QStringLiteral("--internal-certs"),
                           QStringLiteral("--from"),
                           QStringLiteral("https://shop.test"),
                           QStringLiteral("--to"),
                           QStringLiteral("http://") + engine->addresses.value(base)}));
    // The proxy's data folder under the runtime directory is created during the start.
    EXPECT_TRUE(QFileInfo(runtimeFolder.filePath(QStringLiteral("volumes/https/caddy"))).isDir());
    EXPECT_EQ(testing::runSync(runtime->state(full), deadline), core::ProjectState::running());
}

// One pass of the template logic: which templates exist before a start, and the expected sequence
// of starts, stops and preparations.
struct TemplatePassCase
{
    std::string name;
    QString environmentID;
    // Which templates exist before the start: application, database, Node.js.
    bool applicationTemplate;
    bool databaseTemplate;
    bool nodeTemplate;
    QStringList expected; // "start x" / "stop x" / "prepare x" with x = app, db, node, https
};

class TemplatePassTest
    : public TavolenDevelopmentRuntimeTest
    , public ::testing::WithParamInterface<TemplatePassCase>
{};

// A container whose template is missing is prepared while it runs, then stopped and started again,
// so that it runs from the saved template.
TEST_P(TemplatePassTest, StopsAndRestartsOnlyWhatHasNoTemplate)
{
    const TemplatePassCase &c = GetParam();
    const Project of = project(c.environmentID);
    // Existing stopped containers: creating them again saves no template.
    engine->containers = {base, nodeID, databaseID};
    if (c.applicationTemplate) {
        engine->templateKeys.insert(applicationSpecification(of).templateKey);
    }
    if (c.databaseTemplate) {
        engine->templateKeys.insert(runtime->databaseSpecification(databaseID, of).templateKey);
    }
    if (c.nodeTemplate) {
        engine->templateKeys.insert(runtime->nodeSpecification(nodeID, of).templateKey);
    }
    writeNodeVersion("v24.0.1");
    start(of);

    QStringList actual = engine->callsOf(
        {QStringLiteral("start"), QStringLiteral("stop"), QStringLiteral("prepare")});
    // The application's id is a prefix of the other three ids, so it is replaced last; replaced
    // first, it would turn the Node.js id into "app-node".
    for (QString &call : actual) {
        call.replace(databaseID, QStringLiteral("db"))
            .replace(nodeID, QStringLiteral("node"))
            .replace(httpsID, QStringLiteral("https"))
            .replace(base, QStringLiteral("app"));
    }
    EXPECT_EQ(actual, c.expected);
    // A second readiness wait follows only a pass that started something again.
    const bool restarted
        = std::any_of(c.expected.cbegin(), c.expected.cend(), [](const QString &call) {
              return call.startsWith(u"stop ");
          });
    EXPECT_EQ(engine->callsOf({QStringLiteral("ready")}).size(), restarted ? 2 : 1);
    // The application always runs with the database's current address.
    if (runtime->usesDatabase(of)) {
        EXPECT_EQ(engine->lastStarted.value(base).environment.value(QStringLiteral("DB_HOST")),
                  engine->addresses.value(databaseID));
    }
    // After any pass, every container of the project runs.
    EXPECT_EQ(engine->running.size(), runtime->containerIDs(of).size());
}

// Take EverythingMissing as an example. The first round starts db, node and app. Then the
// application is prepared and stopped. Node.js is prepared, stopped and started again. The
// database is prepared, stopped and started again. The application starts last, with the
// database's new address, and then the proxy. Each preparation comes right before that container's
// stop.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    TemplatePassTest,
    ::testing::Values(TemplatePassCase{"AllTemplates",
                                       fullEnvironment,
                                       true,
                                       true,
                                       true,
                                       {"start db", "start node", "start app", "start https"}},
                      TemplatePassCase{"DatabaseTemplateMissing",
                                       databaseEnvironment,
                                       true,
                                       false,
                                       true,
                                       {"start db",
                                        "start app",
                                        "stop app",
                                        "prepare db",
                                        "stop db",
                                        "start db",
                                        "start app",
                                        "start https"}},
                      TemplatePassCase{"ApplicationAndDatabaseTemplatesMissing",
                                       databaseEnvironment,
                                       false,
                                       false,
                                       true,
                                       {"start db",
                                        "start app",
                                        "prepare app",
                                        "stop app",
                                        "prepare db",
                                        "stop db",
                                        "start db",
                                        "start app",
                                        "start https"}},
                      TemplatePassCase{
                          "PreparedApplicationWithoutTemplate",
                          preparedEnvironment,
                          false,
                          false,
                          false,
                          {"start app", "prepare app", "stop app", "start app", "start https"}},
                      TemplatePassCase{"OnlyNodeTemplateMissing",
                                       fullEnvironment,
                                       true,
                                       true,
                                       false,
                                       {"start db",
                                        "start node",
                                        "start app",
                                        "prepare node",
                                        "stop node",
                                        "start node",
                                        "start https"}},
                      TemplatePassCase{"EverythingMissing",
                                       fullEnvironment,
                                       false,
                                       false,
                                       false,
                                       {"start db",
                                        "start node",
                                        "start app",
                                        "prepare app",
                                        "stop app",
                                        "prepare node",
                                        "stop node",
                                        "start node",
                                        "prepare db",
                                        "stop db",
                                        "start db",
                                        "start app",
                                        "start https"}}),
    testing::CaseName());

// The plain environment needs no template, so the application and the proxy start once, and
// nothing stops.
TEST_F(TavolenDevelopmentRuntimeTest, FirstStartOfAnApplicationWithoutPreparationRestartsNothing)
{
    const Project plain = project(plainEnvironment);
    start(plain);
    EXPECT_EQ(engine->callsOf({QStringLiteral("start"), QStringLiteral("stop")}),
              (QStringList{QStringLiteral("start ") + base, QStringLiteral("start ") + httpsID}));
}

// A failing start. arrange sets up the failure on the fixture before the start. message is the
// description the start must report. stops is the expected stop sequence when no full cleanup is
// due, and cleanUp selects the full cleanup instead.
struct StartFailureCase
{
    std::string name;
    std::function<void(TavolenDevelopmentRuntimeTest &)> arrange;
    QString message;
    // Stops after the failing step (ids abbreviated as in the template cases), and whether the
    // forwarder was told to stop.
    QStringList stops;
    bool cleanUp;
};

class StartFailureTest
    : public TavolenDevelopmentRuntimeTest
    , public ::testing::WithParamInterface<StartFailureCase>
{};

// A plain engine error whose description the start passes on unchanged.
std::exception_ptr engineFailure()
{
    return std::make_exception_ptr(core::Error(QStringLiteral("engine failed")));
}

// Every case turns on LAN access, so the cleanup must also end the listener. Every failure happens
// before forwarding, so no forward is ever recorded.
TEST_P(StartFailureTest, StopsWhatTheStepsBeforeStartedAndReportsTheFailure)
{
    const StartFailureCase &c = GetParam();
    const Project full = project(fullEnvironment);
    prepareTemplates(full);
    // Existing containers and templates mean one pass with no restarts, which keeps the expected
    // stop lists short.
    engine->containers = {base, nodeID, databaseID};
    writeNodeVersion("v24.0.1");
    c.arrange(*this);
    Project of = full;
    of.lanAccessEnabled = true;

    const auto error = caught<core::Error>([&] { start(of); });
    EXPECT_EQ(error.description(), c.message);

    QStringList stops = engine->callsOf({QStringLiteral("stop"), QStringLiteral("unforward")});
    for (QString &call : stops) {
        call.replace(databaseID, QStringLiteral("db"))
            .replace(nodeID, QStringLiteral("node"))
            .replace(httpsID, QStringLiteral("https"))
            .replace(base, QStringLiteral("app"));
    }
    QStringList expected = c.stops;
    // Once the application has started, a failure stops everything in reverse start order: the
    // listener, then the proxy, the application, Node.js and the database.
    if (c.cleanUp) {
        expected = QStringList{QStringLiteral("unforward"),
                               QStringLiteral("stop https"),
                               QStringLiteral("stop app"),
                               QStringLiteral("stop node"),
                               QStringLiteral("stop db")};
    }
    // Earlier failures stop only what started before them. A failing database start stops nothing,
    // and a failing application start stops Node.js, then the database.
    EXPECT_EQ(stops, expected);
    if (c.cleanUp) {
        EXPECT_TRUE(engine->running.isEmpty());
    }
    EXPECT_TRUE(engine->callsOf({QStringLiteral("forward")}).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    StartFailureTest,
    ::testing::Values(
        StartFailureCase{"DatabaseStart",
                         [](TavolenDevelopmentRuntimeTest &fixture) {
                             fixture.engine->failOn(QStringLiteral("start ") + databaseID,
                                                    engineFailure());
                         },
                         QStringLiteral("engine failed"),
                         {},
                         false},
        StartFailureCase{"DatabaseWithoutAddress",
                         [](TavolenDevelopmentRuntimeTest &fixture) {
                             fixture.engine->withoutAddress.insert(databaseID);
                         },
                         QStringLiteral("The Tavolen database container has no network address."),
                         {QStringLiteral("stop db")},
                         false},
        StartFailureCase{"NodeStart",
                         [](TavolenDevelopmentRuntimeTest &fixture) {
                             fixture.engine->failOn(QStringLiteral("start ") + nodeID,
                                                    engineFailure());
                         },
                         QStringLiteral("engine failed"),
                         {QStringLiteral("stop db")},
                         false},
        StartFailureCase{"ApplicationStart",
                         [](TavolenDevelopmentRuntimeTest &fixture) {
                             fixture.engine->failOn(QStringLiteral("start ") + base,
                                                    engineFailure());
                         },
                         QStringLiteral("engine failed"),
                         {QStringLiteral("stop node"), QStringLiteral("stop db")},
                         false},
        StartFailureCase{
            "NodeVersionOfAnotherMajor",
            [](TavolenDevelopmentRuntimeTest &fixture) { fixture.writeNodeVersion("v22.9.0\n"); },
            QStringLiteral("Node.js did not become ready in time."),
            {},
            true},
        StartFailureCase{
            "ApplicationWithoutAddress",
            [](TavolenDevelopmentRuntimeTest &fixture) {
                fixture.engine->withoutAddress.insert(base);
            },
            QStringLiteral("The Tavolen application container has no network address."),
            {},
            true},
        StartFailureCase{"ApplicationExitsWhileTheWaitGoesOn",
                         [](TavolenDevelopmentRuntimeTest &fixture) {
                             fixture.readiness->waitsUntilCancelled = true;
                             fixture.engine->exits.insert(base, ContainerExit{3, std::nullopt});
                             fixture.engine->logTexts.insert(
                                 base,
                                 QStringLiteral("line 1\n")
                                     + QStringList(25, QStringLiteral("x")).join(u'\n')
                                     + QStringLiteral("\nphp: missing extension\n\n"));
                         },
                         QStringLiteral("The container ") + base
                             + QStringLiteral(" stopped with exit status 3 before its web server "
                                              "was ready. The last lines of its log:\n")
                             + QStringList(19, QStringLiteral("x")).join(u'\n')
                             + QStringLiteral("\nphp: missing extension"),
                         {},
                         true},
        StartFailureCase{"NotReady",
                         [](TavolenDevelopmentRuntimeTest &fixture) {
                             fixture.readiness->failure = std::make_exception_ptr(
                                 core::Error(QStringLiteral("not ready")));
                         },
                         QStringLiteral("not ready"),
                         {},
                         true},
        StartFailureCase{
            "NoLANAddress",
            [](TavolenDevelopmentRuntimeTest &fixture) { fixture.network->connected = false; },
            QStringLiteral("No active Wi-Fi or Ethernet address is available for LAN Access."),
            {},
            true},
        StartFailureCase{
            "LANHostNameNotADNSName",
            [](TavolenDevelopmentRuntimeTest &fixture) {
                fixture.network->name = QStringLiteral("work bench';reboot;'");
            },
            QStringLiteral("\"work bench';reboot;'.local\" is not a valid domain name."),
            {},
            true},
        StartFailureCase{"ProxyStart",
                         [](TavolenDevelopmentRuntimeTest &fixture) {
                             fixture.engine->failOn(QStringLiteral("start ") + httpsID,
                                                    engineFailure());
                         },
                         QStringLiteral("engine failed"),
                         {},
                         true}),
    testing::CaseName());

// Only the database and the proxy run. The start first stops these leftovers, proxy before
// database, and then starts the database as the first step of a normal start.
TEST_F(TavolenDevelopmentRuntimeTest, LeftoversAreStoppedFirstUnlessAllOrNoneRun)
{
    const Project full = project(fullEnvironment);
    prepareTemplates(full);
    engine->containers = {base, nodeID, databaseID, httpsID};
    writeNodeVersion("v24.0.1");
    engine->running = {databaseID, httpsID};
    start(full);
    const QStringList calls = engine->callsOf({QStringLiteral("start"), QStringLiteral("stop")});
    EXPECT_EQ(calls.mid(0, 3),
              (QStringList{QStringLiteral("stop ") + httpsID,
                           QStringLiteral("stop ") + databaseID,
                           QStringLiteral("start ") + databaseID}));
    // After that start all four containers run.
    EXPECT_EQ(engine->running.size(), 4);

    // All four run: nothing is stopped, and the first start finds its container running.
    engine->calls.clear();
    // With every container running, nothing counts as a leftover. The database start finds its
    // container already running, and that error ends the start.
    const auto error = caught<TavolenSingleContainerEngineError>([&] { start(full); });
    EXPECT_EQ(error, TavolenSingleContainerEngineError::alreadyRunning(databaseID));
    EXPECT_TRUE(engine->callsOf({QStringLiteral("stop")}).isEmpty());
    EXPECT_EQ(engine->running.size(), 4);
}

// With LAN access the proxy reads a configuration file that serves both the project's domain and
// the machine's LAN name, and the forwarder listens on the HTTPS port.
TEST_F(TavolenDevelopmentRuntimeTest, LANAccessServesTheHostNameFromAConfigurationFile)
{
    Project plain = project(plainEnvironment);
    plain.lanAccessEnabled = true;
    start(plain);

    const QString application = engine->addresses.value(base);
    // Port 8443 is used when the project stores no port of its own, and the forward goes to the
    // proxy's address. No unforward is recorded, because LAN access is on.
    EXPECT_EQ(engine->callsOf({QStringLiteral("forward"), QStringLiteral("unforward")}),
              (QStringList{QStringLiteral("forward 8443 ") + engine->addresses.value(httpsID)}));
    const QString file = httpsID + QStringLiteral(".Caddyfile");
    // The configuration path is inside the container: the proxy's data folder is mounted there, as
    // the shared directory check below shows.
    EXPECT_EQ(engine->lastStarted.value(httpsID).arguments,
              (QStringList{QStringLiteral("/usr/bin/caddy"),
                           QStringLiteral("run"),
                           QStringLiteral("--config"),
                           QStringLiteral("/data/") + file,
                           QStringLiteral("--adapter"),
                           QStringLiteral("caddyfile")}));
    EXPECT_EQ(engine->lastStarted.value(httpsID).sharedDirectory,
              QUrl::fromLocalFile(runtimeFolder.filePath(QStringLiteral("volumes/https/caddy"))));
    // The file lists both names, uses the proxy's own certificates, and points at the
    // application's address, which the engine assigned on start.
    EXPECT_EQ(runtimeFolder.read(QStringLiteral("volumes/https/caddy/") + file),
              QByteArray("https://shop.test, https://workbench.local {\n"
                         "    tls internal\n"
                         "    reverse_proxy http://")
                  + application.toUtf8() + "\n}");

    // A stored port is the one forwarded.
    testing::runSync(runtime->stop(plain), deadline);
    engine->calls.clear();
    // Once the project stores a port, that port is forwarded instead of 8443.
    plain.httpsPort = 9443;
    start(plain);
    EXPECT_EQ(engine->callsOf({QStringLiteral("forward")}),
              (QStringList{QStringLiteral("forward 9443 ") + engine->addresses.value(httpsID)}));

    // Removal leaves no configuration of the project behind.
    testing::runSync(runtime->stop(plain), deadline);
    // Removal deletes this project's configuration file from the shared folder.
    testing::runSync(runtime->removeResources(plain), deadline);
    EXPECT_FALSE(
        QFileInfo::exists(runtimeFolder.filePath(QStringLiteral("volumes/https/caddy/") + file)));
}

// A domain name and whether it must count as a DNS name.
struct DomainCase
{
    std::string name;
    QString domain;
    bool valid;
};

class DomainNameTest
    : public TavolenDevelopmentRuntimeTest
    , public ::testing::WithParamInterface<DomainCase>
{};

// Names that fail the check are refused before the engine is asked for anything.
TEST_P(DomainNameTest, OnlyDNSNamesReachTheProxy)
{
    const DomainCase &c = GetParam();
    EXPECT_EQ(isDNSName(c.domain), c.valid);
    if (c.valid) {
        return;
    }
    Project plain = project(plainEnvironment);
    plain.localDomain = c.domain;
    const auto error = caught<TavolenDevelopmentRuntime::Error>([&] { start(plain); });
    // The error comes before any container starts, so there is nothing to clean up.
    EXPECT_EQ(error.errorCase(), Case::InvalidDomainName);
    EXPECT_TRUE(engine->calls.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    DomainNameTest,
    ::testing::Values(DomainCase{"Plain", QStringLiteral("shop.test"), true},
                      DomainCase{"Hyphens", QStringLiteral("my-shop.local-dev.test"), true},
                      DomainCase{"SingleLabel", QStringLiteral("localhost"), true},
                      DomainCase{"Empty", QString(), false},
                      DomainCase{"Quote", QStringLiteral("shop.test' {\n}"), false},
                      DomainCase{"ShellCommand", QStringLiteral("shop.test;reboot"), false},
                      DomainCase{"Space", QStringLiteral("my shop.test"), false},
                      DomainCase{"EmptyLabel", QStringLiteral("shop..test"), false},
                      DomainCase{"LeadingHyphen", QStringLiteral("-shop.test"), false},
                      DomainCase{"LongLabel", QString(64, u'a') + QStringLiteral(".test"), false},
                      DomainCase{"Scheme", QStringLiteral("https://shop.test"), false}),
    testing::CaseName());

// The folder check comes first, so a missing folder is named in the error, and no container is
// started or stopped.
TEST_F(TavolenDevelopmentRuntimeTest, AMissingProjectFolderIsNamedBeforeAnythingStarts)
{
    Project missing = project(fullEnvironment);
    const QString folder = runtimeFolder.filePath(QStringLiteral("gone"));
    missing.directoryURL = QUrl::fromLocalFile(folder);
    const auto error = caught<TavolenDevelopmentRuntime::Error>([&] { start(missing); });
    EXPECT_EQ(error.errorCase(), Case::ProjectFolderUnusable);
    EXPECT_EQ(error.description(),
              QStringLiteral("The project folder %1 does not exist.").arg(folder));
    EXPECT_TRUE(engine->calls.isEmpty());
}

// Runs only as root, since it must act for another user. A runtime directory owned by that user is
// refused a project folder owned by root that the user can only read, and is accepted once the
// folder belongs to the user.
TEST_F(TavolenDevelopmentRuntimeTest, AProjectFolderItsUserCannotWriteIsRefused)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "acting as another user needs root";
    }
    constexpr uid_t user = 65534;
    // The served user's runtime directory, and a folder of root's that the user can only read.
    const QString home = runtimeFolder.filePath(QStringLiteral("home"));
    QDir().mkpath(home + QStringLiteral("/Runtime"));
    // The user must be able to pass through the runtime folder to reach its own runtime directory
    // below it.
    ASSERT_EQ(::chmod(QFile::encodeName(runtimeFolder.path()).constData(), 0755), 0);
    ASSERT_EQ(::chown(QFile::encodeName(home + QStringLiteral("/Runtime")).constData(), user, user),
              0);
    // The project folder stays owned by root with mode 0755, so the user can read it but not write
    // it.
    ASSERT_EQ(::chmod(QFile::encodeName(projectFolder.path()).constData(), 0755), 0);
    TavolenDevelopmentRuntime::Collaborators parts = collaborators();
    // The second argument makes the runtime directory serve that user rather than the process's
    // own user.
    parts.runtimeDirectory = std::make_shared<RuntimeDirectory>(
        core::TavolenRuntimePaths{home + QStringLiteral("/Runtime")}, user);
    const TavolenDevelopmentRuntime served(parts);

    const Project of = project(plainEnvironment);
    const auto error = caught<TavolenDevelopmentRuntime::Error>(
        [&] { testing::runSync(TavolenDevelopmentRuntime(served).start(of, {}), deadline); });
    EXPECT_EQ(error.errorCase(), Case::ProjectFolderUnusable);
    EXPECT_TRUE(error.description().contains(QStringLiteral("cannot write"))) << error.what();
    // The refusal comes before any container starts.
    EXPECT_TRUE(engine->callsOf({QStringLiteral("start")}).isEmpty());

    ASSERT_EQ(::chown(QFile::encodeName(projectFolder.path()).constData(), user, user), 0);
    testing::runSync(TavolenDevelopmentRuntime(served).start(of, {}), deadline);
    // After the change of owner, the same start succeeds. The fixture's runtime, which uses the
    // same engine, sees the project running.
    EXPECT_EQ(testing::runSync(runtime->state(of), deadline), core::ProjectState::running());
}

// A project's content comes from anywhere (a cloned repository): its version file is read only
// as the regular file it must be, below the project folder and without blocking.
struct NodeVersionCase
{
    std::string name;
    std::function<void(TavolenDevelopmentRuntimeTest &)> plant;
};

class NodeVersionTest
    : public TavolenDevelopmentRuntimeTest
    , public ::testing::WithParamInterface<NodeVersionCase>
{};

// Each planted entry is unusable as a version file. The wait must end as not ready instead of
// following a link, blocking on the entry, or reading without limit.
TEST_P(NodeVersionTest, IsNotReadyRatherThanFollowedOrWaitedFor)
{
    GetParam().plant(*this);
    const auto error = caught<TavolenDevelopmentRuntime::Error>([&] {
        testing::runSync(runtime->waitForNodeVersion(project(fullEnvironment), {}), deadline);
    });
    EXPECT_EQ(error.errorCase(), Case::NodeDidNotBecomeReady);
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    NodeVersionTest,
    ::testing::Values(
        NodeVersionCase{"Fifo",
                        [](TavolenDevelopmentRuntimeTest &test) {
                            QDir().mkpath(test.projectFolder.filePath(QStringLiteral(".tavolen")));
                            ::mkfifo(QFile::encodeName(test.projectFolder.filePath(
                                                           QStringLiteral(".tavolen/node-version")))
                                         .constData(),
                                     0600);
                        }},
        NodeVersionCase{"LinkToADevice",
                        [](TavolenDevelopmentRuntimeTest &test) {
                            QDir().mkpath(test.projectFolder.filePath(QStringLiteral(".tavolen")));
                            QFile::link(QStringLiteral("/dev/zero"),
                                        test.projectFolder.filePath(
                                            QStringLiteral(".tavolen/node-version")));
                        }},
        NodeVersionCase{"FolderLinkedElsewhere",
                        [](TavolenDevelopmentRuntimeTest &test) {
                            test.runtimeFolder.write(QStringLiteral("elsewhere/node-version"),
                                                     "v24.1.0\n");
                            QFile::link(test.runtimeFolder.filePath(QStringLiteral("elsewhere")),
                                        test.projectFolder.filePath(QStringLiteral(".tavolen")));
                        }},
        NodeVersionCase{"Huge",
                        [](TavolenDevelopmentRuntimeTest &test) {
                            test.writeNodeVersion("v24.1.0" + QByteArray(8192, ' '));
                        }},
        // Read as every read for the user: only their own file, with one name.
        NodeVersionCase{"AnotherUsersFile",
                        [](TavolenDevelopmentRuntimeTest &test) {
                            test.writeNodeVersion("v24.1.0\n");
                            if (::geteuid() == 0) {
                                ASSERT_EQ(::chown(QFile::encodeName(
                                                      test.projectFolder.filePath(
                                                          QStringLiteral(".tavolen/node-version")))
                                                      .constData(),
                                                  4243,
                                                  4243),
                                          0);
                            }
                        }},
        NodeVersionCase{"AHardLinkToAnotherFile",
                        [](TavolenDevelopmentRuntimeTest &test) {
                            QDir().mkpath(test.projectFolder.filePath(QStringLiteral(".tavolen")));
                            const QString secret
                                = test.runtimeFolder.write(QStringLiteral("secret"), "v24.1.0\n");
                            ASSERT_EQ(
                                ::link(QFile::encodeName(secret).constData(),
                                       QFile::encodeName(test.projectFolder.filePath(QStringLiteral(
                                                             ".tavolen/node-version")))
                                           .constData()),
                                0);
                        }}),
    testing::CaseName());

// The project's .tavolen entry is a link to a folder elsewhere. Removal must leave both the link
// and the folder's file in place.
TEST_F(TavolenDevelopmentRuntimeTest, RemovalNeverFollowsALinkedProjectFolderEntry)
{
    runtimeFolder.write(QStringLiteral("elsewhere/node-version"), "kept\n");
    ASSERT_TRUE(QFile::link(runtimeFolder.filePath(QStringLiteral("elsewhere")),
                            projectFolder.filePath(QStringLiteral(".tavolen"))));
    testing::runSync(runtime->removeResources(project(fullEnvironment)), deadline);
    EXPECT_EQ(runtimeFolder.read(QStringLiteral("elsewhere/node-version")), QByteArray("kept\n"));
    EXPECT_TRUE(QFileInfo(projectFolder.filePath(QStringLiteral(".tavolen"))).isSymLink());
}

// The registry host is read during each operation, so a changed host shows in the next pull and
// the next specification.
TEST_F(TavolenDevelopmentRuntimeTest, TheRegistryHostIsReadAgainForEveryOperation)
{
    const Project full = project(fullEnvironment);
    currentRegistry = QStringLiteral("mirror.test:5000");
    testing::runSync(runtime->pull(full), deadline);
    EXPECT_EQ(engine->callsOf({QStringLiteral("pull")}),
              (QStringList{QStringLiteral("pull mirror.test:5000/library/php:8.4-apache"),
                           QStringLiteral("pull mirror.test:5000/library/mysql:8.4"),
                           QStringLiteral("pull mirror.test:5000/library/node:24-alpine"),
                           QStringLiteral("pull mirror.test:5000/library/caddy:2-alpine")}));
    EXPECT_EQ(runtime->nodeSpecification(nodeID, full).imageReference,
              QStringLiteral("mirror.test:5000/library/node:24-alpine"));
}

// The token is stopped before the start begins. No version file is written, and the start ends
// with a cancellation error and leaves nothing running.
TEST_F(TavolenDevelopmentRuntimeTest, CancelledNodeWaitCleansUp)
{
    const Project full = project(fullEnvironment);
    prepareTemplates(full);
    std::stop_source source;
    source.request_stop();
    EXPECT_THROW(testing::runSync(runtime->start(full, source.get_token()), deadline),
                 CancellationError);
    EXPECT_TRUE(engine->running.isEmpty());
}

// A stop requested on the caller's thread ends the readiness wait inside the request, and with it
// the whole start, whose frames may be gone before the request returns.
TEST_F(TavolenDevelopmentRuntimeTest, AStopOnTheCallersThreadDuringTheReadinessWaitEndsTheStart)
{
    const Project full = project(fullEnvironment);
    prepareTemplates(full);
    engine->containers = {base, nodeID, databaseID};
    writeNodeVersion("v24.0.1");
    readiness->waitsUntilCancelled = true;
    std::stop_source source;
    QCoro::Task<void> starting = runtime->start(full, source.get_token());
    const auto waiting = [this] {
        return std::any_of(engine->calls.cbegin(), engine->calls.cend(), [](const QString &call) {
            return call.startsWith(QStringLiteral("ready "));
        });
    };
    ASSERT_TRUE(testing::runEventsUntil(waiting));

    // The wait never ends on its own, so only the stop request can end the start, and the start
    // surfaces it as a cancellation.
    source.request_stop();
    EXPECT_THROW(testing::runSync(std::move(starting), deadline), CancellationError);
}

// MARK: - Stop, state, host, logs, usage and removal

TEST_F(TavolenDevelopmentRuntimeTest, StopEndsTheListenerAndStopsOnlyRunningContainers)
{
    // With nothing running, a stop only ends the LAN listener.
    const Project full = project(fullEnvironment);
    testing::runSync(runtime->stop(full), deadline);
    EXPECT_EQ(effects(), QStringList{QStringLiteral("unforward")});

    engine->running = {base, databaseID};
    engine->calls.clear();
    testing::runSync(runtime->stop(full), deadline);
    // Only the running containers are stopped, after the listener ends.
    EXPECT_EQ(effects(),
              (QStringList{QStringLiteral("unforward"),
                           QStringLiteral("stop ") + base,
                           QStringLiteral("stop ") + databaseID}));
    // With no container of the project running, the state is stopped.
    EXPECT_EQ(testing::runSync(runtime->state(full), deadline), core::ProjectState::stopped());

    // A container that stopped between the test and its stop: the rest are still stopped.
    engine->running = {httpsID, base};
    // The proxy counts as running but fails its stop as not running, like a container that exited
    // just before. The application is still stopped, and the proxy's error is reported.
    engine->failOn(QStringLiteral("stop ") + httpsID,
                   std::make_exception_ptr(TavolenSingleContainerEngineError::notRunning(httpsID)));
    const auto error = caught<TavolenSingleContainerEngineError>(
        [&] { testing::runSync(runtime->stop(full), deadline); });
    EXPECT_EQ(error, TavolenSingleContainerEngineError::notRunning(httpsID));
    EXPECT_FALSE(engine->running.contains(base));
}

// What runs of the project is stopped whatever definition the stop names (a request may name any):
// the containers of another environment's too, the database last.
TEST_F(TavolenDevelopmentRuntimeTest,
       StopEndsEveryRunningContainerOfTheProjectWhateverItsDefinition)
{
    // All four containers of the full environment run, yet the stop names the plain environment;
    // they are still all stopped, proxy first and database last.
    engine->running = {databaseID, nodeID, base, httpsID};
    testing::runSync(runtime->stop(project(plainEnvironment)), deadline);
    EXPECT_EQ(effects(),
              (QStringList{QStringLiteral("unforward"),
                           QStringLiteral("stop ") + httpsID,
                           QStringLiteral("stop ") + base,
                           QStringLiteral("stop ") + nodeID,
                           QStringLiteral("stop ") + databaseID}));
    EXPECT_TRUE(engine->running.isEmpty());
}

// The running projects come from the engine's record of its containers, by their names.
TEST_F(TavolenDevelopmentRuntimeTest, RunningProjectsAreThoseOfTheEnginesRunningContainers)
{
    // Only names of the form prefix, project id and optional known suffix count. The database and
    // proxy containers both belong to the fixture's project, and that project appears once.
    // "tavolen-x" and an unknown suffix are ignored.
    const QUuid other(QStringLiteral("{11111111-2222-3333-4444-555555555555}"));
    const QString othersNode = QStringLiteral("tavolen-") + other.toString(QUuid::WithoutBraces)
                               + QStringLiteral("-node");
    engine->running = {databaseID, httpsID, othersNode, QStringLiteral("tavolen-x"), base + "-x"};
    QList<QUuid> projects = testing::runSync(runtime->runningProjects(), deadline);
    QList<QUuid> expected{project(plainEnvironment).id, other};
    // The runtime promises no order, so both lists are sorted before they are compared.
    std::sort(projects.begin(), projects.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(projects, expected);
}

TEST_F(TavolenDevelopmentRuntimeTest, StateComparesRunningContainersWithTheCurrentDefinition)
{
    const Project full = project(fullEnvironment);
    // The full environment expects a database that does not run, so it counts as failed. The plain
    // environment needs only the proxy and the application, which both run.
    engine->running = {httpsID, base, nodeID};
    EXPECT_EQ(testing::runSync(runtime->state(full), deadline),
              core::ProjectState::failed(
                  QStringLiteral("One or more project services stopped unexpectedly.")));
    EXPECT_EQ(testing::runSync(runtime->state(project(plainEnvironment)), deadline),
              core::ProjectState::running());
}

// The host is the proxy's address. With only the application running, and even though it has an
// address, there is no host.
TEST_F(TavolenDevelopmentRuntimeTest, HostIsTheProxyAddress)
{
    const Project plain = project(plainEnvironment);
    engine->running = {base};
    engine->addresses.insert(base, QStringLiteral("10.0.0.9"));
    EXPECT_EQ(testing::runSync(runtime->host(plain), deadline), std::nullopt);
    engine->running.insert(httpsID);
    engine->addresses.insert(httpsID, QStringLiteral("10.0.0.10"));
    EXPECT_EQ(testing::runSync(runtime->host(plain), deadline), QStringLiteral("10.0.0.10"));
}

struct LogCase
{
    std::string name;
    core::ProjectLogService service;
    QString text;
    qint64 tail;
    QString expected;
};

class LogTailTest
    : public TavolenDevelopmentRuntimeTest
    , public ::testing::WithParamInterface<LogCase>
{};

TEST_P(LogTailTest, KeepsTheLastLines)
{
    const LogCase &c = GetParam();
    // Each log service maps to one container name, with the proxy as the remaining case.
    const QString id = c.service == core::ProjectLogService::App        ? base
                       : c.service == core::ProjectLogService::Database ? databaseID
                       : c.service == core::ProjectLogService::Node     ? nodeID
                                                                        : httpsID;
    // A null text stands for a container that has no log in the engine.
    if (!c.text.isNull()) {
        engine->logTexts.insert(id, c.text);
    }
    EXPECT_EQ(
        testing::runSync(runtime->logs(project(plainEnvironment), c.service, c.tail), deadline),
        c.expected);
    // Exactly one log request, for the mapped container.
    EXPECT_EQ(engine->callsOf({QStringLiteral("logs")}), QStringList{QStringLiteral("logs ") + id});
    // Naming the container takes nothing of the project's definition or the runtime directory.
    EXPECT_EQ(runtimeRegistryReads, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    LogTailTest,
    ::testing::Values(
        LogCase{"LastTwoPieces", core::ProjectLogService::App, "a\nb\nc\n", 2, "c\n"},
        LogCase{"NoTrailingLineFeed", core::ProjectLogService::Https, "a\nb\nc", 2, "b\nc"},
        LogCase{"ZeroTail", core::ProjectLogService::App, "a\nb\nc\n", 0, ""},
        LogCase{"NegativeTail", core::ProjectLogService::Node, "a\nb\nc\n", -3, ""},
        LogCase{"MoreThanThereIs", core::ProjectLogService::App, "a\nb", 200, "a\nb"},
        LogCase{"NeverRan", core::ProjectLogService::Database, QString(), 200, ""},
        // A carriage return and line feed end a line like a line feed alone.
        LogCase{
            "CarriageReturnLineFeed", core::ProjectLogService::App, "a\r\nb\r\nc\r\n", 2, "c\r\n"},
        LogCase{"MixedLineEnds", core::ProjectLogService::App, "a\r\nb\nc\r\nd", 3, "b\nc\r\nd"}),
    testing::CaseName());

TEST_F(TavolenDevelopmentRuntimeTest, ResourceUsageAsksAboutEveryContainerOfTheProject)
{
    const Project full = project(fullEnvironment);
    engine->diskUsage.insert(base, 1000);
    engine->diskUsage.insert(databaseID, 24);
    const core::ProjectRuntimeResourceUsage usage
        = testing::runSync(runtime->resourceUsage(full), deadline);
    EXPECT_EQ(usage, (core::ProjectRuntimeResourceUsage{0, 0, 1024}));
    const QStringList ids{httpsID, base, nodeID, databaseID};
    EXPECT_EQ(engine->calls, QStringList{QStringLiteral("resourceUsage ") + ids.join(u',')});
}

TEST_F(TavolenDevelopmentRuntimeTest, RemovalMigratesTemplatesThenDeletesEveryContainer)
{
    const Project full = project(fullEnvironment);
    const QString versionFile
        = projectFolder.write(QStringLiteral(".tavolen/node-version"), "v24.0.1");
    projectFolder.write(QStringLiteral(".tavolen/other"), "kept");
    engine->containers = {base, httpsID, nodeID, databaseID};
    testing::runSync(runtime->removeResources(full), deadline);
    EXPECT_EQ(
        engine->callsOf(
            {QStringLiteral("migrate"), QStringLiteral("delete"), QStringLiteral("unforward")}),
        (QStringList{QStringLiteral("unforward"),
                     QStringLiteral("migrate ") + base,
                     QStringLiteral("migrate ") + databaseID,
                     QStringLiteral("migrate ") + nodeID,
                     QStringLiteral("delete ") + httpsID,
                     QStringLiteral("delete ") + nodeID,
                     QStringLiteral("delete ") + databaseID,
                     QStringLiteral("delete ") + base}));
    EXPECT_TRUE(engine->containers.isEmpty());
    EXPECT_FALSE(QFile::exists(versionFile));
    EXPECT_EQ(projectFolder.read(QStringLiteral(".tavolen/other")), QByteArray("kept"));

    // Without Node.js or a database every identifier is still deleted.
    engine->calls.clear();
    // The plain environment saves only the application's template, yet all four names are deleted,
    // in case containers from another environment remain.
    testing::runSync(runtime->removeResources(project(plainEnvironment)), deadline);
    EXPECT_EQ(engine->callsOf({QStringLiteral("migrate"), QStringLiteral("delete")}),
              (QStringList{QStringLiteral("migrate ") + base,
                           QStringLiteral("delete ") + httpsID,
                           QStringLiteral("delete ") + nodeID,
                           QStringLiteral("delete ") + databaseID,
                           QStringLiteral("delete ") + base}));
}

// A running proxy cannot be deleted, so removal stops with its error. Both containers remain, and
// the application's template, saved before the deletions, is the only save.
TEST_F(TavolenDevelopmentRuntimeTest, RemovalStopsAtARunningProxyOrAnUnknownEnvironment)
{
    const Project plain = project(plainEnvironment);
    engine->containers = {base, httpsID};
    engine->running = {httpsID};
    const auto error = caught<TavolenSingleContainerEngineError>(
        [&] { testing::runSync(runtime->removeResources(plain), deadline); });
    EXPECT_EQ(error.description(),
              QStringLiteral("Container ") + httpsID + QStringLiteral(" is already running."));
    EXPECT_EQ(engine->containers, (QSet<QString>{base, httpsID}));
    EXPECT_EQ(engine->callsOf({QStringLiteral("migrate")}),
              QStringList{QStringLiteral("migrate ") + base});

    engine->calls.clear();
    // An unknown environment fails while the specification is built, before any template is saved
    // or container deleted.
    EXPECT_THROW(
        testing::runSync(runtime->removeResources(project(QStringLiteral("unknown"))), deadline),
        TavolenProjectContainerSpecificationError);
    EXPECT_TRUE(engine->callsOf({QStringLiteral("migrate"), QStringLiteral("delete")}).isEmpty());
}

} // namespace
} // namespace tavolen::runtime
