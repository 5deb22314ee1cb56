/*
 * Hands out the runtime's root certificate by reading only the certificate file and writing
 * copies, either into a private export folder or at a path the caller chooses. readCertificate is
 * the single read path for both writers. It turns a missing file into CertificateSharingError and
 * caps the read at 1 << 20 = 1,048,576 bytes. The object holds only the runtime paths and the
 * export folder.
 */
#include "app/ProjectCertificateExport.h"

#include "core/Files.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtGlobal>

namespace tavolen::app {

namespace {

// A certificate is a few kilobytes; anything larger is not one.
constexpr qint64 largestCertificate = 1 << 20;

} // namespace

CertificateSharingError::CertificateSharingError(Case kind)
    : core::Error(qtTrId("project.lan.certificateUnavailable"))
    , m_case(kind)
{}

ProjectCertificateExport::ProjectCertificateExport(core::TavolenRuntimePaths paths,
                                                   QString exportFolder)
    : m_paths(std::move(paths))
    , m_exportFolder(std::move(exportFolder))
{}

QString ProjectCertificateExport::defaultExportFolder()
{
    // Qt hands out the runtime folder only when it belongs to this user and no one else may
    // enter it.
    const QString runtimeFolder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (!runtimeFolder.isEmpty()) {
        return QDir(runtimeFolder).filePath(QStringLiteral("Tavolen Certificate"));
    }
    // The static QTemporaryDir is created once per process on the first fallback call and removed
    // at exit. Its "XXXXXX" is replaced by random characters, and every later call returns the
    // same folder.
    static QTemporaryDir privateFolder(QDir::temp().filePath(QStringLiteral("tavolen-XXXXXX")));
    return QDir(privateFolder.path()).filePath(QStringLiteral("Tavolen Certificate"));
}

QString ProjectCertificateExport::certificatePath() const
{
    return m_paths.rootCertificateFile();
}

QString ProjectCertificateExport::exportedPath() const
{
    return QDir(m_exportFolder).filePath(fileName);
}

QByteArray ProjectCertificateExport::readCertificate() const
{
    const QString path = certificatePath();
    // Checking existence first makes a missing certificate a CertificateSharingError. Read
    // failures of a certificate that does exist stay FileError.
    if (!QFileInfo::exists(path)) {
        throw CertificateSharingError(CertificateSharingError::Case::CertificateUnavailable);
    }
    return core::readRegularFile(path, largestCertificate);
}

QString ProjectCertificateExport::exportCopy() const
{
    // The certificate is read before the folder is made, so a missing certificate leaves no empty
    // export folder behind.
    const QByteArray certificate = readCertificate();
    core::makeOwnedFolders(QFileInfo(m_exportFolder).absolutePath(), m_exportFolder, 0700);
    QString target = exportedPath();
    // An atomic write means a reader never sees a half-written copy in place of an earlier one.
    core::writeFileAtomically(target, certificate);
    return target;
}

void ProjectCertificateExport::saveCopy(const QString &path) const
{
    core::writeFileAtomically(path, readCertificate());
}

} // namespace tavolen::app
