// The runtime service: runs the served user's projects' containers and answers the
// application's requests on a Unix socket, one request per connection.
#include "composition/TavolenDefaultDevelopmentRuntime.h"
#include "core/OwnMountNamespace.h"
#include "runtime/GivingWay.h"
#include "runtime/LANPortRange.h"
#include "runtime/LinuxContainerLibrary.h"
#include "service/RuntimeServiceIdentity.h"
#include "service/RuntimeServiceListener.h"
#include "service/RuntimeServiceLog.h"
#include "service/RuntimeServiceOptions.h"
#include "service/RuntimeServicePeerCheck.h"
#include "service/RuntimeServiceSocket.h"
#include "service/TavolenRuntimeServiceRequestHandler.h"

#include <QCoreApplication>
#include <QStringList>

#include <csignal>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#ifndef TAVOLEN_APPLICATION_FOLDER
#error "TAVOLEN_APPLICATION_FOLDER names the installed application's folder"
#endif

namespace {

// Nobody awaits it: it catches everything itself.
QCoro::Task<void>
giveWay(std::shared_ptr<tavolen::service::TavolenRuntimeServiceRequestHandler> handler,
        QString reason)
{
    try {
        co_await handler->giveWay(std::move(reason));
    } catch (...) {
        // giveWay() logs what it does and fails at nothing.
    }
}

// Takes over what an earlier service process left running, so that it is watched and given way
// like what this one starts, then answers requests through `listen`. Nobody awaits it: it catches
// everything itself, and ends the service when it cannot listen.
QCoro::Task<void> adoptThenListen(std::shared_ptr<tavolen::runtime::RunningProjects> running,
                                  tavolen::service::RuntimeServiceLog log,
                                  std::function<void()> listen)
{
    try {
        const QList<QUuid> projects = co_await running->runningProjects();
        if (!projects.isEmpty()) {
            log(QStringLiteral("Took over the running containers of %1 project(s) that an earlier "
                               "service process left")
                    .arg(projects.size()));
        }
    } catch (const std::exception &error) {
        log(QStringLiteral("What an earlier service process left running was not taken over: %1")
                .arg(QString::fromLocal8Bit(error.what())));
    }
    try {
        listen();
    } catch (const std::exception &error) {
        log(QString::fromLocal8Bit(error.what()));
        // Queued: this may run before the event loop does.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
    }
}

} // namespace

int main(int argc, char **argv)
{
    // A peer that leaves before its reply must not end the service.
    std::signal(SIGPIPE, SIG_IGN);
    using namespace tavolen;
    const service::RuntimeServiceLog log = service::standardErrorLog();
    std::optional<service::RuntimeServiceOptions> parsed;
    try {
        // Earlier versions mounted in the host's mount namespace, where the service cannot reach
        // once it has one of its own: what they left goes first.
        QStringList arguments;
        for (int index = 1; index < argc; ++index) {
            arguments.append(QString::fromLocal8Bit(argv[index]));
        }
        parsed = service::RuntimeServiceOptions::parse(arguments);
        const QStringList cleared = runtime::LinuxContainerLibrary::clearEarlierServiceMounts(
            parsed->servedUserID, parsed->runtimePaths().root);
        for (const QString &line : cleared) {
            log(line);
        }
        // Before any thread starts: a process with threads cannot leave its mount namespace.
        core::enterOwnMountNamespace();
    } catch (const std::exception &error) {
        log(QString::fromLocal8Bit(error.what()));
        return 1;
    }
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(
        QString::fromLatin1(service::runtimeServiceExecutableName));

    try {
        std::optional<core::FileDescriptor> passed = service::takeSystemdListeningSocket();
        const service::RuntimeServiceOptions &options = *parsed;
        const core::TavolenRuntimePaths paths = options.runtimePaths();

        const QString listeningPath = options.listeningPath();
        core::FileDescriptor listeningSocket
            = passed ? std::move(*passed)
                     : service::listenOnRuntimeServiceSocket(
                         listeningPath, options.servedUserID, options.servedGroupID());
        const QString applicationFolder
            = options.applicationFolder.value_or(QStringLiteral(TAVOLEN_APPLICATION_FOLDER));
        service::RuntimeServicePeerCheck peerCheck(
            options.servedUserID, {QCoreApplication::applicationDirPath(), applicationFolder});
        const auto givingWay = std::make_shared<runtime::GivingWay>();
        auto runtime = std::make_shared<runtime::TavolenDevelopmentRuntime>(
            composition::makeDefaultDevelopmentRuntime(
                paths, options.servedUserID, options.trustedFileSystem(), givingWay));
        auto handler = std::make_shared<service::TavolenRuntimeServiceRequestHandler>(
            runtime, runtime, runtime::LANPortRange(), log);
        givingWay->setHandler([handler](const QString &reason) { giveWay(handler, reason); });
        // Connections wait in the socket's queue until it listens.
        std::optional<service::RuntimeServiceListener> listener;
        const std::function<void()> listen = [&] {
            listener.emplace(std::move(listeningSocket), std::move(peerCheck), handler, log);
            log(QStringLiteral(
                    "Tavolen Runtime Service started for user %1: runtime directory %2, %3")
                    .arg(options.servedUserID)
                    .arg(paths.root,
                         passed ? QStringLiteral("on the socket systemd passed")
                                : QStringLiteral("listening on %1").arg(listeningPath)));
        };
        adoptThenListen(runtime, log, listen);
        return QCoreApplication::exec();
    } catch (const std::exception &error) {
        log(QString::fromLocal8Bit(error.what()));
        return 1;
    }
}
