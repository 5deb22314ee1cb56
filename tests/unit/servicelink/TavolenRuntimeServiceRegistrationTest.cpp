/*
 * Checks how the runtime service is registered. The platform registration reads the agent's status
 * once. It then registers, does nothing, hands over to the development registration or throws a
 * `RegistrationError` case; which one depends on the status and on the flag given to
 * `FakeBuildOrigin`. It also rejects an application runtime directory that differs from the
 * service's, except on the development road. The development registration asks job control to
 * `print` the job and compares a stored fingerprint of the executable. It then boots the job out
 * and bootstraps it as needed, writing the job file before the start and the fingerprint only
 * after it. The shared fakes count and record every call, so each test can assert exactly which
 * steps ran and in what order.
 */
#include "servicelink/TavolenRuntimeServiceRegistration.h"

#include "core/Files.h"
#include "protocol/RuntimeServiceAddress.h"
#include "servicelink/RuntimeServiceDevelopmentJob.h"
#include "servicelink/TavolenRuntimeServiceDevelopmentRegistration.h"

#include "support/CaseName.h"
#include "support/FakeRegistrationSeams.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>

namespace tavolen::servicelink {

namespace {

using testing::FakeBuildOrigin;
using testing::FakeFileAttributes;
using testing::FakeJobControl;
using testing::FakeRegistering;
using testing::FakeServiceAgent;
using DevelopmentError = TavolenRuntimeServiceDevelopmentRegistration::Error;
using RegistrationError = TavolenRuntimeServiceRegistration::Error;

// The service's own runtime directory. Most tests pass it as the application's directory as well,
// so the directory check passes and only the status decides.
const QString sharedRuntimeDirectory = QStringLiteral("/home/ada/.local/share/Tavolen/Runtime");

// What the platform registration did.
enum class Outcome { Nothing, Registered, DevelopmentRun, Failed };

// One row of the status table. `locallySigned` is passed to `FakeBuildOrigin`, and `error` is
// `nullopt` when no `RegistrationError` may be thrown.
struct StatusCase
{
    const char *name;
    ServiceAgentStatus status;
    bool locallySigned;
    Outcome outcome;
    std::optional<RegistrationError::Case> error;

