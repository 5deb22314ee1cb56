// Copies of the proxy's root certificate: made from the certificate alone into a folder of the
// user's own, replacing an earlier copy, with clear failures when there is nothing to copy.
#include "app/ProjectCertificateExport.h"

#include "core/Files.h"

#include "support/PrintTo.h"
#include "support/ScopedVariable.h"
#include "support/TemporaryFolder.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace tavolen::app {
namespace {

// Each test gets a fresh fixture, so every test starts with its own empty temporary folder that
// holds both the runtime tree and the copy's folder.
class ProjectCertificateExportTest : public ::testing::Test
{
protected:
    // Creates the certificate's parent folders, then writes the certificate and a private key
    // beside it. A second call writes both files again, which the export-twice test uses to change
    // the certificate between exports.
    void writeCertificate(const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(m_paths.rootCertificateFile()).absolutePath());
        core::writeFileAtomically(m_paths.rootCertificateFile(), bytes);
        // The authority's key lies beside it and must never reach the copy's folder.
        core::writeFileAtomically(QFileInfo(m_paths.rootCertificateFile()).absolutePath()
                                      + QStringLiteral("/root.key"),
                                  "PRIVATE");
    }

    testing::TemporaryFolder m_folder;
    // The runtime root lies inside the temporary folder, so certificatePath is expected under
    // m_paths.root.
    core::TavolenRuntimePaths m_paths{m_folder.filePath(QStringLiteral("Runtime"))};
    // This folder is not created by the fixture; the no-certificate test checks that it is still
    // absent after failed exports.
    QString m_exportFolder = m_folder.filePath(QStringLiteral("Tavolen Certificate"));
    // Declared last because members are initialised in declaration order, and this object is given
    // the paths and the folder above.
    ProjectCertificateExport m_certificates{m_paths, m_exportFolder};
};

TEST_F(ProjectCertificateExportTest, TheCertificateLiesInTheProxysAuthorityFolder)
{
    // The expected path is fixed relative to the runtime root and ends in the local authority's
    // root.crt. A change to where the proxy keeps its authority files must change this
    // expectation.
    EXPECT_EQ(m_certificates.certificatePath(),
              m_paths.root
                  + QStringLiteral("/volumes/https/caddy/caddy/pki/authorities/local/root.crt"));
    EXPECT_EQ(m_certificates.exportedPath(),
              m_exportFolder + QStringLiteral("/Tavolen Root CA.cer"));
}

// Both exports return the same path, and the second export must overwrite the first copy rather
// than add a new file.
TEST_F(ProjectCertificateExportTest, ExportingTwiceReplacesTheCopyInAFolderOfItsOwn)
{
    writeCertificate("-----BEGIN CERTIFICATE-----\nfirst\n");
    EXPECT_EQ(m_certificates.exportCopy(), m_certificates.exportedPath());
    writeCertificate("-----BEGIN CERTIFICATE-----\nsecond\n");
    EXPECT_EQ(m_certificates.exportCopy(), m_certificates.exportedPath());
    EXPECT_EQ(m_folder.read(QStringLiteral("Tavolen Certificate/Tavolen Root CA.cer")),
              QByteArray("-----BEGIN CERTIFICATE-----\nsecond\n"));
    // Hidden entries are listed too, so a stray temporary file or the authority's key in the
    // folder would make this list longer than one name.
    EXPECT_EQ(
        QDir(m_exportFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList{QStringLiteral("Tavolen Root CA.cer")});
    // Only the read bits for group and others are checked; both must be clear on the copy's
    // folder.
    EXPECT_EQ(QFileInfo(m_exportFolder).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
}

TEST_F(ProjectCertificateExportTest, SavingWritesACopyWhereTheUserChose)
{
    writeCertificate("certificate");
    // The chosen file already exists with other contents, so saveCopy must replace it, not refuse
    // or append.
    const QString chosen = m_folder.write(QStringLiteral("Documents/phone.cer"), "old");
    m_certificates.saveCopy(chosen);
    EXPECT_EQ(m_folder.read(QStringLiteral("Documents/phone.cer")), QByteArray("certificate"));
}

TEST_F(ProjectCertificateExportTest, NoCertificateIsTheUnavailableErrorForBothWays)
{
    // With no certificate written, both ways of copying throw the same error type.
    EXPECT_THROW((void)m_certificates.exportCopy(), CertificateSharingError);
    EXPECT_THROW(m_certificates.saveCopy(m_folder.filePath(QStringLiteral("x.cer"))),
                 CertificateSharingError);
    // A failed export must not leave an empty copy folder behind.
    EXPECT_FALSE(QFileInfo::exists(m_exportFolder));
    // The export is repeated here only to inspect the error's contents; whether it throws at all
    // is checked by the EXPECT_THROW above.
    try {
        (void)m_certificates.exportCopy();
    } catch (const CertificateSharingError &error) {
        EXPECT_EQ(error.kind(), CertificateSharingError::Case::CertificateUnavailable);
        EXPECT_FALSE(error.description().isEmpty());
    }
}

TEST_F(ProjectCertificateExportTest, ACertificateThatCannotBeReadGivesTheFileSystemsReason)
{
    // A folder where the file should be: it exists, and reading it fails.
    QDir().mkpath(m_paths.rootCertificateFile());
    // The path exists but is a folder, so the read fails. The error must be core::FileError naming
    // the certificate path, not CertificateSharingError.
    try {
        (void)m_certificates.exportCopy();
        FAIL() << "nothing thrown";
    } catch (const core::FileError &error) {
        EXPECT_EQ(error.path(), m_paths.rootCertificateFile());
    }
}

TEST_F(ProjectCertificateExportTest, ALinkInPlaceOfTheCopysFolderIsRefused)
{
    writeCertificate("certificate");
    const QString elsewhere = m_folder.filePath(QStringLiteral("elsewhere"));
    QDir().mkpath(elsewhere);
    // The copy's folder name is a symbolic link to a real folder; exportCopy must throw instead of
    // writing through it.
    ASSERT_TRUE(QFile::link(elsewhere, m_exportFolder));
    EXPECT_THROW((void)m_certificates.exportCopy(), core::FileError);
    // Nothing may have been written into the link's target.
    EXPECT_TRUE(QDir(elsewhere).isEmpty());
}

TEST_F(ProjectCertificateExportTest, TheDefaultFolderIsInTheUsersRuntimeFolder)
{
    const testing::TemporaryFolder runtimeFolder;
    // The runtime folder is given owner-only access, the mode the XDG base directory spec asks of
    // XDG_RUNTIME_DIR.
    QFile::setPermissions(runtimeFolder.path(),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // XDG_RUNTIME_DIR now points at the temporary folder, so the default export folder is expected
    // directly inside it.
    const testing::ScopedVariable variable("XDG_RUNTIME_DIR", runtimeFolder.path().toLocal8Bit());
    EXPECT_EQ(ProjectCertificateExport::defaultExportFolder(),
              runtimeFolder.filePath(QStringLiteral("Tavolen Certificate")));
}

} // namespace
} // namespace tavolen::app
