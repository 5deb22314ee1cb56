#pragma once

#include "core/Error.h"
#include "core/TavolenRuntimePaths.h"

#include <QString>

namespace tavolen::app {

// Why the HTTPS proxy's root certificate cannot be handed on.
class CertificateSharingError : public core::Error
{
public:
    enum class Case {
        // No proxy has made the certificate yet.
        CertificateUnavailable,
    };

    explicit CertificateSharingError(Case kind);

    [[nodiscard]] Case kind() const noexcept { return m_case; }

private:
    Case m_case;
};

// Copies of the HTTPS proxy's root certificate for another device. The copies are made from the
// certificate alone: its folder in the runtime directory also holds the authority's private key,
// so that folder is never shown to the user. Main thread; the files are small.
class ProjectCertificateExport
{
public:
    // The name the copies are given.
    static constexpr QLatin1String fileName{"Tavolen Root CA.cer"};

    // `exportFolder` holds the exported copy and nothing else.
    ProjectCertificateExport(core::TavolenRuntimePaths paths, QString exportFolder);

    // A folder of this user's own for the exported copy: "Tavolen Certificate" in the user's
    // runtime folder ($XDG_RUNTIME_DIR), else in a private temporary folder of this process.
    [[nodiscard]] static QString defaultExportFolder();

    [[nodiscard]] QString certificatePath() const;
    [[nodiscard]] QString exportedPath() const;

    // Writes the copy into the export folder (made private to the user when missing), replacing
    // an earlier one, and returns its path. Throws CertificateSharingError when there is no
    // certificate, FileError when it cannot be read or written.
    [[nodiscard]] QString exportCopy() const;
    // Writes a copy at `path`, replacing what is there. Throws as exportCopy().
    void saveCopy(const QString &path) const;

private:
    [[nodiscard]] QByteArray readCertificate() const;

    core::TavolenRuntimePaths m_paths;
    QString m_exportFolder;
};

} // namespace tavolen::app