    // Makes GoogleTest print only the case name, rather than the raw bytes of the struct, when a
    // case fails.
    friend void PrintTo(const StatusCase &c, std::ostream *out) { *out << c.name; }
};

class RegistrationByStatus : public ::testing::TestWithParam<StatusCase>
{};

TEST_P(RegistrationByStatus, ReadsTheStatusOnceAndActsOnIt)
{
    const StatusCase &c = GetParam();
    auto agent = std::make_shared<FakeServiceAgent>();
    agent->agentStatus = c.status;
    auto development = std::make_shared<FakeRegistering>();
    // Both directory arguments are equal here, so the outcome depends only on the status and the
    // build origin.
    TavolenRuntimeServiceRegistration registration(
        {agent,
         std::make_shared<FakeBuildOrigin>(c.locallySigned),
         development,
         sharedRuntimeDirectory,
         sharedRuntimeDirectory});

    // Only `RegistrationError` is caught. Any other exception escapes and fails the test instead
    // of being compared.
    std::optional<RegistrationError::Case> raised;
    try {
        testing::runSync(registration.registerIfNeeded());
    } catch (const RegistrationError &error) {
        raised = error.errorCase();
    }
    EXPECT_EQ(raised, c.error);
    // The status is read exactly once, even in the cases that end in an error.
    EXPECT_EQ(agent->statusReads, 1);
    EXPECT_EQ(agent->registrations, c.outcome == Outcome::Registered ? 1 : 0);
    EXPECT_EQ(development->runs, c.outcome == Outcome::DevelopmentRun ? 1 : 0);
}

// A `NotFound` status splits on the origin flag: with `true` the development road runs, with
// `false` the `NotFound` case is thrown. `Enabled` touches neither counter.
INSTANTIATE_TEST_SUITE_P(Statuses,
                         RegistrationByStatus,
                         ::testing::Values(StatusCase{"NotRegisteredIsRegistered",
                                                      ServiceAgentStatus::NotRegistered,
                                                      false,
                                                      Outcome::Registered,
                                                      std::nullopt},
                                           StatusCase{"EnabledDoesNothing",
                                                      ServiceAgentStatus::Enabled,
                                                      true,
                                                      Outcome::Nothing,
                                                      std::nullopt},
                                           StatusCase{"RequiresApproval",
                                                      ServiceAgentStatus::RequiresApproval,
                                                      true,
                                                      Outcome::Failed,
                                                      RegistrationError::Case::RequiresApproval},
                                           StatusCase{"NotFoundInDevelopmentRunsTheDevelopmentRoad",
                                                      ServiceAgentStatus::NotFound,
                                                      true,
                                                      Outcome::DevelopmentRun,
                                                      std::nullopt},
                                           StatusCase{"NotFoundWhenInstalled",
                                                      ServiceAgentStatus::NotFound,
                                                      false,
                                                      Outcome::Failed,
                                                      RegistrationError::Case::NotFound},
                                           StatusCase{"OtherStatus",
                                                      ServiceAgentStatus::Other,
                                                      true,
                                                      Outcome::Failed,
                                                      RegistrationError::Case::UnknownStatus}),
                         testing::CaseName());

// The registration does not wrap failures: the agent's `core::Error` and the development road's
// `DevelopmentError` both reach the caller as they were thrown.
TEST(Registration, ErrorsOfTheServiceManagerAndTheDevelopmentRoadPassUnchanged)
{
    auto agent = std::make_shared<FakeServiceAgent>();
    agent->agentStatus = ServiceAgentStatus::NotRegistered;
    agent->registrationError = std::make_exception_ptr(core::Error(QStringLiteral("refused")));
    auto development = std::make_shared<FakeRegistering>();
    // This error is set up front but only matters in the second half, once the status is
    // `NotFound`.
    development->error
        = std::make_exception_ptr(DevelopmentError::bootstrapFailed(QStringLiteral("no")));
    TavolenRuntimeServiceRegistration registration({agent,
                                                    std::make_shared<FakeBuildOrigin>(true),
                                                    development,
                                                    sharedRuntimeDirectory,
                                                    sharedRuntimeDirectory});

    // With `NotRegistered` the agent's registration is attempted, and its preset "refused" error
    // must come out.
    try {
        testing::runSync(registration.registerIfNeeded());
        FAIL() << "registering should fail";
    } catch (const core::Error &error) {
        EXPECT_EQ(error.description(), QStringLiteral("refused"));
    }

    // The same registration object is reused. Switching the status to `NotFound` with a `true`
    // origin sends the call down the development road.
    agent->agentStatus = ServiceAgentStatus::NotFound;
    try {
        testing::runSync(registration.registerIfNeeded());
        FAIL() << "the development road should fail";
    } catch (const DevelopmentError &error) {
        // Compares the whole error value, not only its message.
        EXPECT_EQ(error, DevelopmentError::bootstrapFailed(QStringLiteral("no")));
    }
}

// One row of the runtime-directory table. The service's directory is always
// `sharedRuntimeDirectory`, and only the application's directory varies.
struct RuntimeDirectoryCase
{
    const char *name;
    ServiceAgentStatus status;
    QString applicationDirectory;
    // Registered, or the development road run, when the application's directory is accepted.
    bool accepted;

