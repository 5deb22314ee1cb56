/*
 * Builds the LAN sheet for one project and handles its certificate actions. The constructor works
 * out the LAN address from the host name; without one it shows only an empty state, otherwise a QR
 * code, the address text, and save and reveal buttons. Saving goes through a non-blocking file
 * dialog and ProjectCertificateExport::saveCopy, while revealing exports a copy and hands its path
 * to the revealFile service. Failures end in one warning alert, reused while it is open, whose
 * message is mirrored in errorMessage.
 */
#include "ui/ProjectLANAccessView.h"

#include "app/ErrorDescription.h"
#include "app/ProjectsPageRules.h"
#include "ui/AlertBox.h"
#include "ui/EmptyStateView.h"
#include "ui/Icons.h"
#include "ui/QRCodeView.h"
#include "ui/Style.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>

namespace tavolen::ui {

// m_certificates is declared before m_services, so it reads services.exportFolder before that
// struct is moved into m_services.
ProjectLANAccessView::ProjectLANAccessView(core::Project project,
                                           core::TavolenRuntimePaths runtimePaths,
                                           ProjectLANAccessServices services,
                                           QWidget *parent)
    : QDialog(parent)
    , m_project(std::move(project))
    , m_certificates(std::move(runtimePaths), services.exportFolder)
    , m_services(std::move(services))
{
    setObjectName(QStringLiteral("project-lan-access"));
    setWindowTitle(qtTrId("project.lan.title"));
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(480, 520);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(18);

    auto *header = new QHBoxLayout;
    auto *title = new QLabel(qtTrId("project.lan.title"), this);
    title->setFont(Style::scaledFont(font(), 5, true));
    header->addWidget(title);
    header->addStretch(1);
    auto *buttons = new QDialogButtonBox(this);
    QPushButton *doneButton
        = buttons->addButton(qtTrId("common.done"), QDialogButtonBox::AcceptRole);
    doneButton->setObjectName(QStringLiteral("done"));
    doneButton->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    header->addWidget(buttons);
    layout->addLayout(header);

    // An unset hostName service is treated like a computer without a network name.
    m_lanURL = app::ProjectsPageRules::lanURL(
        m_services.hostName ? m_services.hostName() : std::nullopt, m_project);
    // Without an address the sheet stops here, so m_qrCode stays null and no certificate buttons
    // exist.
    if (!m_lanURL) {
        auto *unavailable = new EmptyStateView(QStringLiteral("wifi.exclamationmark"),
                                               qtTrId("project.lan.addressUnavailable"),
                                               QString(),
                                               this);
        unavailable->setObjectName(QStringLiteral("address-unavailable"));
        layout->addWidget(unavailable, 1);
        return;
    }

    const QString address = m_lanURL->toString();
    m_qrCode = new QRCodeView(220, this);
    m_qrCode->setObjectName(QStringLiteral("qr-code"));
    m_qrCode->setAccessibleName(qtTrId("project.lan.qrCode"));
    m_qrCode->setText(address);
    layout->addWidget(m_qrCode, 0, Qt::AlignHCenter);

    auto *url = new QLabel(address, this);
    url->setObjectName(QStringLiteral("address"));
    url->setTextFormat(Qt::PlainText);
    url->setTextInteractionFlags(Qt::TextSelectableByMouse);
    url->setFont(Style::monospacedDigits(font()));
    url->setAlignment(Qt::AlignCenter);
    layout->addWidget(url);

    auto *sameNetwork = new QLabel(qtTrId("project.lan.sameNetworkHint"), this);
    sameNetwork->setObjectName(QStringLiteral("same-network-hint"));
    sameNetwork->setWordWrap(true);
    sameNetwork->setAlignment(Qt::AlignCenter);
    Style::makeSecondary(sameNetwork);
    layout->addWidget(sameNetwork);

    auto *actions = new QHBoxLayout;
    actions->setSpacing(10);
    actions->addStretch(1);
    auto *save = new QPushButton(Icons::symbol(QStringLiteral("square.and.arrow.down")),
                                 qtTrId("project.lan.saveCertificate"),
                                 this);
    save->setObjectName(QStringLiteral("save-certificate"));
    // Not auto-default, so Enter still triggers Done rather than a certificate button.
    save->setAutoDefault(false);
    auto *reveal = new QPushButton(
        Icons::symbol(QStringLiteral("folder")), qtTrId("project.lan.revealCertificate"), this);
    reveal->setObjectName(QStringLiteral("reveal-certificate"));
    reveal->setAutoDefault(false);
    actions->addWidget(save);
    actions->addWidget(reveal);
    actions->addStretch(1);
    layout->addLayout(actions);

    auto *certificateHint = new QLabel(qtTrId("project.lan.certificateHint"), this);
    certificateHint->setObjectName(QStringLiteral("certificate-hint"));
    certificateHint->setWordWrap(true);
    Style::makeCaption(certificateHint);
    layout->addWidget(certificateHint);
    layout->addStretch(1);

    connect(save, &QPushButton::clicked, this, &ProjectLANAccessView::saveCertificateAs);
    connect(reveal, &QPushButton::clicked, this, &ProjectLANAccessView::revealCertificate);
}

void ProjectLANAccessView::saveCertificateAs()
{
    // Only one save dialog at a time; the QPointer clears itself when the dialog deletes itself on
    // close.
    if (m_saveDialog) {
        return;
    }
    // Said before the user picks a place, not after.
    if (!QFileInfo::exists(m_certificates.certificatePath())) {
        showError(
            app::CertificateSharingError(app::CertificateSharingError::Case::CertificateUnavailable)
                .description());
        return;
    }
    // The Documents folder when the platform reports one, else the home folder.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty()) {
        folder = QDir::homePath();
    }
    m_saveDialog = new QFileDialog(this, qtTrId("project.lan.saveCertificate"));
    m_saveDialog->setObjectName(QStringLiteral("save-certificate-dialog"));
    m_saveDialog->setAcceptMode(QFileDialog::AcceptSave);
    m_saveDialog->setFileMode(QFileDialog::AnyFile);
    m_saveDialog->setAttribute(Qt::WA_DeleteOnClose);
    m_saveDialog->setDirectory(folder);
    m_saveDialog->selectFile(app::ProjectCertificateExport::fileName);
    // fileSelected fires only on acceptance; a cancelled dialog just closes and deletes itself,
    // which clears m_saveDialog.
    connect(m_saveDialog, &QFileDialog::fileSelected, this, &ProjectLANAccessView::saveCertificate);
    // open() is window-modal and returns at once, so the write happens later, in saveCertificate.
    m_saveDialog->open();
}

