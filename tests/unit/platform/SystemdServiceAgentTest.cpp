#include "platform/linux/SystemdServiceAgent.h"

#include "core/CommandRunner.h"

#include "support/CaseName.h"
#include "support/FakeCommandRunner.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QFile>

#include <gtest/gtest.h>

#include <ostream>

namespace tavolen::platform {

namespace {

using servicelink::ServiceAgentStatus;

// systemctl and pkexec stand-ins: each logs its arguments, prints the scripted output and ends
// with the scripted status.
class SystemdServiceAgentTest : public ::testing::Test
{
protected:
    QString
    script(const QString &name, const QByteArray &output, const QByteArray &error, int status)
    {
        QString path
            = m_folder.write(name,
                             "#!/bin/sh\necho \"$*\" >> \"" + log().toUtf8()
                                 + "\"\nprintf '%s\\n' '" + output + "'\nprintf '%s\\n' '" + error
                                 + "' >&2\nexit " + QByteArray::number(status) + "\n");
        QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner);
        return path;
    }

    static std::shared_ptr<core::CommandRunner> runner()
    {
        return std::make_shared<core::CommandRunner>();
    }

    [[nodiscard]] QString log() const { return m_folder.filePath(QStringLiteral("log")); }
    [[nodiscard]] QByteArray logged() const { return m_folder.read(QStringLiteral("log")); }

    [[nodiscard]] SystemdServiceAgent::Settings settings(const QString &systemctl) const
    {
        SystemdServiceAgent::Settings settings;
        settings.userID = 42;
        settings.systemctlProgram = systemctl;
        settings.bootedMarker = m_folder.path();
        return settings;
    }

    testing::TemporaryFolder m_folder;
};

struct StatusCase
{
    const char *name;
    QByteArray output;
    QByteArray error;
    int exitStatus;
    ServiceAgentStatus expected;

