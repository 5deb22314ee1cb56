/*
 * Builds the sheet for editing a project: a facts block with the state and folder, the name,
 * domain, LAN access and environment fields, a hint, and a footer with spinner, cancel and save.
 * Each edit writes into m_form and calls refreshControls(), which rebuilds
 * app::ProjectSettingsRules from the project, the form, the custom definitions and the busy flag.
 * From those rules it decides what may be edited, which hint shows, and whether and how save is
 * offered. save() hands the rules' input to the callback through run(); the busyChanged() and
 * failed() overrides refresh the controls and show errors.
 */
#include "ui/ProjectSettingsView.h"

#include "app/ErrorDescription.h"
#include "ui/AlertBox.h"
#include "ui/ElidedLabel.h"
#include "ui/FormLayout.h"
#include "ui/ProjectPresentation.h"
#include "ui/SidebarStyle.h"
#include "ui/Spinner.h"
#include "ui/Style.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace tavolen::ui {

// m_form is built from m_project rather than from the moved-from parameter; this holds because
// m_project is declared before m_form. The fields are parented to m_formArea so that disabling
// that one widget disables all of them.
ProjectSettingsView::ProjectSettingsView(core::Project project,
                                         QList<core::Environment> environments,
                                         QList<core::EnvironmentDefinition> customDefinitions,
                                         SaveCallback onSave,
                                         QWidget *parent)
    : BusySheet(parent)
    , m_project(std::move(project))
    , m_environments(std::move(environments))
    , m_customDefinitions(std::move(customDefinitions))
    , m_onSave(std::move(onSave))
    , m_form(app::ProjectSettingsForm::of(m_project))
    , m_state(new QLabel(this))
    , m_folder(new ElidedLabel(QString(), this))
    , m_formArea(new QWidget(this))
    , m_name(new QLineEdit(m_formArea))
    , m_domain(new QLineEdit(m_formArea))
    , m_lanAccess(new QCheckBox(qtTrId("project.settings.lanAccess"), m_formArea))
    , m_environment(new QComboBox(m_formArea))
    , m_hint(new QLabel(this))
    , m_spinner(new Spinner(16, this))
    , m_cancel(new QPushButton(qtTrId("common.cancel"), this))
    , m_save(new QPushButton(this))
{
    setObjectName(QStringLiteral("project-settings"));
    setWindowTitle(qtTrId("project.settings.title"));
    setWindowModality(Qt::WindowModal);
    // Closing the sheet deletes it, so anything holding it must expect the pointer to go away.
    setAttribute(Qt::WA_DeleteOnClose);
    // Only the width is fixed; the height is fitted to the content, again whenever the hint
    // appears, disappears or changes.
    setFixedWidth(520);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(18);
    layout->addWidget(makeSheetTitle(qtTrId("project.settings.title"), TitleMargins::None));
    layout->addLayout(makeFacts());
    layout->addWidget(makeForm());
    layout->addWidget(makeHint());
    layout->addLayout(makeFooter());
    connectControls();

    // The builders leave the state text, hint and save label empty, so this first refresh fills
    // them before the height is fitted.
    refreshControls();
    ProjectPresentation::fitHeightToContent(this);
}

QLayout *ProjectSettingsView::makeFacts()
{
    auto *facts = new FormLayout;
    facts->setHorizontalSpacing(16);
    facts->setVerticalSpacing(8);
    m_state->setObjectName(QStringLiteral("state"));
    facts->addRow(qtTrId("project.settings.state"), m_state);
    m_folder->setObjectName(QStringLiteral("folder"));
    m_folder->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A local folder shows as a path; any other URL shows in full.
    m_folder->setFullText(m_project.directoryURL.isLocalFile()
                              ? m_project.directoryURL.toLocalFile()
                              : m_project.directoryURL.toString());
    facts->addRow(qtTrId("project.settings.folder"), m_folder);
    return facts;
}

QWidget *ProjectSettingsView::makeForm()
{
    auto *formLayout = new QVBoxLayout(m_formArea);
    formLayout->setContentsMargins(0, 0, 0, 0);
    formLayout->setSpacing(12);
    formLayout->addWidget(makeDetails());
    formLayout->addWidget(makeEnvironmentSection());
    return m_formArea;
}

QGroupBox *ProjectSettingsView::makeDetails()
{
    auto *details = new QGroupBox(m_formArea);
    auto *detailsLayout = new FormLayout(details);
    detailsLayout->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_name->setObjectName(QStringLiteral("name"));
    m_domain->setObjectName(QStringLiteral("domain"));
    for (QLineEdit *field : {m_name, m_domain}) {
        ProjectPresentation::applyTextFieldStyle(field);
    }
    // The fields are filled from the form once; setProject() later never rewrites them, so the
    // user's edits survive project updates.
    m_name->setText(m_form.name);
    m_domain->setText(m_form.localDomain);
    detailsLayout->addRow(qtTrId("project.settings.name"), m_name);
    detailsLayout->addRow(qtTrId("project.settings.domain"), m_domain);
    m_lanAccess->setObjectName(QStringLiteral("lan-access"));
    // This runs before connectControls(), so the toggled signal it may emit reaches no handler
    // yet.
    m_lanAccess->setChecked(m_form.lanAccessEnabled);
    detailsLayout->addRow(m_lanAccess);
    return details;
}

