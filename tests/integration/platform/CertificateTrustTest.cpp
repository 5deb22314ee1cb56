/*
 * Drives the certificate trust manager against the real certutil and openssl on NSS databases
 * inside a throwaway home folder, and asserts both the trust flags each database ends with and the
 * exact sequence of commands the manager ran. SetUp creates one browser profile database;
 * makeAuthority writes a fresh self-signed authority to the path the manager reports, so it must
 * run before each trustTavolenRuntimeCertificate call. The fixture's own set-up and listing
 * commands go through a separate CommandRunner, so only the manager's commands land in
 * RecordingRunner::calls. Tests clear that list between runs to check that a repeated run only
 * verifies.
 */
#include "core/CommandRunner.h"
#include "platform/linux/CaddyProjectCertificateTrustManager.h"

#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <memory>

namespace tavolen::platform {

namespace {

// The real runner, with each call's program and first argument noted.
class RecordingRunner final : public core::CommandRunning
{
public:
    // Records before awaiting, so a command that fails is still noted; for example
    // "/usr/bin/certutil" with a first argument of "-V" is noted as "certutil -V", and a call with
    // no arguments gets an empty second word.
    QCoro::Task<core::CommandResult>
    run(QString executablePath, QStringList arguments, core::CommandOptions options) override
    {
        calls.append(QFileInfo(executablePath).fileName() + QLatin1Char(' ') + arguments.value(0));
        // The result is handed back unchanged, so the manager sees real successes and failures.
        core::CommandResult result = co_await m_runner.run(
            std::move(executablePath), std::move(arguments), std::move(options));
        co_return result;
    }

    QStringList calls;

private:
    core::CommandRunner m_runner;
};

// certutil and openssl for real, on NSS databases in a home folder of the test's own.
class CertificateTrust : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Only this profile's database exists before a test starts; the home's shared database
        // does not, which is why each first run begins with one "certutil -N".
        m_profile = m_home.filePath(QStringLiteral(".mozilla/firefox/t1x2y3.default-release"));
        ASSERT_TRUE(QDir().mkpath(m_profile));
        // "-N --empty-password" creates a new SQL-format database with no password, so later
        // commands need no password.
        run(QStringLiteral("/usr/bin/certutil"),
            {QStringLiteral("-N"),
             QStringLiteral("--empty-password"),
             QStringLiteral("-d"),
             QStringLiteral("sql:") + m_profile});
    }

    // Runs a program of the test's set-up; it must succeed. Returns its output.
    QString run(const QString &program, const QStringList &arguments)
    {
        // A fresh runner each time keeps the fixture's commands out of m_runner's record. EXPECT
        // rather than ASSERT lets the caller go on with whatever output there is.
        core::CommandRunner runner;
        const core::CommandResult result
            = testing::runSync(runner.run(program, arguments, core::CommandOptions()));
        EXPECT_TRUE(result.succeeded())
            << program.toStdString() << ": " << result.failureDescription().toStdString();
        return result.output;
    }

