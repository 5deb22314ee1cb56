/*
 * Tests CaddyProjectCertificateTrustManager, which waits for the runtime's root certificate file,
 * reads it as PEM and has each NSS certificate database under a home folder trust it through
 * certutil. The fixture gives the manager a temporary home and runtime folder, a FakeCommandRunner
 * that records every command and answers through a responder, and a FakeClock reached through
 * Settings, so polling needs no real waiting. Each manager() call builds a new manager over the
 * same runner and clock, so recorded calls and elapsed time carry across managers. Commands are
 * compared as rendered lines in which the home path, the nickname and the temporary copy's path
 * become placeholders.
 */
#include "platform/linux/CaddyProjectCertificateTrustManager.h"

#include "support/CaseName.h"
#include "support/FakeCommandRunner.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sys/stat.h>

namespace tavolen::platform {

namespace {

using app::ProjectCertificateTrustError;
using namespace std::chrono_literals;
using Clock = CaddyProjectCertificateTrustManager::Clock;

// Stands in for DER bytes: certificates begin with a SEQUENCE.
const QByteArray certificateDer = QByteArrayLiteral("\x30\x03\x02\x01\x07 not a real certificate");

// Builds PEM with a CRLF after the header and the base64 on one line, so every case using it also
// exercises a CRLF header line.
QByteArray pem(const QByteArray &der)
{
    return "-----BEGIN CERTIFICATE-----\r\n" + der.toBase64() + "\r\n-----END CERTIFICATE-----\n";
}

// A clock that only moves when the manager sleeps on it.
struct FakeClock
{
    // Time moves only when advance jumps it; it starts one hour past the clock's epoch.
    Clock::time_point now{std::chrono::hours(1)};
    // Counts the sleeps the manager asked for, which the polling checks compare against.
    int sleeps = 0;
    // Runs after each jump, so a case can change the home folder at a chosen simulated time.
    std::function<void()> onSleep;
};

// Jumps the clock straight to the requested time and finishes without suspending, so a 15 s wait
// costs no real time. The shared_ptr is taken by value, so the coroutine frame keeps the clock
// alive for as long as the task exists.
QCoro::Task<void> advance(std::shared_ptr<FakeClock> clock, Clock::time_point until)
{
    ++clock->sleeps;
    clock->now = until;
    if (clock->onSleep) {
        clock->onSleep();
    }
    co_return;
}

class CertificateTrustTest : public ::testing::Test
{
protected:
    CertificateTrustTest()
    {
        // The shared database exists unless a test removes it.
        m_home.write(QStringLiteral(".pki/nssdb/cert9.db"), {});
    }