QGroupBox *ProjectSettingsView::makeEnvironmentSection()
{
    auto *environment = new QGroupBox(qtTrId("project.create.environment"), m_formArea);
    auto *environmentLayout = new FormLayout(environment);
    m_environment->setObjectName(QStringLiteral("environment"));
    m_environment->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    for (const core::Environment &entry : std::as_const(m_environments)) {
        // The item data is the environment id, which the activated handler reads back into the
        // form.
        m_environment->addItem(ProjectPresentation::environmentLabel(entry), entry.id);
    }
    // A selection without an entry shows nothing selected; it stays the selection.
    m_environment->setCurrentIndex(
        m_form.selectedEnvironmentID ? m_environment->findData(*m_form.selectedEnvironmentID) : -1);
    // The section's header names the picker already.
    m_environment->setAccessibleName(qtTrId("project.create.environment"));
    // The row has no label of its own, since the group box title names it.
    environmentLayout->addRow(m_environment);
    return environment;
}

QWidget *ProjectSettingsView::makeHint()
{
    m_hint->setObjectName(QStringLiteral("hint"));
    m_hint->setWordWrap(true);
    Style::makeCaption(m_hint);
    return m_hint;
}

QHBoxLayout *ProjectSettingsView::makeFooter()
{
    auto *footer = new QHBoxLayout;
    footer->addWidget(m_spinner);
    footer->addStretch(1);
    // The save button's text is set by refreshControls(), because the rules choose the action key.
    addButtons(footer, m_cancel, m_save, QStringLiteral("save"));
    return footer;
}

void ProjectSettingsView::connectControls()
{
    // textEdited fires only on user edits, not on setText(), so filling the fields never writes
    // back into the form.
    connect(m_name, &QLineEdit::textEdited, this, [this](const QString &text) {
        m_form.name = text;
        refreshControls();
    });
    connect(m_domain, &QLineEdit::textEdited, this, [this](const QString &text) {
        m_form.localDomain = text;
        refreshControls();
    });
    connect(m_lanAccess, &QCheckBox::toggled, this, [this](bool on) {
        m_form.lanAccessEnabled = on;
        refreshControls();
    });
    // activated fires only on a user choice; for example picking the third item stores the id of
    // the third entry in m_environments.
    connect(m_environment, &QComboBox::activated, this, [this](int index) {
        m_form.selectedEnvironmentID = m_environment->itemData(index).toString();
        refreshControls();
    });
    connect(m_cancel, &QPushButton::clicked, this, &ProjectSettingsView::reject);
    connect(m_save, &QPushButton::clicked, this, &ProjectSettingsView::save);
}

app::ProjectSettingsRules ProjectSettingsView::rules() const
{
    // The rules are a fresh value built from current state on every call, including whether a save
    // runs.
    return app::ProjectSettingsRules(m_project, m_form, m_customDefinitions, isBusy());
}

void ProjectSettingsView::setProject(core::Project project)
{
    // Only the project is replaced; m_form keeps whatever the user has typed.
    m_project = std::move(project);
    refreshControls();
}

void ProjectSettingsView::save()
{
    const app::ProjectSettingsRules current = rules();
    // canSave() includes the busy flag, so a click while a save runs does nothing.
    if (!current.canSave()) {
        return;
    }
    std::optional<app::ProjectSettingsInput> input = current.input();
    if (!input) {
        return;
    }
    // The task captures its own copy of the callback and the moved input, so it does not read the
    // form again while it runs.
    auto saving = [onSave = m_onSave, input = std::move(*input)] { return onSave(input); };
    run(saving);
}

void ProjectSettingsView::busyChanged()
{
    refreshControls();
}

void ProjectSettingsView::failed(const std::exception *error)
{
    // A known error maps to a translated key; any other error gives its description; a null error
    // gives the generic text.
    const char *key = error ? app::ProjectSettingsRules::errorKey(*error) : nullptr;
    const QString message = key     ? qtTrId(key)
                            : error ? app::errorDescription(*error)
                                    : qtTrId("project.create.error.generic");
    m_errorMessage = message;
    // While the box is still open, only its text changes, so repeated failures never stack boxes.
    if (m_alert) {
        AlertBox::setMessage(*m_alert, message);
        return;
    }
    m_alert = AlertBox::open(QMessageBox::Warning,
                             qtTrId("project.lifecycle.error.title"),
                             message,
                             QStringLiteral("settings-error"),
                             this);
    // However the box closes, the message is cleared.
    connect(m_alert, &QMessageBox::finished, this, [this] { m_errorMessage.reset(); });
}

void ProjectSettingsView::refreshControls()
{
    // The state row, form, hint, spinner and buttons are all derived again here on every edit,
    // project change and busy change.
    const app::ProjectSettingsRules current = rules();
    const core::ProjectState::Case state = m_project.state.kind();
    m_state->setText(ProjectPresentation::stateText(state));
    Style::setTextColor(m_state,
                        Style::statusColor(ProjectPresentation::stateStatus(state), palette()));
    m_formArea->setEnabled(current.isFormEnabled());
    const char *hint = current.hintKey();
    const QString hintText = hint ? qtTrId(hint) : QString();
    // The visibility test is true when they disagree: hidden while a hint exists, or shown with
    // none. The box is refitted only on a real change, so typing does not resize the sheet each
    // time.
    if (hintText != m_hint->text() || m_hint->isHidden() == (hint != nullptr)) {
        m_hint->setText(hintText);
        m_hint->setVisible(hint != nullptr);
        ProjectPresentation::fitHeightToContent(this);
    }
    m_spinner->setVisible(isBusy());
    // Cancel is off while busy, which keeps the sheet from being dismissed mid-save.
    m_cancel->setEnabled(!isBusy());
    m_save->setEnabled(current.canSave());
    m_save->setText(qtTrId(current.saveActionKey()));
}

} // namespace tavolen::ui