    friend void PrintTo(const RuntimeDirectoryCase &c, std::ostream *out) { *out << c.name; }
};

class RegistrationRuntimeDirectory : public ::testing::TestWithParam<RuntimeDirectoryCase>
{};

TEST_P(RegistrationRuntimeDirectory, TheServiceManagersRoadNeedsTheServicesRuntimeDirectory)
{
    const RuntimeDirectoryCase &c = GetParam();
    auto agent = std::make_shared<FakeServiceAgent>();
    agent->agentStatus = c.status;
    auto development = std::make_shared<FakeRegistering>();
    // The origin is `true`, so a `NotFound` status takes the development road instead of failing.
    TavolenRuntimeServiceRegistration registration({agent,
                                                    std::make_shared<FakeBuildOrigin>(true),
                                                    development,
                                                    c.applicationDirectory,
                                                    sharedRuntimeDirectory});

    std::optional<RegistrationError> raised;
    try {
        testing::runSync(registration.registerIfNeeded());
    } catch (const RegistrationError &error) {
        raised = error;
    }
    // An error is raised exactly when the directory is rejected.
    EXPECT_EQ(raised.has_value(), !c.accepted);
    if (raised) {
        EXPECT_EQ(raised->errorCase(), RegistrationError::Case::RuntimeDirectoryMismatch);
        // The message names the service's directory first and the application's second. It tells
        // the user which environment variables cause the difference.
        EXPECT_EQ(raised->description(),
                  QStringLiteral("Tavolen Runtime Service keeps your runtime directory in "
                                 "/home/ada/.local/share/Tavolen/Runtime, but Tavolen uses "
                                 "/data/ada/Tavolen/Runtime. The system service cannot see the "
                                 "XDG_DATA_HOME or HOME of your session: start Tavolen without "
                                 "them pointing elsewhere."));
        // The mismatch is caught before registering, so nothing is registered for a service that
        // could not use the application's directory.
        EXPECT_EQ(agent->registrations, 0) << "nothing is registered for a service it cannot use";
    }
    // An accepted `Enabled` or `NotRegistered` row must not touch the development road; only an
    // accepted `NotFound` row runs it once.
    EXPECT_EQ(development->runs, c.accepted && c.status == ServiceAgentStatus::NotFound ? 1 : 0);
}

// The paths are normalised before comparing. For example, `/home/.../share/./Tavolen/Runtime/`
// with its `./` segment and trailing slash counts as equal to the service's directory. The
// `NotFound` row is accepted with a different folder.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    RegistrationRuntimeDirectory,
    ::testing::Values(RuntimeDirectoryCase{"EnabledWithXdgDataHomeElsewhere",
                                           ServiceAgentStatus::Enabled,
                                           QStringLiteral("/data/ada/Tavolen/Runtime"),
                                           false},
                      RuntimeDirectoryCase{"NotRegisteredWithXdgDataHomeElsewhere",
                                           ServiceAgentStatus::NotRegistered,
                                           QStringLiteral("/data/ada/Tavolen/Runtime"),
                                           false},
                      RuntimeDirectoryCase{
                          "TheSameFolderWrittenAnotherWay",
                          ServiceAgentStatus::Enabled,
                          QStringLiteral("/home/ada/.local/share/./Tavolen/Runtime/"),
                          true},
                      // The development road tells the service the application's own directory.
                      RuntimeDirectoryCase{"DevelopmentRoadAcceptsAnyFolder",
                                           ServiceAgentStatus::NotFound,
                                           QStringLiteral("/data/ada/Tavolen/Runtime"),
                                           true}),
    testing::CaseName());

// `bootstrapFailed` prefixes the given detail, and `helperMissing` ends with the path followed by
// a full stop.
TEST(Registration, MessagesOfTheCases)
{
    EXPECT_EQ(RegistrationError(RegistrationError::Case::UnknownStatus).description(),
              QStringLiteral("Tavolen Runtime Service has an unknown registration status."));
    EXPECT_EQ(DevelopmentError::helperMissing(QStringLiteral("/opt/t/x")).description(),
              QStringLiteral("Tavolen Runtime Service executable is missing at /opt/t/x."));
    EXPECT_EQ(DevelopmentError::bootstrapFailed(QStringLiteral("busy")).description(),
              QStringLiteral("Could not start Tavolen Runtime Service: busy"));
}

// One fingerprint row: the executable path, the attributes as an optional size and an optional
// modification time, and the exact bytes expected.
struct FingerprintCase
{
    const char *name;
    QString path;
    FileAttributes attributes;
    QByteArray expected;

    friend void PrintTo(const FingerprintCase &c, std::ostream *out) { *out << c.name; }
};

class Fingerprint : public ::testing::TestWithParam<FingerprintCase>
{};

// `helperFingerprint` joins the cleaned path, the size and the time with colons.
TEST_P(Fingerprint, IsPathSizeAndTime)
{
    EXPECT_EQ(helperFingerprint(GetParam().path, GetParam().attributes), GetParam().expected);
}

// A whole-second time still gets ".0": `{4096, 1700000000.0}` gives
// `/opt/t/service:4096:1700000000.0`. A missing size or time is written as 0, and `..` and `.`
// segments are resolved out of the path.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    Fingerprint,
    ::testing::Values(FingerprintCase{"WholeSecondsGetAFraction",
                                      QStringLiteral("/opt/t/service"),
                                      {4096, 1700000000.0},
                                      "/opt/t/service:4096:1700000000.0"},
                      FingerprintCase{"ShortestFraction",
                                      QStringLiteral("/opt/t/service"),
                                      {7, 1700000000.25},
                                      "/opt/t/service:7:1700000000.25"},
                      FingerprintCase{"NanosecondsSurviveAsFarAsADoubleHoldsThem",
                                      QStringLiteral("/opt/t/service"),
                                      {7, 1765700000.123456},
                                      "/opt/t/service:7:1765700000.123456"},
                      FingerprintCase{"NoDateIsZero",
                                      QStringLiteral("/opt/t/service"),
                                      {7, std::nullopt},
                                      "/opt/t/service:7:0.0"},
                      FingerprintCase{"NoSizeIsZero",
                                      QStringLiteral("/opt/t/service"),
                                      {std::nullopt, 1.5},
                                      "/opt/t/service:0:1.5"},
                      FingerprintCase{"DotSegmentsAreResolved",
                                      QStringLiteral("/opt/t/bin/../lib/./service"),
                                      {1, 2.0},
                                      "/opt/t/lib/service:1:2.0"}),
    testing::CaseName());

