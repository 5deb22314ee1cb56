/*
 * Checks that destroying ApplicationComposition ends a projects refresh that is still waiting on a
 * runtime service that never answers. SilentService listens on a local socket and only counts the
 * bytes it receives. AlreadyRegistered and QuietLog stand in for registration and logging with
 * coroutines that finish at once. layOutRuntime writes the runtime resources, so a refresh goes on
 * to contact the service. The test waits until the service has received bytes while the refresh is
 * in progress. It then detaches the page and destroys the composition without running events, and
 * expects the refresh to be over.
 */
#include "composition/ApplicationComposition.h"

#include "core/TavolenRuntimeRelease.h"

#include "support/Polling.h"
#include "support/PrintTo.h"
#include "support/TemporaryFolder.h"

#include <QEventLoop>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <unistd.h>

namespace tavolen::composition {

namespace {

using namespace std::chrono_literals;

// A service that accepts every connection and never answers, as one that is stuck.
class SilentService
{
public:
    // A failed listen is reported as a test failure with the server's error text; the object is
    // still built.
    explicit SilentService(const QString &path)
    {
        EXPECT_TRUE(m_server.listen(path)) << m_server.errorString().toStdString();
        QObject::connect(&m_server, &QLocalServer::newConnection, &m_server, [this] {
            // Drains every pending connection each time the signal fires, since several may be
            // queued by then.
            while (QLocalSocket *socket = m_server.nextPendingConnection()) {
                // The socket is the connection's context, so the handler goes away with the
                // socket. Data is counted and no reply is ever written.
                QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
                    m_received += socket->readAll().size();
                });
            }
        });
    }

    // Rises above zero once a client has written anything, which tells the test the request
    // reached the service.
    [[nodiscard]] qint64 received() const { return m_received; }

private:
    QLocalServer m_server;
    qint64 m_received = 0;
};

class AlreadyRegistered final : public servicelink::TavolenRuntimeServiceRegistering
{
public:
    // Finishes at once, so the composition never goes through registering the service.
    QCoro::Task<void> registerIfNeeded() override { co_return; }
};

class QuietLog final : public app::ApplicationLogging
{
public:
    QCoro::Task<void> log(core::LogSeverity,
                          core::LogCategory,
                          QString,
                          std::optional<QString>,
                          std::optional<QString>,
                          std::optional<qint32>,
                          std::optional<QUuid>) override
    {
        co_return;
    }
    // Reports no entries and drops every log call, keeping the test's output quiet.
    QCoro::Task<QList<core::LogEntry>> entries() override { co_return {}; }
    QCoro::Task<QList<core::LogEntry>> entries(std::optional<core::LogCategory>,
                                               std::optional<core::LogSeverity>) override
    {
        co_return {};
    }
    QCoro::Task<void> clear() override { co_return; }
};

// The runtime's resources in place, so that a refresh goes on to ping the service.
void layOutRuntime(const testing::TemporaryFolder &folder)
{
    // The containerization version comes from the catalog's current release and is used both as
    // the version and as the init image tag, so the manifest agrees with that release.
    const QString manifest
        = QStringLiteral(R"({"schemaVersion":1,"runtimeVersion":"0.2.0",)"
                         R"("containerizationVersion":"%1","kernelFileName":"runc",)"
                         R"("initImageReference":"tavolen/initfs:%1"})")
              .arg(core::TavolenRuntimeReleaseCatalog::current().containerizationVersion);
    folder.write(QStringLiteral("Runtime/runtime.json"), manifest.toUtf8());
    folder.write(QStringLiteral("Runtime/kernels/runc"), "#!/bin/sh\n");
    folder.write(QStringLiteral("Runtime/initfs/initfs.ext4"), QByteArray(16, '\0'));
    folder.write(QStringLiteral("Runtime/initfs/installed.json"), "{}");
}

// The application ends after its event loop: a refresh of the projects page that still waits for
// the service's ping then is never resumed, and its coroutine frames are never freed, unless
// the composition's going ends it.
TEST(ApplicationComposition, ARefreshWaitingForTheServiceEndsWithTheComposition)
{
    const testing::TemporaryFolder folder;
    layOutRuntime(folder);
    const QString socket = folder.filePath(QStringLiteral("service.sock"));
    const SilentService service(socket);

    ApplicationSettings settings;
    settings.runtimePaths = core::TavolenRuntimePaths(folder.filePath(QStringLiteral("Runtime")));
    settings.applicationSupportFolder = folder.filePath(QStringLiteral("data"));
    settings.serviceSocket = socket;
    // The deadlines and refresh interval are an hour each, so no timeout or periodic refresh ends
    // the waiting refresh during the test; only destroying the composition can.
    settings.serviceDeadlines = {1h, 1h, 1h, 1h, 1h};
    settings.serviceRegistration = std::make_shared<AlreadyRegistered>();
    settings.userID = ::getuid();
    settings.projectsFile
        = QUrl::fromLocalFile(folder.filePath(QStringLiteral("data/projects.json")));
    settings.environmentDefinitionsFile
        = QUrl::fromLocalFile(folder.filePath(QStringLiteral("data/definitions.json")));
    settings.refreshInterval = 1h;
    auto composition = std::make_unique<ApplicationComposition>(std::move(settings),
                                                                std::make_shared<QuietLog>());
    // Held as a shared pointer, so the view model outlives the composition and can be inspected
    // after the reset.
    const std::shared_ptr<app::ProjectsViewModel> projects = composition->sharedProjectsViewModel();

    projects->attachPage();
    // The two conditions together show the refresh is suspended on the ping, not merely not yet
    // started.
    ASSERT_TRUE(testing::runEventsUntil(
        [&service, &projects] { return service.received() > 0 && projects->isRefreshing(); }));
    // As the application ends: its windows go first, then the composition; no event loop runs.
    projects->detachPage();
    // No event loop runs after this, so whatever ends the refresh must happen inside the
    // destructor.
    composition.reset();
    EXPECT_FALSE(projects->isRefreshing()) << "the refresh still waits for the service";
    // Ending the refresh also leaves a status behind, NotRunning, rather than none.
    ASSERT_TRUE(projects->runtimeStatus().has_value());
    EXPECT_EQ(projects->runtimeStatus()->kind(), core::DevelopmentRuntimeStatus::Case::NotRunning);
}

} // namespace

} // namespace tavolen::composition
