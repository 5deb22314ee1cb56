/*
 * Builds the start-up settings group and keeps it in step with a shared
 * LaunchAtLoginSettingsModel: user actions go to the model, and each of the model's three change
 * signals, as well as showing the section, leads to update(), which redraws the toggle, the
 * approval row and the error from the model's state.
 */
#include "ui/LaunchAtLoginSection.h"

#include "ui/Style.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace tavolen::ui {

LaunchAtLoginSection::LaunchAtLoginSection(std::shared_ptr<app::LaunchAtLoginSettingsModel> model,
                                           QWidget *parent)
    : QGroupBox(qtTrId("settings.startup"), parent)
    , m_model(std::move(model))
    , m_toggle(new QCheckBox(qtTrId("settings.startup.launchAtLogin"), this))
    , m_approval(new QWidget(this))
    , m_error(new QLabel(this))
{
    setObjectName(QStringLiteral("settings-startup"));
    auto *layout = new QVBoxLayout(this);
    m_toggle->setObjectName(QStringLiteral("launch-at-login"));
    layout->addWidget(m_toggle);

    auto *approvalLayout = new QHBoxLayout(m_approval);
    approvalLayout->setContentsMargins(0, 0, 0, 0);
    auto *waiting = new QLabel(qtTrId("settings.startup.approvalRequired"), m_approval);
    waiting->setWordWrap(true);
    Style::makeSecondary(waiting);
    approvalLayout->addWidget(waiting, 1);
    auto *open = new QPushButton(qtTrId("settings.startup.openLoginItems"), m_approval);
    approvalLayout->addWidget(open);
    m_approval->setObjectName(QStringLiteral("approval-required"));
    layout->addWidget(m_approval);

    m_error->setObjectName(QStringLiteral("launch-at-login-error"));
    m_error->setTextFormat(Qt::PlainText);
    m_error->setWordWrap(true);
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    Style::setTextColor(m_error, Style::statusColor(Style::Status::Negative, palette()));
    layout->addWidget(m_error);

    // Calling update() right after setEnabled is what puts the check box back when the model
    // stayed unchanged, since no change signal arrives to do so.
    connect(m_toggle, &QCheckBox::toggled, this, [this](bool enabled) {
        m_model->setEnabled(enabled);
        // A change that did not take leaves the model as it was, and tells nobody.
        update();
    });
    connect(open, &QPushButton::clicked, this, [this] { m_model->openSystemSettingsLoginItems(); });
    connect(m_model.get(),
            &app::LaunchAtLoginSettingsModel::isEnabledChanged,
            this,
            &LaunchAtLoginSection::update);
    connect(m_model.get(),
            &app::LaunchAtLoginSettingsModel::requiresApprovalChanged,
            this,
            &LaunchAtLoginSection::update);
    connect(m_model.get(),
            &app::LaunchAtLoginSettingsModel::errorMessageChanged,
            this,
            &LaunchAtLoginSection::update);
    update();
}

void LaunchAtLoginSection::showEvent(QShowEvent *event)
{
    QGroupBox::showEvent(event);
    // The system state may have changed while the section was hidden, so the model is refreshed
    // before redrawing.
    m_model->refresh();
    update();
}

void LaunchAtLoginSection::update()
{
    {
        // Blocked so that setting the box from the model does not emit toggled and send the same
        // value back to setEnabled.
        const QSignalBlocker block(m_toggle);
        m_toggle->setChecked(m_model->isEnabled());
    }
    m_approval->setVisible(m_model->requiresApproval());
    m_error->setText(m_model->errorMessageText());
    // Visibility follows whether the model has an error at all, not whether the text is empty.
    m_error->setVisible(m_model->errorMessage().has_value());
}

} // namespace tavolen::ui