// Appears in every job-control target, as `user/4242/<label>` for print and bootout and as
// `user/4242` for bootstrap.
constexpr uint userID = 4242;

// A development registration over fakes, with a real executable file and data folder.
class DevelopmentRoad : public ::testing::Test
{
protected:
    // Creates a real executable file and gives the attributes fake size 3 and time 1700000000.5
    // for it. The expected fingerprint is therefore `<path>:3:1700000000.5`, which
    // `currentFingerprint` repeats.
    DevelopmentRoad()
    {
        m_executable = m_folder.write(QStringLiteral("build/bin/tavolen-runtime-service"), "ELF");
        // The owner-execute bit matters: a file without it is reported as missing, as the
        // missing-executable test below shows.
        QFile::setPermissions(m_executable, QFile::permissions(m_executable) | QFile::ExeOwner);
        m_attributes->attributes.insert(m_executable, FileAttributes{3, 1700000000.5});
    }

    // Builds a fresh registration on each call from the current members. A change to
    // `m_runtimeDirectory` therefore takes effect on the next call, while the fakes stay shared
    // and keep their recorded calls.
    [[nodiscard]] TavolenRuntimeServiceDevelopmentRegistration registration() const
    {
        return TavolenRuntimeServiceDevelopmentRegistration({m_executable,
                                                             supportFolder(),
                                                             userID,
                                                             m_attributes,
                                                             m_jobControl,
                                                             m_runtimeDirectory});
    }

    void registerIfNeeded() const { testing::runSync(registration().registerIfNeeded()); }

    // The fixture never creates this folder, so tests can check whether the registration made it.
    [[nodiscard]] QString supportFolder() const
    {
        return m_folder.filePath(QStringLiteral("data"));
    }
    // Every file the development road writes lives under `<support
    // folder>/Tavolen/RuntimeService/`.
    [[nodiscard]] QString developmentFile(const char *name) const
    {
        return supportFolder() + QStringLiteral("/Tavolen/RuntimeService/") + QLatin1String(name);
    }
    [[nodiscard]] QString fingerprintFile() const { return developmentFile("helper-fingerprint"); }
    [[nodiscard]] QString jobFile() const { return developmentFile(runtimeServiceJobFileName); }
    [[nodiscard]] QByteArray currentFingerprint() const
    {
        // Must match the attributes stored in the constructor; otherwise every case would look
        // like a rebuilt executable.
        return m_executable.toUtf8() + ":3:1700000000.5";
    }
    [[nodiscard]] QString target() const
    {
        // The label form of the target, used by `print` and `bootout`.
        return QStringLiteral("user/4242/") + QLatin1String(protocol::runtimeServiceLabel);
    }

    testing::TemporaryFolder m_folder;
    QString m_executable;
    // Shared with every registration the fixture builds. Tests clear it to make the attributes
    // unreadable.
    std::shared_ptr<FakeFileAttributes> m_attributes = std::make_shared<FakeFileAttributes>();
    // Records each call as text and returns the scripted results for `print`, `bootout` and
    // `bootstrap`.
    std::shared_ptr<FakeJobControl> m_jobControl = std::make_shared<FakeJobControl>();
    // The application's runtime directory, which is written into the job's arguments.
    QString m_runtimeDirectory = QStringLiteral("/data/ada/Tavolen/Runtime");
};

// `printStatus` is the exit status returned by the job-control `print` call. The rows treat 0 as
// running and 113 or -1 as not running. `bootout` and `bootstrap` state which of those calls must
// follow `print`.
struct RoadCase
{
    const char *name;
    qint32 printStatus;
    // What the fingerprint file holds before: nothing, the current fingerprint or an old one.
    enum class Stored { Nothing, Current, Old } stored;
    bool bootout;
    bool bootstrap;

    friend void PrintTo(const RoadCase &c, std::ostream *out) { *out << c.name; }
};

