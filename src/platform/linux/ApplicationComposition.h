#pragma once

#include "core/TavolenRuntimePaths.h"
#include "runtime/DevelopmentRuntime.h"
#include "servicelink/TavolenRuntimeServiceRegistering.h"
#include "servicelink/TavolenRuntimeServiceSocketClient.h"

#include <QString>

#include <memory>
#include <optional>

namespace tavolen::platform {

// Where the application finds its files, its programs and the runtime service. The product takes
// ofThisProcess(); a test points each place at its own.
struct ApplicationSettings
{
    core::TavolenRuntimePaths runtimePaths;
    // The user's data folder, which holds the development road's job and fingerprint files.
    QString applicationSupportFolder;
    // The runtime service's socket; absent: the usual address, looked up at every request.
    std::optional<QString> serviceSocket;
    servicelink::RuntimeServiceRequestDeadlines serviceDeadlines;
    // The service program that the development road starts.
    QString serviceExecutable;
    uint userID = 0;
    bool runsAsRoot = false;
    // Replaces the service's registration, for a caller that runs the service itself.
    std::shared_ptr<servicelink::TavolenRuntimeServiceRegistering> serviceRegistration;

    // This user's folders, the service beside this program, the real registration.
    [[nodiscard]] static ApplicationSettings ofThisProcess();
};

// The registration of the user's runtime service: through systemd when its socket unit is
// installed; otherwise, for a build run from its tree, the development road that starts the
// service program itself.
[[nodiscard]] std::shared_ptr<servicelink::TavolenRuntimeServiceRegistering>
makeRuntimeServiceRegistration(const ApplicationSettings &settings);

// A new forwarding runtime "tavolen-runtime": this machine's availability check over the runtime
// directory, the bootstrapper over the registration with a socket client of its own, and a
// second socket client for the requests. Contacts nothing until asked.
[[nodiscard]] std::shared_ptr<runtime::DevelopmentRuntime>
makeForwardingRuntime(const ApplicationSettings &settings);

} // namespace tavolen::platform