    friend void PrintTo(const StatusCase &c, std::ostream *out) { *out << c.name; }
};

class SystemdStatus
    : public SystemdServiceAgentTest
    , public ::testing::WithParamInterface<StatusCase>
{};

TEST_P(SystemdStatus, IsTheSocketUnitsEnablement)
{
    const StatusCase &c = GetParam();
    const SystemdServiceAgent agent(
        runner(), settings(script(QStringLiteral("systemctl"), c.output, c.error, c.exitStatus)));
    EXPECT_EQ(testing::runSync(agent.status()), c.expected);
    EXPECT_EQ(logged(), "is-enabled tavolen-runtime@42.socket\n");
}

INSTANTIATE_TEST_SUITE_P(
    States,
    SystemdStatus,
    ::testing::Values(
        StatusCase{"Enabled", "enabled", "", 0, ServiceAgentStatus::Enabled},
        StatusCase{"Disabled", "disabled", "", 1, ServiceAgentStatus::NotRegistered},
        StatusCase{"Masked", "masked", "", 1, ServiceAgentStatus::RequiresApproval},
        StatusCase{"NotFound", "not-found", "", 1, ServiceAgentStatus::NotFound},
        StatusCase{"NoUnitFile",
                   "",
                   "Failed to get unit file state for tavolen-runtime@42.socket: No such file "
                   "or directory",
                   1,
                   ServiceAgentStatus::NotFound},
        StatusCase{"Static", "static", "", 0, ServiceAgentStatus::Other},
        StatusCase{"NoBus",
                   "",
                   "Failed to connect to bus: No medium found",
                   1,
                   ServiceAgentStatus::Other}),
    testing::CaseName());

TEST_F(SystemdServiceAgentTest, WithoutSystemdNothingIsFoundAndNothingRun)
{
    SystemdServiceAgent::Settings notBooted
        = settings(script(QStringLiteral("systemctl"), "enabled", "", 0));
    notBooted.bootedMarker = m_folder.filePath(QStringLiteral("no-systemd"));
    EXPECT_EQ(testing::runSync(SystemdServiceAgent(runner(), notBooted).status()),
              ServiceAgentStatus::NotFound);

    const SystemdServiceAgent noSystemctl(runner(),
                                          settings(m_folder.filePath(QStringLiteral("none"))));
    EXPECT_EQ(testing::runSync(noSystemctl.status()), ServiceAgentStatus::NotFound);
    EXPECT_EQ(logged(), QByteArray());
}

TEST_F(SystemdServiceAgentTest, RegisteringEnablesAndStartsTheSocketWithAdministratorRights)
{
    const QString systemctl = script(QStringLiteral("systemctl"), "", "", 0);
    SystemdServiceAgent::Settings asUser = settings(systemctl);
    asUser.pkexecProgram = script(QStringLiteral("pkexec"), "", "", 0);
    testing::runSync(SystemdServiceAgent(runner(), asUser).registerAgent());
    EXPECT_EQ(logged(), systemctl.toUtf8() + " enable --now tavolen-runtime@42.socket\n");

    QFile::remove(log());
    SystemdServiceAgent::Settings asRoot = settings(systemctl);
    asRoot.runsAsRoot = true;
    asRoot.pkexecProgram = m_folder.filePath(QStringLiteral("none"));
    testing::runSync(SystemdServiceAgent(runner(), asRoot).registerAgent());
    EXPECT_EQ(logged(), "enable --now tavolen-runtime@42.socket\n") << "root needs no pkexec";
}

TEST_F(SystemdServiceAgentTest, ARefusedRegistrationCarriesTheOutput)
{
    SystemdServiceAgent::Settings asUser = settings(script(QStringLiteral("systemctl"), "", "", 0));
    asUser.pkexecProgram = script(QStringLiteral("pkexec"),
                                  "",
                                  "Error executing command as another user: Request dismissed",
                                  126);
    try {
        testing::runSync(SystemdServiceAgent(runner(), asUser).registerAgent());
        FAIL() << "the registration was refused";
    } catch (const ServiceAgentRegistrationError &error) {
        EXPECT_EQ(error.description(),
                  QStringLiteral("Could not enable the systemd unit tavolen-runtime@42.socket: "
                                 "Error executing command as another user: Request dismissed"));
    }

    asUser.pkexecProgram = m_folder.filePath(QStringLiteral("none"));
    EXPECT_THROW(testing::runSync(SystemdServiceAgent(runner(), asUser).registerAgent()),
                 ServiceAgentRegistrationError);
}

TEST_F(SystemdServiceAgentTest, RunsSystemctlInTheCLocaleWithItsTimeLimits)
{
    const auto runner = std::make_shared<testing::FakeCommandRunner>();
    runner->answer(QStringLiteral("/bin/sh"), 0, QStringLiteral("enabled"));
    SystemdServiceAgent::Settings given = settings(QStringLiteral("/bin/sh"));
    given.pkexecProgram = QStringLiteral("/bin/true");
    given.statusTimeout = std::chrono::milliseconds(1234);
    given.registrationTimeout = std::chrono::milliseconds(5678);
    SystemdServiceAgent agent(runner, given);
    EXPECT_EQ(testing::runSync(agent.status()), ServiceAgentStatus::Enabled);
    testing::runSync(agent.registerAgent());

    ASSERT_EQ(runner->calls.size(), 2);
    const auto &status = runner->calls[0];
    EXPECT_EQ(status.executablePath, QStringLiteral("/bin/sh"));
    EXPECT_EQ(status.arguments.join(u' '), QStringLiteral("is-enabled tavolen-runtime@42.socket"));
    EXPECT_EQ(status.options.deadline, std::chrono::milliseconds(1234));
    EXPECT_EQ(status.options.environment->value(QStringLiteral("LC_ALL")), QStringLiteral("C"));
    const auto &registration = runner->calls[1];
    EXPECT_EQ(registration.executablePath, QStringLiteral("/bin/true"));
    EXPECT_EQ(registration.arguments.join(u' '),
              QStringLiteral("/bin/sh enable --now tavolen-runtime@42.socket"));
    EXPECT_EQ(registration.options.deadline, std::chrono::milliseconds(5678));

    // A run that ended without a status (not started, or out of time) carries its reason.
    runner->responder = [](const testing::FakeCommandRunner::Call &call) {
        core::CommandResult result;
        result.executablePath = call.executablePath;
        result.errorMessage = QStringLiteral("The command did not finish within 5.678 seconds.");
        return result;
    };
    EXPECT_EQ(testing::runSync(agent.status()), ServiceAgentStatus::NotFound);
    try {
        testing::runSync(agent.registerAgent());
        FAIL() << "the registration ran out of time";
    } catch (const ServiceAgentRegistrationError &error) {
        EXPECT_EQ(error.description(),
                  QStringLiteral("Could not enable the systemd unit tavolen-runtime@42.socket: The "
                                 "command did not finish within 5.678 seconds."));
    }
}

} // namespace

} // namespace tavolen::platform