class DevelopmentRoadCases
    : public DevelopmentRoad
    , public ::testing::WithParamInterface<RoadCase>
{};

TEST_P(DevelopmentRoadCases, StartsTheServiceOnlyWhenItsExecutableChanged)
{
    const RoadCase &c = GetParam();
    // Only the status matters to the registration; the printed text is ignored in these cases.
    m_jobControl->printResult = {c.printStatus, QStringLiteral("printed")};
    std::optional<QByteArray> storedBefore;
    // An `Old` row stores the bytes "old", which can never equal a real fingerprint.
    if (c.stored != RoadCase::Stored::Nothing) {
        storedBefore
            = c.stored == RoadCase::Stored::Current ? currentFingerprint() : QByteArray("old");
        core::writeFileAtomically(fingerprintFile(), *storedBefore);
    }
    std::optional<QByteArray> fingerprintAtBootstrap;
    // Captures what the fingerprint file held at the moment of the bootstrap, to show it was not
    // yet overwritten.
    m_jobControl->onBootstrap = [&](const QString &, const QString &) {
        if (QFileInfo::exists(fingerprintFile())) {
            fingerprintAtBootstrap = core::readFile(fingerprintFile());
        }
    };

    registerIfNeeded();

    // `print` is always the first call, whatever the case.
    QStringList expected{QStringLiteral("print ") + target()};
    if (c.bootout) {
        expected.append(QStringLiteral("bootout ") + target());
    }
    if (c.bootstrap) {
        expected.append(QStringLiteral("bootstrap user/4242 ") + jobFile());
    }
    EXPECT_EQ(m_jobControl->calls, expected);
    // The job file is written only on the way to a bootstrap, never when the job is left alone.
    EXPECT_EQ(QFileInfo::exists(jobFile()), c.bootstrap) << "the job file is written to start";
    if (c.bootstrap) {
        // The job carries the service label and runs the executable with `--runtime-directory` and
        // the application's directory.
        EXPECT_EQ(RuntimeServiceDevelopmentJob::decode(core::readFile(jobFile())),
                  (RuntimeServiceDevelopmentJob{QLatin1String(protocol::runtimeServiceLabel),
                                                {m_executable,
                                                 QStringLiteral("--runtime-directory"),
                                                 QStringLiteral("/data/ada/Tavolen/Runtime")}}))
            << "the service is told the application's runtime directory";
        EXPECT_EQ(fingerprintAtBootstrap, storedBefore)
            << "the fingerprint is written only after a successful start";
    }
    // In every case the file ends up holding the current fingerprint, including when nothing was
    // started.
    EXPECT_EQ(core::readFile(fingerprintFile()), currentFingerprint());
}

// A job that is not running is bootstrapped without a bootout, whatever the stored fingerprint. A
// running job is left alone only when the stored fingerprint equals the current one; otherwise it
// is booted out and bootstrapped again.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    DevelopmentRoadCases,
    ::testing::Values(
        RoadCase{"NotRunningIsStarted", 113, RoadCase::Stored::Nothing, false, true},
        RoadCase{"NotRunningWithTheSameFingerprintIsStarted",
                 113,
                 RoadCase::Stored::Current,
                 false,
                 true},
        RoadCase{"LauncherMissingCountsAsNotRunning", -1, RoadCase::Stored::Old, false, true},
        RoadCase{"RunningTheSameExecutableIsLeftAlone", 0, RoadCase::Stored::Current, false, false},
        RoadCase{"RunningARebuiltExecutableIsRestarted", 0, RoadCase::Stored::Old, true, true},
        RoadCase{
            "RunningWithoutAFingerprintIsRestarted", 0, RoadCase::Stored::Nothing, true, true}),
    testing::CaseName());

// The first call starts the job, and the second, with the job running, only prints. Changing only
// the runtime directory then forces a bootout and a bootstrap, although the executable's
// fingerprint is the same.
TEST_F(DevelopmentRoad, ARunningServiceToldAnotherRuntimeDirectoryIsRestarted)
{
    m_jobControl->printResult = {113, {}};
    registerIfNeeded();
    m_jobControl->printResult = {0, {}};
    m_jobControl->calls.clear();
    registerIfNeeded();
    EXPECT_EQ(m_jobControl->calls, QStringList{QStringLiteral("print ") + target()})
        << "the same job is left alone";

    m_runtimeDirectory = QStringLiteral("/data/ada/elsewhere/Tavolen/Runtime");
    m_jobControl->calls.clear();
    registerIfNeeded();
    EXPECT_EQ(m_jobControl->calls,
              (QStringList{QStringLiteral("print ") + target(),
                           QStringLiteral("bootout ") + target(),
                           QStringLiteral("bootstrap user/4242 ") + jobFile()}));
    // The new job file carries the new directory among its program arguments.
    EXPECT_TRUE(RuntimeServiceDevelopmentJob::decode(core::readFile(jobFile()))
                    .programArguments.contains(m_runtimeDirectory));
}

