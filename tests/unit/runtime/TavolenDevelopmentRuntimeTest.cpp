#include "runtime/TavolenDevelopmentRuntime.h"

#include "core/EnvironmentDefinitionCatalog.h"
#include "core/Files.h"
#include "runtime/RuntimeHTTPReadinessChecker.h"
#include "runtime/TavolenProjectContainerSpecificationBuilder.h"
#include "runtime/TavolenProjectContainerSpecificationError.h"
#include "runtime/TavolenSingleContainerEngineError.h"

#include "support/CaseName.h"
#include "support/FakeContainerEngine.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace tavolen::runtime {
namespace {

using namespace std::chrono_literals;
using core::Project;
using testing::FakeContainerEngine;
using Case = TavolenDevelopmentRuntime::Error::Case;

constexpr auto deadline = 5s;
const QString registry = QStringLiteral("registry.test");
const QString base = QStringLiteral("tavolen-0f8fad5b-d9cb-469f-a165-70867728950e");
const QString httpsID = base + QStringLiteral("-https");
const QString nodeID = base + QStringLiteral("-node");
const QString databaseID = base + QStringLiteral("-database");

const QString plainEnvironment = QStringLiteral("apache-php-8.4");
const QString preparedEnvironment = QStringLiteral("nginx-php-8.4");
const QString databaseEnvironment = QStringLiteral("apache-php-8.4-mysql-8.4");
const QString fullEnvironment = QStringLiteral("apache-php-8.4-mysql-8.4-node-24");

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

    QCoro::Task<void> waitUntilReady(QString host,
                                     std::optional<QString> responseContains,
                                     std::stop_token /*cancellation*/) const override
    {
        m_calls->append(QStringLiteral("ready ") + host);
        EXPECT_FALSE(responseContains.has_value());
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return;
    }

    std::exception_ptr failure;

private:
    QStringList *m_calls;
};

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
protected:
    TavolenDevelopmentRuntimeTest()
    {
        TavolenDevelopmentRuntime::Collaborators parts;
        parts.id = core::DevelopmentRuntimeID::tavolenRuntime();
        parts.availabilityChecker = std::make_shared<FakeAvailabilityChecker>();
        parts.specificationBuilder = builder;
        parts.engine = engine;
        parts.paths.root = runtimeFolder.path();
        parts.readinessChecker = readiness;
        parts.lanAddressResolver
            = TavolenLANAddressResolver(QStringLiteral("tavolen"), QStringLiteral("tvl"), network);
        parts.lanForwarder = forwarder;
        parts.registryHost = registry;
        parts.nodeVersionWait = {100ms, 10ms};
        runtime = std::make_unique<TavolenDevelopmentRuntime>(std::move(parts));
    }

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
        engine->templateKeys.insert(applicationSpecification(of).templateKey);
        if (runtime->usesDatabase(of)) {
            engine->templateKeys.insert(runtime->databaseSpecification(databaseID, of).templateKey);
        }
        engine->templateKeys.insert(runtime->nodeSpecification(nodeID, of).templateKey);
    }

    void writeNodeVersion(const QByteArray &text) const
    {
        projectFolder.write(QStringLiteral(".tavolen/node-version"), text);
    }

    void start(const Project &of) const
    {
        testing::runSync(runtime->start(of, std::stop_token()), deadline);
    }

    // The lifecycle's effects in order: starts, stops, marks, waits and forwarder calls.
    [[nodiscard]] QStringList effects() const
    {
        return engine->callsOf({QStringLiteral("start"),
                                QStringLiteral("stop"),
                                QStringLiteral("prepare"),
                                QStringLiteral("ready"),
                                QStringLiteral("forward"),
                                QStringLiteral("unforward")});
    }

    testing::TemporaryFolder runtimeFolder;
    testing::TemporaryFolder projectFolder;
    std::shared_ptr<FakeContainerEngine> engine = std::make_shared<FakeContainerEngine>();
    std::shared_ptr<FakeReadinessChecker> readiness
        = std::make_shared<FakeReadinessChecker>(&engine->calls);
    std::shared_ptr<FakeForwarder> forwarder = std::make_shared<FakeForwarder>(&engine->calls);
    std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>();
    std::shared_ptr<TavolenProjectContainerSpecificationBuilder> builder
        = std::make_shared<TavolenProjectContainerSpecificationBuilder>(
            core::BuiltInEnvironmentDefinitionCatalog().definitions(), registry);
    std::unique_ptr<TavolenDevelopmentRuntime> runtime;
};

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
    EXPECT_EQ(runtime->containerIDs(project(fullEnvironment)),
              (QStringList{httpsID, base, nodeID, databaseID}));
    EXPECT_EQ(runtime->containerIDs(project(plainEnvironment)), (QStringList{httpsID, base}));
    EXPECT_EQ(runtime->containerIDs(project(QStringLiteral("unknown"))),
              (QStringList{httpsID, base}));
    EXPECT_EQ(runtime->id(), core::DevelopmentRuntimeID::tavolenRuntime());
    EXPECT_EQ(testing::runSync(runtime->status(), deadline),
              core::DevelopmentRuntimeStatus::ready(QStringLiteral("0.1.0")));
}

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
    testing::runSync(runtime->pull(project(plainEnvironment)), deadline);
    EXPECT_EQ(engine->calls,
              (QStringList{QStringLiteral("pull ")
                               + applicationSpecification(project(plainEnvironment)).imageReference,
                           QStringLiteral("pull registry.test/library/caddy:2-alpine")}));

    engine->calls.clear();
    testing::runSync(runtime->pull(project(fullEnvironment)), deadline);
    EXPECT_EQ(engine->calls,
              (QStringList{QStringLiteral("pull ")
                               + applicationSpecification(project(fullEnvironment)).imageReference,
                           QStringLiteral("pull registry.test/library/mysql:8.4"),
                           QStringLiteral("pull registry.test/library/node:24-alpine"),
                           QStringLiteral("pull registry.test/library/caddy:2-alpine")}));

    engine->calls.clear();
    EXPECT_THROW(testing::runSync(runtime->pull(project(QStringLiteral("unknown"))), deadline),
                 TavolenProjectContainerSpecificationError);
    EXPECT_TRUE(engine->calls.isEmpty());
}

} // namespace
} // namespace tavolen::runtime
