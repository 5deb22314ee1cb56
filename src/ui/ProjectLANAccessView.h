#pragma once

#include "app/ProjectCertificateExport.h"
#include "core/Project.h"

#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QUrl>

#include <functional>
#include <optional>

namespace tavolen::ui {

class QRCodeView;

// What the LAN sheet works with.
struct ProjectLANAccessServices
{
    // This computer's name on the local network ("name.local"); none when it has none.
    std::function<std::optional<QString>()> hostName;
    // Where the exported copy of the proxy's root certificate is written.
    QString exportFolder;
    // Shows a file selected in the file manager.
    std::function<void(const QString &path)> revealFile;
};

// The sheet that opens a project on another device of the local network: the address as a QR
// code and as text, and the proxy's root certificate for that device, saved where the user
// chooses or shown in the file manager as a copy in a folder of its own (never beside the
// authority's private key). Without a network name it says so and offers nothing else.
class ProjectLANAccessView : public QDialog
{
    Q_OBJECT

public:
    ProjectLANAccessView(core::Project project,
                         core::TavolenRuntimePaths runtimePaths,
                         ProjectLANAccessServices services,
                         QWidget *parent);

    [[nodiscard]] const std::optional<QUrl> &lanURL() const { return m_lanURL; }
    [[nodiscard]] const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    [[nodiscard]] QRCodeView *qrCode() const { return m_qrCode; }
    [[nodiscard]] const app::ProjectCertificateExport &certificates() const
    {
        return m_certificates;
    }

    // Asks where to save a copy of the certificate, then writes it there.
    void saveCertificateAs();
    // Exports the copy and shows it in the file manager.
    void revealCertificate();

private:
    void saveCertificate(const QString &path);
    void showError(const QString &message);

    core::Project m_project;
    app::ProjectCertificateExport m_certificates;
    ProjectLANAccessServices m_services;
    std::optional<QUrl> m_lanURL;
    std::optional<QString> m_errorMessage;
    QRCodeView *m_qrCode = nullptr;
    QPointer<QFileDialog> m_saveDialog;
    QPointer<QMessageBox> m_alert;
};

} // namespace tavolen::ui
