#pragma once

#include "core/CommandRunning.h"
#include "servicelink/DevelopmentJobControlling.h"

#include <QString>

#include <chrono>
#include <memory>

namespace tavolen::platform {

// Job control of the development road without a service manager: bootstrap starts the job
// file's program detached (core::CommandOptions::detachedGrace), in a session of its own, with
// "/" as its folder, and records its process (id, start time and
// executable) in "<label>.process" in the state folder; print and bootout act on the recorded
// process only while it is alive and still runs the recorded executable (the executable file may
// since have been replaced), so a reused process id or another program of the same name is never
// touched. Targets and domains are those of this user only.
class DetachedProcessJobControl final : public servicelink::DevelopmentJobControlling
{
public:
    struct Settings
    {
        QString stateFolder;
        uint userID = 0;
        // How long bootout waits after asking the process to end, and again after killing it.
        std::chrono::milliseconds terminationTimeout{5000};
        std::chrono::milliseconds pollInterval{20};
    };

    DetachedProcessJobControl(std::shared_ptr<core::CommandRunning> commandRunner,
                              Settings settings);

    [[nodiscard]] QCoro::Task<servicelink::JobControlResult> print(QString target) override;
    // Also succeeds when the recorded process has already ended.
    [[nodiscard]] QCoro::Task<servicelink::JobControlResult> bootout(QString target) override;
    // Fails while the job's recorded process still runs.
    [[nodiscard]] QCoro::Task<servicelink::JobControlResult> bootstrap(QString domain,
                                                                       QString jobFile) override;

private:
    std::shared_ptr<core::CommandRunning> m_commandRunner;
    Settings m_settings;
};

} // namespace tavolen::platform
