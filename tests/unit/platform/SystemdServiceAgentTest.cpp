/*
 * Tests the systemd agent that reports and enables a socket unit instantiated for user 42. Status
 * comes from the output of `systemctl is-enabled`, mapped to ServiceAgentStatus. Registration runs
 * `enable --now`, through pkexec unless running as root. pkexec statuses 126 and 127 become an
 * authentication error, and other failures a registration error. Most tests run shell scripts
 * written into the temporary folder through the real CommandRunner, each script appending its
 * arguments to a log file. Others use a fake runner to check options and timeouts. The last test
 * wires the agent into registration and bootstrapping to show that automatic refreshes prompt only
 * once.
 */
#include "platform/linux/SystemdServiceAgent.h"

#include "core/CommandRunner.h"
#include "runtime/TavolenRuntimeAvailabilityChecking.h"
#include "servicelink/TavolenRuntimeServiceBootstrapper.h"
#include "servicelink/TavolenRuntimeServiceDevelopmentRuntime.h"
#include "servicelink/TavolenRuntimeServiceRegistration.h"

#include "support/CaseName.h"
#include "support/FakeCommandRunner.h"
#include "support/FakeRegistrationSeams.h"
#include "support/FakeRuntimeServiceTransport.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

namespace tavolen::platform {

namespace {

using servicelink::ServiceAgentStatus;

// systemctl and pkexec stand-ins: each logs its arguments, prints the scripted output and ends
// with the scripted status.
class SystemdServiceAgentTest : public ::testing::Test
{
protected:
    // The script appends "$*" to the log, prints output to stdout and error to stderr, then exits
    // with status. Both texts are pasted inside single quotes, so neither may contain a single
    // quote.
    QString
    script(const QString &name, const QByteArray &output, const QByteArray &error, int status)
    {
        QString path
            = m_folder.write(name,
                             "#!/bin/sh\necho \"$*\" >> \"" + log().toUtf8()
                                 + "\"\nprintf '%s\\n' '" + output + "'\nprintf '%s\\n' '" + error
                                 + "' >&2\nexit " + QByteArray::number(status) + "\n");
        // Adds owner execute to the permissions the file already has, so the runner can start it.
        QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner);
        return path;
    }

    // A real runner, so the written scripts actually run and fill the log.
    static std::shared_ptr<core::CommandRunner> runner()
    {
        return std::make_shared<core::CommandRunner>();
    }

    [[nodiscard]] QString log() const { return m_folder.filePath(QStringLiteral("log")); }
    [[nodiscard]] QByteArray logged() const { return m_folder.read(QStringLiteral("log")); }

    [[nodiscard]] SystemdServiceAgent::Settings settings(const QString &systemctl) const
    {
        SystemdServiceAgent::Settings settings;
        // 42 becomes the unit's instance in every expected command line and description.
        settings.userID = 42;
        settings.systemctlProgram = systemctl;
        // The folder exists, so the agent takes systemd as booted; WithoutSystemd points this at a
        // missing path instead.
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
    // Exactly one run with exactly these arguments, whatever the case.
    EXPECT_EQ(logged(), "is-enabled tavolen-runtime@42.socket\n");
}

// The printed state decides, even when the status is 1. "not-found", or empty output with a
// missing-file error, gives NotFound. "static" and a bus failure give Other.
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
    // systemctl would say "enabled", but a missing booted marker still gives NotFound.
    SystemdServiceAgent::Settings notBooted
        = settings(script(QStringLiteral("systemctl"), "enabled", "", 0));
    notBooted.bootedMarker = m_folder.filePath(QStringLiteral("no-systemd"));
    EXPECT_EQ(testing::runSync(SystemdServiceAgent(runner(), notBooted).status()),
              ServiceAgentStatus::NotFound);

    // A systemctl path that does not exist also gives NotFound. The empty log shows neither agent
    // ran anything.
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
    // Only the pkexec script runs and logs, so its single log line is the systemctl path followed
    // by the enable arguments.
    EXPECT_EQ(logged(), systemctl.toUtf8() + " enable --now tavolen-runtime@42.socket\n");