// A bootstrap that fails with status 5 leaves the stored "old" fingerprint in place. The next call
// therefore sees a rebuilt executable and repeats print, bootout and bootstrap: 3 calls.
TEST_F(DevelopmentRoad, AFailedStartKeepsTheOldFingerprintSoTheNextRegistrationTriesAgain)
{
    core::writeFileAtomically(fingerprintFile(), "old");
    m_jobControl->printResult = {0, {}};
    // The tool's output text is appended after the "Could not start" prefix in the error message.
    m_jobControl->bootstrapResult = {5, QStringLiteral("Bootstrap failed: 5: Input/output error")};
    try {
        registerIfNeeded();
        FAIL() << "the start should fail";
    } catch (const DevelopmentError &error) {
        EXPECT_EQ(error.description(),
                  QStringLiteral("Could not start Tavolen Runtime Service: Bootstrap failed: 5: "
                                 "Input/output error"));
    }
    EXPECT_EQ(core::readFile(fingerprintFile()), QByteArray("old"));

    m_jobControl->calls.clear();
    m_jobControl->bootstrapResult = {0, {}};
    registerIfNeeded();
    EXPECT_EQ(m_jobControl->calls.size(), 3)
        << m_jobControl->calls.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(core::readFile(fingerprintFile()), currentFingerprint());
}

// The calls stop after `print` and the failed `bootout`, which is 2 calls. Neither the job file
// nor the fingerprint exists afterwards.
TEST_F(DevelopmentRoad, AFailedBootoutStopsBeforeAnythingIsWritten)
{
    m_jobControl->printResult = {0, {}};
    m_jobControl->bootoutResult
        = {1, QStringLiteral("Could not end process 12: Operation not permitted")};
    EXPECT_THROW(registerIfNeeded(), DevelopmentError);
    EXPECT_EQ(m_jobControl->calls.size(), 2);
    EXPECT_FALSE(QFileInfo::exists(jobFile()));
    EXPECT_FALSE(QFileInfo::exists(fingerprintFile()));
}

// Covers an absent file and a file written without the execute bit. Both are reported with
// `helperMissing` for the executable's path, before any folder is created or any job-control call
// is made.
TEST_F(DevelopmentRoad, AMissingExecutableIsNamedBeforeAnyFolderIsMade)
{
    for (const bool present : {false, true}) {
        // Absent, or a file that cannot be run.
        QFile::remove(m_executable);
        if (present) {
            m_folder.write(QStringLiteral("build/bin/tavolen-runtime-service"), "text");
        }
        try {
            registerIfNeeded();
            FAIL() << "the executable is missing";
        } catch (const DevelopmentError &error) {
            EXPECT_EQ(error, DevelopmentError::helperMissing(m_executable));
            EXPECT_TRUE(error.description().endsWith(QStringLiteral("tavolen-runtime-service.")));
        }
        EXPECT_FALSE(QFileInfo::exists(supportFolder()));
        EXPECT_TRUE(m_jobControl->calls.isEmpty());
    }
}

// With no attributes stored for the executable, a `core::FileError` is thrown before `print` is
// called.
TEST_F(DevelopmentRoad, UnreadableAttributesFailBeforeTheJobIsAsked)
{
    m_attributes->attributes.clear();
    EXPECT_THROW(registerIfNeeded(), core::FileError);
    EXPECT_TRUE(m_jobControl->calls.isEmpty());
}

// A plain file where the `Tavolen` folder should go makes folder creation fail with
// `core::FileError`. This happens before any job-control call, so the folders are made first.
TEST_F(DevelopmentRoad, AFolderThatCannotBeMadeFailsWithTheFileError)
{
    m_folder.write(QStringLiteral("data/Tavolen"), "a file where the folder goes");
    EXPECT_THROW(registerIfNeeded(), core::FileError);
    EXPECT_TRUE(m_jobControl->calls.isEmpty());
}

} // namespace

} // namespace tavolen::servicelink