    // A new self-signed authority with the subject the proxy gives its own, at the path the
    // proxy writes it to. Returns the nickname it should be trusted under.
    QString makeAuthority()
    {
        const QString certificate = m_manager.rootCertificatePath();
        EXPECT_TRUE(QDir().mkpath(QFileInfo(certificate).absolutePath()));
        // The old file is removed so openssl writes a new certificate rather than leaving a
        // previous one in place.
        QFile::remove(certificate);
        // Every call makes a new P-256 key with no passphrase (-nodes), valid for 3650 days and
        // marked as a CA, so each authority has its own fingerprint even though the subject stays
        // the same.
        run(QStringLiteral("/usr/bin/openssl"),
            {QStringLiteral("req"),
             QStringLiteral("-x509"),
             QStringLiteral("-newkey"),
             QStringLiteral("ec"),
             QStringLiteral("-pkeyopt"),
             QStringLiteral("ec_paramgen_curve:P-256"),
             QStringLiteral("-nodes"),
             QStringLiteral("-keyout"),
             m_runtime.filePath(QStringLiteral("root.key")),
             QStringLiteral("-out"),
             certificate,
             QStringLiteral("-days"),
             QStringLiteral("3650"),
             QStringLiteral("-subj"),
             QStringLiteral("/CN=Tavolen Local Authority - ECC Root"),
             QStringLiteral("-addext"),
             QStringLiteral("basicConstraints=critical,CA:TRUE"),
             QStringLiteral("-addext"),
             QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")});
        const QString fingerprint = run(QStringLiteral("/usr/bin/openssl"),
                                        {QStringLiteral("x509"),
                                         QStringLiteral("-noout"),
                                         QStringLiteral("-fingerprint"),
                                         QStringLiteral("-sha256"),
                                         QStringLiteral("-in"),
                                         certificate});
        // "sha256 Fingerprint=AB:CD:..."
        QString hex = fingerprint.section(QLatin1Char('='), 1).remove(QLatin1Char(':')).toLower();
        // Keeps 16 hex digits of the lower-cased SHA-256 fingerprint, for example "sha256
        // Fingerprint=AB:CD:01…" becomes "abcd01…"; left(16) also drops the trailing newline of
        // the output.
        return QStringLiteral("Tavolen Root CA ") + hex.left(16);
    }

    // Nickname and trust flags of each certificate in a database.
    QMap<QString, QString> trusted(const QString &database)
    {
        const QString listing
            = run(QStringLiteral("/usr/bin/certutil"),
                  {QStringLiteral("-L"), QStringLiteral("-d"), QStringLiteral("sql:") + database});
        QMap<QString, QString> flags;
        // Matches a nickname ending in a non-space, then whitespace, then three comma-separated
        // flag fields that may be empty; the listing's column header also fits that shape, so it
        // is excluded by its "SSL,S/MIME" text.
        static const QRegularExpression row(QStringLiteral("^(.*\\S)\\s+(\\S*,\\S*,\\S*)$"));
        for (const QString &line : listing.split(QLatin1Char('\n'))) {
            const QRegularExpressionMatch match = row.match(line.trimmed());
            if (match.hasMatch() && !line.contains(QStringLiteral("SSL,S/MIME"))) {
                flags.insert(match.captured(1), match.captured(2));
            }
        }
        return flags;
    }

    [[nodiscard]] QString sharedDatabase() const
    {
        // This database does not exist at the start of a test; the manager has to create it.
        return m_home.filePath(QStringLiteral(".pki/nssdb"));
    }

    testing::TemporaryFolder m_home;
    testing::TemporaryFolder m_runtime;
    QString m_profile;
    std::shared_ptr<RecordingRunner> m_runner = std::make_shared<RecordingRunner>();
    // Declared after m_home, m_runtime and m_runner, so those are already initialized when the
    // lambda reads m_home.path() and the runner is shared with the manager.
    CaddyProjectCertificateTrustManager m_manager{
        m_runner, core::TavolenRuntimePaths{m_runtime.path()}, [this] {
            CaddyProjectCertificateTrustManager::Settings settings;
            settings.homeDirectory = m_home.path();
            return settings;
        }()};
};

TEST_F(CertificateTrust, AddsTheAuthorityForTlsServersOnlyAndThenOnlyVerifies)
{
    const QString nickname = makeAuthority();
    testing::runSync(m_manager.trustTavolenRuntimeCertificate({}));

    // One "-N" for the shared database, which did not exist, then a verification and an add for
    // each of the two databases.
    EXPECT_EQ(m_runner->calls,
              (QStringList{QStringLiteral("certutil -N"),
                           QStringLiteral("certutil -V"),
                           QStringLiteral("certutil -A"),
                           QStringLiteral("certutil -V"),
                           QStringLiteral("certutil -A")}));
    // "C,," trusts the authority in the SSL field alone, with none for email or code signing.
    const QMap<QString, QString> expected{{nickname, QStringLiteral("C,,")}};
    EXPECT_EQ(trusted(sharedDatabase()), expected);
    EXPECT_EQ(trusted(m_profile), expected);
    // No group or other read or write bits may be set on the shared database folder the manager
    // created.
    EXPECT_EQ(QFile::permissions(sharedDatabase())
                  & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
              QFile::Permissions());

    // Trusted now: one verification per database and no change.
    m_runner->calls.clear();
    testing::runSync(m_manager.trustTavolenRuntimeCertificate({}));
    EXPECT_EQ(m_runner->calls,
              (QStringList{QStringLiteral("certutil -V"), QStringLiteral("certutil -V")}));
    EXPECT_EQ(trusted(sharedDatabase()), expected);
}

// The snap's Chromium reads its own database; one it has not made yet is made.
TEST_F(CertificateTrust, TheSnapChromiumsDatabaseTrustsTheAuthorityToo)
{
    // A snap revision folder with an empty database folder, and a relative "current" link to it.
    const QString revision = m_home.filePath(QStringLiteral("snap/chromium/2890/.pki/nssdb"));
    ASSERT_TRUE(QDir().mkpath(revision));
    ASSERT_TRUE(QFile::link(QStringLiteral("2890"),
                            m_home.filePath(QStringLiteral("snap/chromium/current"))));
    const QString nickname = makeAuthority();
    testing::runSync(m_manager.trustTavolenRuntimeCertificate({}));

    // Three databases now, and the two that had none, the snap's and the shared one, each get a
    // "-N" before their verification and add.
    EXPECT_EQ(m_runner->calls,
              (QStringList{QStringLiteral("certutil -N"),
                           QStringLiteral("certutil -V"),
                           QStringLiteral("certutil -A"),
                           QStringLiteral("certutil -N"),
                           QStringLiteral("certutil -V"),
                           QStringLiteral("certutil -A"),
                           QStringLiteral("certutil -V"),
                           QStringLiteral("certutil -A")}));
    const QMap<QString, QString> expected{{nickname, QStringLiteral("C,,")}};
    EXPECT_EQ(trusted(revision), expected);
    EXPECT_EQ(trusted(sharedDatabase()), expected);
    EXPECT_EQ(trusted(m_profile), expected);
}

TEST_F(CertificateTrust, ARegeneratedAuthorityWithTheSameSubjectIsAddedUnderItsOwnNickname)
{
    const QString first = makeAuthority();
    testing::runSync(m_manager.trustTavolenRuntimeCertificate({}));
    const QString second = makeAuthority();
    // Guards the premise: the new key must give a different nickname, or the test would prove
    // nothing.
    ASSERT_NE(first, second);

    m_runner->calls.clear();
    testing::runSync(m_manager.trustTavolenRuntimeCertificate({}));
    // The new authority fails verification in both databases and is added; the old entry is kept,
    // so both nicknames remain trusted.
    EXPECT_EQ(m_runner->calls,
              (QStringList{QStringLiteral("certutil -V"),
                           QStringLiteral("certutil -A"),
                           QStringLiteral("certutil -V"),
                           QStringLiteral("certutil -A")}));
    const QMap<QString, QString> expected{{first, QStringLiteral("C,,")},
                                          {second, QStringLiteral("C,,")}};
    EXPECT_EQ(trusted(sharedDatabase()), expected);
    EXPECT_EQ(trusted(m_profile), expected);
}

TEST_F(CertificateTrust, AnAuthorityWhoseTrustWasTakenAwayIsTrustedAgain)
{
    const QString nickname = makeAuthority();
    testing::runSync(m_manager.trustTavolenRuntimeCertificate({}));
    // Clears every trust flag in the profile database only; the shared database keeps "C,,".
    run(QStringLiteral("/usr/bin/certutil"),
        {QStringLiteral("-M"),
         QStringLiteral("-n"),
         nickname,
         QStringLiteral("-t"),
         QStringLiteral(",,"),
         QStringLiteral("-d"),
         QStringLiteral("sql:") + m_profile});

    m_runner->calls.clear();
    testing::runSync(m_manager.trustTavolenRuntimeCertificate({}));
    // The shared database still verifies; the profile's fails verification and is added again.
    EXPECT_EQ(m_runner->calls,
              (QStringList{QStringLiteral("certutil -V"),
                           QStringLiteral("certutil -V"),
                           QStringLiteral("certutil -A")}));
    EXPECT_EQ(trusted(m_profile), (QMap<QString, QString>{{nickname, QStringLiteral("C,,")}}));
}

TEST_F(CertificateTrust, ABrokenDatabaseIsReportedAndTheOthersStillTrust)
{
    const QString nickname = makeAuthority();
    // A profile whose database is not a database.
    m_home.write(QStringLiteral(".mozilla/firefox/a0.broken/cert9.db"), "not sqlite");
    // FAIL() is reached only if no exception was thrown.
    try {
        testing::runSync(m_manager.trustTavolenRuntimeCertificate({}));
        FAIL() << "a broken database was reported as trusting the certificate";
    } catch (const app::ProjectCertificateTrustError &error) {
        EXPECT_EQ(error.kind(), app::ProjectCertificateTrustError::Case::CommandFailed);
        // The description starts with the failing program's name.
        EXPECT_TRUE(error.description().startsWith(QStringLiteral("certutil")))
            << error.description().toStdString();
    }
    const QMap<QString, QString> expected{{nickname, QStringLiteral("C,,")}};
    EXPECT_EQ(trusted(sharedDatabase()), expected);
    EXPECT_EQ(trusted(m_profile), expected);
    // The broken file is left byte for byte as it was.
    EXPECT_EQ(m_home.read(QStringLiteral(".mozilla/firefox/a0.broken/cert9.db")), "not sqlite");
}

} // namespace

} // namespace tavolen::platform