    QFile::remove(log());
    SystemdServiceAgent::Settings asRoot = settings(systemctl);
    asRoot.runsAsRoot = true;
    // pkexec points at a missing file, so success proves it was not used.
    asRoot.pkexecProgram = m_folder.filePath(QStringLiteral("none"));
    testing::runSync(SystemdServiceAgent(runner(), asRoot).registerAgent());
    EXPECT_EQ(logged(), "enable --now tavolen-runtime@42.socket\n") << "root needs no pkexec";
}

struct RefusalCase
{
    const char *name;
    bool runsAsRoot;
    int exitStatus;
    // Else the service manager's refusal.
    bool declinedAuthentication;

    friend void PrintTo(const RefusalCase &c, std::ostream *out) { *out << c.name; }
};

class RefusedRegistration
    : public SystemdServiceAgentTest
    , public ::testing::WithParamInterface<RefusalCase>
{};

// pkexec's 126 (dismissed) and 127 (not authorized) are the user's answer, not systemd's.
TEST_P(RefusedRegistration, CarriesTheOutput)
{
    // The failing script prints this to stderr and exits with the case's status; each error must
    // carry it in its description.
    const QByteArray error = "Error executing command as another user: Request dismissed";
    const QString failing = script(QStringLiteral("failing"), "", error, GetParam().exitStatus);
    // As root the failing script is systemctl itself; as a user it is pkexec, with a systemctl
    // that would succeed.
    SystemdServiceAgent::Settings given = settings(
        GetParam().runsAsRoot ? failing : script(QStringLiteral("systemctl"), "", "", 0));
    given.runsAsRoot = GetParam().runsAsRoot;
    given.pkexecProgram = failing;
    try {
        testing::runSync(SystemdServiceAgent(runner(), given).registerAgent());
        FAIL() << "the registration was refused";
    } catch (const servicelink::ServiceAgentAuthenticationError &declined) {
        EXPECT_TRUE(GetParam().declinedAuthentication) << declined.description().toStdString();
        EXPECT_EQ(declined.description(),
                  QStringLiteral("Tavolen Runtime Service was not enabled: the administrator "
                                 "authentication was dismissed or refused. (")
                      + QString::fromUtf8(error) + QLatin1Char(')'));
    } catch (const ServiceAgentRegistrationError &refused) {
        EXPECT_FALSE(GetParam().declinedAuthentication) << refused.description().toStdString();
        EXPECT_EQ(refused.description(),
                  QStringLiteral("Could not enable the systemd unit tavolen-runtime@42.socket: ")
                      + QString::fromUtf8(error));
    }
}

// SystemctlAsRoot shows that 126 counts as declined authentication only when pkexec returned it;
// from systemctl run as root it is a registration error.
INSTANTIATE_TEST_SUITE_P(Registration,
                         RefusedRegistration,
                         ::testing::Values(RefusalCase{"Dismissed", false, 126, true},
                                           RefusalCase{"NotAuthorized", false, 127, true},
                                           RefusalCase{"SystemdRefused", false, 1, false},
                                           RefusalCase{"SystemctlAsRoot", true, 126, false}),
                         testing::CaseName());

TEST_F(SystemdServiceAgentTest, WithoutPkexecTheRegistrationFails)
{
    SystemdServiceAgent::Settings asUser = settings(script(QStringLiteral("systemctl"), "", "", 0));
    // A missing pkexec gives a registration error, not an authentication error.
    asUser.pkexecProgram = m_folder.filePath(QStringLiteral("none"));
    EXPECT_THROW(testing::runSync(SystemdServiceAgent(runner(), asUser).registerAgent()),
                 ServiceAgentRegistrationError);
}

TEST_F(SystemdServiceAgentTest, RunsSystemctlInTheCLocaleWithItsTimeLimits)
{
    const auto runner = std::make_shared<testing::FakeCommandRunner>();
    // The fake runner answers by executable path, so pointing systemctl at /bin/sh makes the
    // status call read "enabled".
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
    // Status runs get statusTimeout as their deadline and registration runs get
    // registrationTimeout. LC_ALL=C keeps systemctl's state words and messages untranslated.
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

// Always reports the runtime as ready, so only the service agent and the bootstrapper decide the
// status below.
class ReadyComputer final : public runtime::TavolenRuntimeAvailabilityChecking
{
public:
    [[nodiscard]] core::DevelopmentRuntimeStatus status() const override
    {
        return core::DevelopmentRuntimeStatus::ready(QStringLiteral("0.1.0"));
    }
};

// The projects page asks for the runtime's status at every refresh. With the socket unit not
// enabled and the administrator prompt dismissed, only an action of the user prompts again.
TEST_F(SystemdServiceAgentTest, ADismissedPromptComesBackOnlyForAnActionOfTheUser)
{
    const QString pkexec = QStringLiteral("/usr/bin/pkexec");
    const auto runner = std::make_shared<testing::FakeCommandRunner>();
    // systemctl reports "disabled" with status 1, and every pkexec run ends with 126, a dismissed
    // prompt.
    runner->answer(QStringLiteral("/usr/bin/systemctl"), 1, QStringLiteral("disabled"));
    runner->answer(pkexec, 126, QStringLiteral("Request dismissed"));
    SystemdServiceAgent::Settings given = settings(QStringLiteral("/usr/bin/systemctl"));
    given.pkexecProgram = pkexec;
    auto registration = std::make_shared<servicelink::TavolenRuntimeServiceRegistration>(
        servicelink::TavolenRuntimeServiceRegistration::Collaborators{
            std::make_shared<SystemdServiceAgent>(runner, given),
            std::make_shared<testing::FakeBuildOrigin>(false),
            std::make_shared<testing::FakeRegistering>(),
            m_folder.path(),
            m_folder.path()});
    // No service answers.
    auto transport = std::make_shared<testing::FakeRuntimeServiceTransport>();
    servicelink::TavolenRuntimeServiceDevelopmentRuntime runtime(
        core::DevelopmentRuntimeID::tavolenRuntime(),
        std::make_shared<ReadyComputer>(),
        std::make_shared<servicelink::TavolenRuntimeServiceBootstrapper>(
            registration, transport, 20, std::chrono::milliseconds(1)),
        transport);
    // Counts pkexec runs, each of which stands for one administrator prompt shown.
    const auto prompts = [&runner, &pkexec] {
        return std::count_if(runner->calls.cbegin(),
                             runner->calls.cend(),
                             [&pkexec](const testing::FakeCommandRunner::Call &call) {
                                 return call.executablePath == pkexec;
                             });
    };
    // Every refresh is expected to report not running, with the dismissed-authentication
    // description.
    const core::DevelopmentRuntimeStatus declined = core::DevelopmentRuntimeStatus::notRunning(
        servicelink::ServiceAgentAuthenticationError(QStringLiteral("Request dismissed"))
            .description());

    // Four automatic refreshes prompt once: the first tries to register and is dismissed, and
    // later automatic ones keep the decline without prompting.
    for (int refresh = 0; refresh < 4; ++refresh) {
        EXPECT_EQ(testing::runSync(runtime.status(runtime::StatusInquiry::Automatic),
                                   std::chrono::seconds(60)),
                  declined);
    }
    EXPECT_EQ(prompts(), 1);

    // A user action prompts again, raising the count to 2. The automatic refresh after it leaves
    // the count at 2.
    EXPECT_EQ(testing::runSync(runtime.status(runtime::StatusInquiry::UserAction),
                               std::chrono::seconds(60)),
              declined);
    EXPECT_EQ(prompts(), 2);
    EXPECT_EQ(testing::runSync(runtime.status(runtime::StatusInquiry::Automatic),
                               std::chrono::seconds(60)),
              declined);
    EXPECT_EQ(prompts(), 2);
}

} // namespace

} // namespace tavolen::platform