    // Asks a freshly built manager where it expects the certificate, so the cases write it exactly
    // where the code reads it.
    [[nodiscard]] QString certificatePath() const { return manager().rootCertificatePath(); }
    // Creates the parent folder first. A failed open makes ASSERT_TRUE return from this helper
    // only; the calling case keeps running with a recorded failure.
    void writeCertificate(const QByteArray &bytes) const
    {
        QDir().mkpath(QFileInfo(certificatePath()).absolutePath());
        QFile file(certificatePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // Both lambdas copy the shared_ptr, so every manager built from these settings reads and moves
    // the fixture's one clock. The stop token given to sleepUntil is ignored, so cancellation is
    // only exercised with the real sleep.
    [[nodiscard]] CaddyProjectCertificateTrustManager::Settings settings() const
    {
        CaddyProjectCertificateTrustManager::Settings settings;
        settings.homeDirectory = m_home.path();
        settings.certutilProgram = QStringLiteral("/usr/bin/certutil");
        auto clock = m_clock;
        settings.now = [clock] { return clock->now; };
        settings.sleepUntil = [clock](Clock::time_point until, const std::stop_token &) {
            return advance(clock, until);
        };
        return settings;
    }

    // A new manager on each call, sharing the runner, runtime folder and clock; calls made through
    // earlier managers stay in m_runner->calls.
    [[nodiscard]] CaddyProjectCertificateTrustManager manager() const
    {
        return {m_runner, core::TavolenRuntimePaths{m_runtime.path()}, settings()};
    }

    // The nickname expected on certutil's command line: a fixed prefix plus the first 16 hex
    // characters of the SHA-256 of the certificate's DER bytes, so it changes only when the
    // certificate does.
    [[nodiscard]] QString nickname() const
    {
        return QStringLiteral("Tavolen Root CA ")
               + QString::fromLatin1(
                   QCryptographicHash::hash(certificateDer, QCryptographicHash::Sha256)
                       .toHex()
                       .left(16));
    }

    // Each call as one line, with the test's folders and the certificate's copy named.
    [[nodiscard]] QStringList renderedCalls() const
    {
        QStringList lines;
        for (const auto &call : m_runner->calls) {
            // Only the program's file name is kept, so /usr/bin/certutil prints as certutil.
            QStringList words{QFileInfo(call.executablePath).fileName()};
            for (qsizetype index = 0; index < call.arguments.size(); ++index) {
                // The argument after -i is the path of a temporary copy that differs per run, so
                // it prints as {copy}.
                const bool copy = index > 0 && call.arguments.at(index - 1) == QStringLiteral("-i");
                words.append(copy ? QStringLiteral("{copy}") : call.arguments.at(index));
            }
            lines.append(words.join(QLatin1Char(' '))
                             .replace(m_home.path(), QStringLiteral("{home}"))
                             .replace(nickname(), QStringLiteral("{nickname}")));
        }
        return lines;
    }

    testing::TemporaryFolder m_home;
    testing::TemporaryFolder m_runtime;
    std::shared_ptr<testing::FakeCommandRunner> m_runner
        = std::make_shared<testing::FakeCommandRunner>();
    std::shared_ptr<FakeClock> m_clock = std::make_shared<FakeClock>();
};

// The certificate appears only once 3 s of simulated time have passed. The expected 15 sleeps fit
// a 200 ms poll step, the 15th being the first to reach 3 s. Afterwards only the verify call on
// the one database the fixture made is expected, so no add follows it.
TEST_F(CertificateTrustTest, WaitsInPollsUntilTheProxyWritesTheCertificate)
{
    const Clock::time_point start = m_clock->now;
    m_clock->onSleep = [this, start] {
        if (m_clock->now - start >= 3s && !QFileInfo::exists(certificatePath())) {
            writeCertificate(pem(certificateDer));
        }
    };
    testing::runSync(manager().trustTavolenRuntimeCertificate({}));
    EXPECT_EQ(m_clock->sleeps, 15);
    EXPECT_EQ(
        renderedCalls(),
        QStringList{QStringLiteral("certutil -V -u L -n {nickname} -d sql:{home}/.pki/nssdb")});
}

TEST_F(CertificateTrustTest, GivesUpAfterFifteenSecondsWithoutRunningAnything)
{
    const Clock::time_point start = m_clock->now;
    try {
        testing::runSync(manager().trustTavolenRuntimeCertificate({}));
        FAIL() << "trusted a certificate that does not exist";
    } catch (const ProjectCertificateTrustError &error) {
        EXPECT_EQ(error.kind(), ProjectCertificateTrustError::Case::CertificateUnavailable);
    }
    EXPECT_GE(m_clock->now - start, 15s);
    EXPECT_LE(m_clock->now - start, 15s + 200ms);
    EXPECT_EQ(m_clock->sleeps, 76);
    EXPECT_TRUE(m_runner->calls.isEmpty());
}

TEST_F(CertificateTrustTest, CancellingTheWaitPassesTheCancellationErrorOn)
{
    // The real clock and sleep, with a wait long enough that only the cancellation ends it.
    CaddyProjectCertificateTrustManager::Settings real;
    real.homeDirectory = m_home.path();
    real.pollInterval = 10ms;
    CaddyProjectCertificateTrustManager waiting(
        m_runner, core::TavolenRuntimePaths{m_runtime.path()}, real);
    // The stop is requested from a Qt timer 50 ms in, while polls come every 10 ms. The stop must
    // surface as CancellationError rather than a trust error, and before any command runs.
    std::stop_source stop;
    QTimer::singleShot(50ms, [&stop] { stop.request_stop(); });
    EXPECT_THROW(testing::runSync(waiting.trustTavolenRuntimeCertificate(stop.get_token())),
                 runtime::CancellationError);
    EXPECT_TRUE(m_runner->calls.isEmpty());
}

// One case for the certutil calls: whether ~/.pki/nssdb exists, the status the verify returns and
// the status of the add into each database. An empty status stands for a process that did not
// start.
struct CallsCase
{
    const char *name;
    bool sharedDatabaseExists;
    std::optional<qint32> verifyStatus;
    // The add's status and output, per database: the shared one, then the profile.
    std::optional<qint32> sharedAddStatus;
    std::optional<qint32> profileAddStatus;
    QStringList expectedCalls;
    // The description of the error thrown, if one is.
    std::optional<QString> expectedError;
};

class CertificateTrustCalls
    : public CertificateTrustTest
    , public ::testing::WithParamInterface<CallsCase>
{};

TEST_P(CertificateTrustCalls, VerifyFirstAndAddOnlyWhereNotTrusted)
{
    const CallsCase &c = GetParam();
    if (!c.sharedDatabaseExists) {
        QDir(m_home.filePath(QStringLiteral(".pki"))).removeRecursively();
    }
    // The profile folder name has to match the one in profileVerify and profileAdd below.
    m_home.write(QStringLiteral(".mozilla/firefox/abc.default-release/cert9.db"), {});
    // The certificate is in place before the manager starts, so no polling is involved.
    writeCertificate(pem(certificateDer));

    QList<std::pair<QString, QByteArray>> copies;
    // The fake certutil: -V answers with the case's verify status and a not-found message. -A
    // records the bytes of the file after -i at the moment of the call and answers with the status
    // for its database. A failing add also gets an error line as output.
    m_runner->responder = [&](const testing::FakeCommandRunner::Call &call) {
        core::CommandResult result{call.executablePath, call.arguments, 0, {}, {}, {}, {}};
        // A call belongs to the shared database when its last argument, the -d value, ends with
        // /.pki/nssdb.
        const bool shared = call.arguments.last().endsWith(QStringLiteral("/.pki/nssdb"));
        if (call.arguments.first() == QStringLiteral("-V")) {
            result.terminationStatus = c.verifyStatus;
            result.output = QStringLiteral("certutil: could not find certificate named \"x\"");
        } else if (call.arguments.first() == QStringLiteral("-A")) {
            const QString copy
                = call.arguments.at(call.arguments.indexOf(QStringLiteral("-i")) + 1);
            QFile file(copy);
            copies.append({copy, file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray()});
            result.terminationStatus = shared ? c.sharedAddStatus : c.profileAddStatus;
            if (result.terminationStatus != 0) {
                result.output = QStringLiteral("certutil: unable to open \"sql:db\"");
            }
        }
        return result;
    };

    // A failing add must surface as CommandFailed with certutil's output as the description. The
    // expected calls show it surfaces only after every database was tried.
    std::optional<QString> error;
    try {
        testing::runSync(manager().trustTavolenRuntimeCertificate({}));
    } catch (const ProjectCertificateTrustError &failure) {
        EXPECT_EQ(failure.kind(), ProjectCertificateTrustError::Case::CommandFailed);
        error = failure.description();
    }
    EXPECT_EQ(error, c.expectedError);
    EXPECT_EQ(renderedCalls(), c.expectedCalls);
    // Every certutil call runs in the runtime folder and with no environment set.
    for (const auto &call : m_runner->calls) {
        EXPECT_EQ(call.options.currentDirectoryPath, m_runtime.path());
        EXPECT_FALSE(call.options.environment);
    }
    // certutil read exactly the bytes that were fingerprinted, and the copy is gone afterwards.
    for (const auto &[copy, bytes] : copies) {
        EXPECT_EQ(bytes, certificateDer);
        EXPECT_FALSE(QFileInfo::exists(copy));
    }
    // When the manager had to create ~/.pki/nssdb, the folder must give no read to group or others
    // and no search to others.
    if (!c.sharedDatabaseExists) {
        EXPECT_EQ(QFile::permissions(m_home.filePath(QStringLiteral(".pki/nssdb")))
                      & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther),
                  QFile::Permissions());
    }
}

// The expected rendered lines: a verify per database and, where the verify did not report the
// certificate, an add with the C,, trust flags from the temporary copy.
const QString sharedVerify
    = QStringLiteral("certutil -V -u L -n {nickname} -d sql:{home}/.pki/nssdb");
const QString sharedAdd
    = QStringLiteral("certutil -A -n {nickname} -t C,, -i {copy} -d sql:{home}/.pki/nssdb");
const QString profileVerify = QStringLiteral(
    "certutil -V -u L -n {nickname} -d sql:{home}/.mozilla/firefox/abc.default-release");
const QString profileAdd = QStringLiteral("certutil -A -n {nickname} -t C,, -i {copy} -d "
                                          "sql:{home}/.mozilla/firefox/abc.default-release");

// A verify status of 0 counts as already trusted and skips the add. Status 255, or a verify that
// never started, leads to an add. With the shared database missing, certutil -N with an empty
// password creates it before anything else.
INSTANTIATE_TEST_SUITE_P(
    Databases,
    CertificateTrustCalls,
    ::testing::Values(
        CallsCase{"TrustedEverywhere", true, 0, 0, 0, {sharedVerify, profileVerify}, {}},
        CallsCase{"TrustedNowhere",
                  true,
                  255,
                  0,
                  0,
                  {sharedVerify, sharedAdd, profileVerify, profileAdd},
                  {}},
        CallsCase{"SharedDatabaseMissing",
                  false,
                  255,
                  0,
                  0,
                  {QStringLiteral("certutil -N --empty-password -d sql:{home}/.pki/nssdb"),
                   sharedVerify,
                   sharedAdd,
                   profileVerify,
                   profileAdd},
                  {}},
        CallsCase{"VerifyNotStarted",
                  true,
                  std::nullopt,
                  0,
                  0,
                  {sharedVerify, sharedAdd, profileVerify, profileAdd},
                  {}},
        // A database that refuses still leaves the others trusting the certificate.
        CallsCase{"SharedAddFails",
                  true,
                  255,
                  255,
                  0,
                  {sharedVerify, sharedAdd, profileVerify, profileAdd},
                  QStringLiteral("certutil: unable to open \"sql:db\"")},
        CallsCase{"ProfileAddFails",
                  true,
                  255,
                  0,
                  255,
                  {sharedVerify, sharedAdd, profileVerify, profileAdd},
                  QStringLiteral("certutil: unable to open \"sql:db\"")}),
    testing::CaseName());

// Every certutil call answers 255 with no output, so the verify reads as untrusted and the add
// fails; with nothing printed, the description falls back to the exit code.
TEST_F(CertificateTrustTest, AFailedAddWithoutOutputReportsTheExitCode)
{
    writeCertificate(pem(certificateDer));
    m_runner->answer(QStringLiteral("certutil"), 255);
    try {
        testing::runSync(manager().trustTavolenRuntimeCertificate({}));
        FAIL() << "a failed add was reported as success";
    } catch (const ProjectCertificateTrustError &error) {
        EXPECT_EQ(error.description(), QStringLiteral("The command finished with exit code 255."));
    }
}

// One case for a certificate path that holds no usable certificate, with the text the error's
// description must end with.
struct UnreadableCase
{
    const char *name;
    // Puts something that is not a readable certificate at the certificate's path.
    std::function<void(const QString &path)> place;
    QString expectedEnd;
};

class UnreadableCertificate
    : public CertificateTrustTest
    , public ::testing::WithParamInterface<UnreadableCase>
{};

// The certificate is checked before any command runs. Each case must fail as CommandFailed with
// the fixed prefix and the case's reason, and certutil must never start.
TEST_P(UnreadableCertificate, IsAClearErrorAndRunsNothing)
{
    const QString path = certificatePath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    GetParam().place(path);
    try {
        testing::runSync(manager().trustTavolenRuntimeCertificate({}));
        FAIL() << "an unreadable certificate was trusted";
    } catch (const ProjectCertificateTrustError &error) {
        EXPECT_EQ(error.kind(), ProjectCertificateTrustError::Case::CommandFailed);
        EXPECT_TRUE(error.description().startsWith(
            QStringLiteral("The local root certificate of Tavolen Runtime")))
            << error.description().toStdString();
        EXPECT_TRUE(error.description().endsWith(GetParam().expectedEnd))
            << error.description().toStdString();
    }
    EXPECT_TRUE(m_runner->calls.isEmpty());
}

// A link is refused as a link whatever it points to, and folders and pipes as non-regular files.
// TooLarge crosses the 65536-byte limit because 65536 DER bytes grow by about a third as base64.
// Raw DER and PEM with invalid base64 both read as not a PEM certificate.
INSTANTIATE_TEST_SUITE_P(
    Certificates,
    UnreadableCertificate,
    ::testing::Values(
        UnreadableCase{
            "Link",
            [](const QString &path) { QFile::link(QStringLiteral("/etc/hostname"), path); },
            QStringLiteral("root.crt: Is a symbolic link, not a regular file.")},
        UnreadableCase{"Folder",
                       [](const QString &path) { QDir().mkpath(path); },
                       QStringLiteral("root.crt: Is not a regular file.")},
        UnreadableCase{
            "Pipe",
            [](const QString &path) { ::mkfifo(QFile::encodeName(path).constData(), 0600); },
            QStringLiteral("root.crt: Is not a regular file.")},
        UnreadableCase{"TooLarge",
                       [](const QString &path) {
                           QFile file(path);
                           (void)file.open(QIODevice::WriteOnly);
                           file.write(pem(QByteArray(qsizetype{64} * 1024, '\x30')));
                       },
                       QStringLiteral("root.crt: Is larger than 65536 bytes.")},
        UnreadableCase{"NotPem",
                       [](const QString &path) {
                           QFile file(path);
                           (void)file.open(QIODevice::WriteOnly);
                           file.write(certificateDer);
                       },
                       QStringLiteral("root.crt is not a PEM certificate.")},
        UnreadableCase{"BadBase64",
                       [](const QString &path) {
                           QFile file(path);
                           (void)file.open(QIODevice::WriteOnly);
                           file.write("-----BEGIN CERTIFICATE-----\n$$$$\n"
                                      "-----END CERTIFICATE-----\n");
                       },
                       QStringLiteral("root.crt is not a PEM certificate.")}),
    testing::CaseName());

// Firefox profile folders count only when they hold cert9.db, so Crash Reports and the profile
// with only cert8.db are skipped. Profiles are looked for under ~/.mozilla, the snap and the
// Flatpak locations, and a.default-release comes before b.default although it was written second.
// The shared database leads the list.
TEST_F(CertificateTrustTest, FindsFirefoxProfilesWithADatabaseInEachProfileFolder)
{
    // A snap Chromium that never made its database is left alone.
    m_home.write(QStringLiteral("snap/chromium/common/chromium/Local State"), {});
    for (const char *file : {".mozilla/firefox/b.default/cert9.db",
                             ".mozilla/firefox/a.default-release/cert9.db",
                             ".mozilla/firefox/Crash Reports/InstallTime",
                             ".mozilla/firefox/old/cert8.db",
                             "snap/firefox/common/.mozilla/firefox/s.default/cert9.db",
                             ".var/app/org.mozilla.firefox/.mozilla/firefox/f.default/cert9.db"}) {
        m_home.write(QString::fromLatin1(file), {});
    }
    const QString home = m_home.path();
    EXPECT_EQ(
        manager().certificateDatabases(),
        (QStringList{
            home + QStringLiteral("/.pki/nssdb"),
            home + QStringLiteral("/.mozilla/firefox/a.default-release"),
            home + QStringLiteral("/.mozilla/firefox/b.default"),
            home + QStringLiteral("/snap/firefox/common/.mozilla/firefox/s.default"),
            home + QStringLiteral("/.var/app/org.mozilla.firefox/.mozilla/firefox/f.default")}));

    // The snap's Chromium: its current revision's database, right after the shared one.
    ASSERT_TRUE(QDir().mkpath(m_home.filePath(QStringLiteral("snap/chromium/2890/.pki/nssdb"))));
    ASSERT_TRUE(QFile::link(QStringLiteral("2890"),
                            m_home.filePath(QStringLiteral("snap/chromium/current"))));
    // Once the snap Chromium database exists, it is listed through the current link rather than
    // the revision folder the link names. That brings the count from five to six.
    const QStringList databases = manager().certificateDatabases();
    ASSERT_GE(databases.size(), 2);
    EXPECT_EQ(databases.at(1), home + QStringLiteral("/snap/chromium/current/.pki/nssdb"));
    EXPECT_EQ(databases.size(), 6);
}

} // namespace

} // namespace tavolen::platform
