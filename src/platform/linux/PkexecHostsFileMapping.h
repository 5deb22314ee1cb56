#pragma once

#include "app/ProjectDomainMappingManaging.h"
#include "core/CommandRunning.h"

#include <QString>

#include <memory>

namespace tavolen::platform {

// The hosts helper's program name; it lies beside the application's program.
constexpr const char *hostsHelperExecutableName = "tavolen-hosts-helper";

// Keeps each project's marked line in the hosts file through the hosts helper, run with
// administrator rights by pkexec (or directly when this process already runs as root), with
// separate arguments and no shell. Rewrites of one hosts file take turns across every instance in
// the process; the helper's lock keeps other processes out.
class PkexecHostsFileMapping final : public app::ProjectDomainMappingManaging
{
public:
    struct Settings
    {
        QString helperProgram;
        QString hostsFile = QStringLiteral("/etc/hosts");
        QString pkexecProgram = QStringLiteral("/usr/bin/pkexec");
        bool runsAsRoot = false;

        // The helper beside this process's program, and whether this process runs as root.
        [[nodiscard]] static Settings ofThisProcess();
    };

    PkexecHostsFileMapping(std::shared_ptr<core::CommandRunning> commandRunner, Settings settings);

    // Runs nothing when the file already holds the project's line for this domain and host.
    QCoro::Task<void> addMapping(QString domain, QString host, QUuid projectID) override;
    // Always runs the helper, which leaves the file alone when it holds no line of the project.
    QCoro::Task<void> removeMapping(QUuid projectID) override;

    // "# Tavolen:" and the identifier in lower case.
    [[nodiscard]] static QString marker(const QUuid &projectID);

private:
    [[nodiscard]] bool
    hasCurrentMapping(const QString &domain, const QString &host, const QString &marker) const;
    [[nodiscard]] QStringList helperArguments(const QString &command) const;
    QCoro::Task<void> runHelper(QStringList arguments);

    std::shared_ptr<core::CommandRunning> m_commandRunner;
    Settings m_settings;
};

} // namespace tavolen::platform