void ProjectLANAccessView::saveCertificate(const QString &path)
{
    if (path.isEmpty()) {
        return;
    }
    // Any std::exception from the copy becomes the alert's text through errorDescription.
    try {
        m_certificates.saveCopy(path);
    } catch (const std::exception &error) {
        showError(app::errorDescription(error));
    }
}

void ProjectLANAccessView::revealCertificate()
{
    try {
        // A copy is exported again on each reveal; when no revealFile service is set the export
        // still happens but nothing is shown.
        const QString copy = m_certificates.exportCopy();
        if (m_services.revealFile) {
            m_services.revealFile(copy);
        }
    } catch (const std::exception &error) {
        showError(app::errorDescription(error));
    }
}

void ProjectLANAccessView::showError(const QString &message)
{
    m_errorMessage = message;
    // A second failure while the alert is open replaces its text instead of stacking another box.
    if (m_alert) {
        AlertBox::setMessage(*m_alert, message);
        return;
    }
    m_alert = AlertBox::open(QMessageBox::Warning,
                             qtTrId("project.lifecycle.error.title"),
                             message,
                             QStringLiteral("lan-error"),
                             this);
    // errorMessage holds the shown message only while the alert is open; closing the alert clears
    // it.
    connect(m_alert, &QMessageBox::finished, this, [this] { m_errorMessage.reset(); });
}

} // namespace tavolen::ui
