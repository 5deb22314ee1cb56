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

class ProjectCertificateExportTest : public ::testing::Test
{
protected:
    void writeCertificate(const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(paths.rootCertificateFile()).absolutePath());
        core::writeFileAtomically(paths.rootCertificateFile(), bytes);
        // The authority's key lies beside it and must never reach the copy's folder.
        core::writeFileAtomically(QFileInfo(paths.rootCertificateFile()).absolutePath()
                                      + QStringLiteral("/root.key"),
                                  "PRIVATE");
    }

    testing::TemporaryFolder folder;
    core::TavolenRuntimePaths paths{folder.filePath(QStringLiteral("Runtime"))};
    QString exportFolder = folder.filePath(QStringLiteral("Tavolen Certificate"));
    ProjectCertificateExport certificates{paths, exportFolder};
};

TEST_F(ProjectCertificateExportTest, TheCertificateLiesInTheProxysAuthorityFolder)
{
    EXPECT_EQ(certificates.certificatePath(),
              paths.root
                  + QStringLiteral("/volumes/https/caddy/caddy/pki/authorities/local/root.crt"));
    EXPECT_EQ(certificates.exportedPath(), exportFolder + QStringLiteral("/Tavolen Root CA.cer"));
}

TEST_F(ProjectCertificateExportTest, ExportingTwiceReplacesTheCopyInAFolderOfItsOwn)
{
    writeCertificate("-----BEGIN CERTIFICATE-----\nfirst\n");
    EXPECT_EQ(certificates.exportCopy(), certificates.exportedPath());
    writeCertificate("-----BEGIN CERTIFICATE-----\nsecond\n");
    EXPECT_EQ(certificates.exportCopy(), certificates.exportedPath());
    EXPECT_EQ(folder.read(QStringLiteral("Tavolen Certificate/Tavolen Root CA.cer")),
              QByteArray("-----BEGIN CERTIFICATE-----\nsecond\n"));
    EXPECT_EQ(QDir(exportFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("Tavolen Root CA.cer")});
    EXPECT_EQ(QFileInfo(exportFolder).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
}

TEST_F(ProjectCertificateExportTest, SavingWritesACopyWhereTheUserChose)
{
    writeCertificate("certificate");
    const QString chosen = folder.write(QStringLiteral("Documents/phone.cer"), "old");
    certificates.saveCopy(chosen);
    EXPECT_EQ(folder.read(QStringLiteral("Documents/phone.cer")), QByteArray("certificate"));
}

TEST_F(ProjectCertificateExportTest, NoCertificateIsTheUnavailableErrorForBothWays)
{
    EXPECT_THROW((void)certificates.exportCopy(), CertificateSharingError);
    EXPECT_THROW(certificates.saveCopy(folder.filePath(QStringLiteral("x.cer"))),
                 CertificateSharingError);
    EXPECT_FALSE(QFileInfo::exists(exportFolder));
    try {
        (void)certificates.exportCopy();
    } catch (const CertificateSharingError &error) {
        EXPECT_EQ(error.kind(), CertificateSharingError::Case::CertificateUnavailable);
        EXPECT_FALSE(error.description().isEmpty());
    }
}

TEST_F(ProjectCertificateExportTest, ACertificateThatCannotBeReadGivesTheFileSystemsReason)
{
    // A folder where the file should be: it exists, and reading it fails.
    QDir().mkpath(paths.rootCertificateFile());
    try {
        (void)certificates.exportCopy();
        FAIL() << "nothing thrown";
    } catch (const core::FileError &error) {
        EXPECT_EQ(error.path(), paths.rootCertificateFile());
    }
}

TEST_F(ProjectCertificateExportTest, ALinkInPlaceOfTheCopysFolderIsRefused)
{
    writeCertificate("certificate");
    const QString elsewhere = folder.filePath(QStringLiteral("elsewhere"));
    QDir().mkpath(elsewhere);
    ASSERT_TRUE(QFile::link(elsewhere, exportFolder));
    EXPECT_THROW((void)certificates.exportCopy(), core::FileError);
    EXPECT_TRUE(QDir(elsewhere).isEmpty());
}

TEST_F(ProjectCertificateExportTest, TheDefaultFolderIsInTheUsersRuntimeFolder)
{
    const testing::TemporaryFolder runtimeFolder;
    QFile::setPermissions(runtimeFolder.path(),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const testing::ScopedVariable variable("XDG_RUNTIME_DIR", runtimeFolder.path().toLocal8Bit());
    EXPECT_EQ(ProjectCertificateExport::defaultExportFolder(),
              runtimeFolder.filePath(QStringLiteral("Tavolen Certificate")));
}

} // namespace
} // namespace tavolen::app
