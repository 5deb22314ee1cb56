/*
 * Shows the sheet for creating a project and keeps its widgets in step with the
 * app::ProjectCreationForm held in m_form, which holds the name, domain, folder and selected
 * environment. Each user edit writes into m_form and then calls refreshControls, which works out
 * from m_form which folder label shows and whether Create is enabled. The constructor builds the
 * widgets, lays them out, connects them, and only then fills the environment picker and refreshes
 * the controls. A creation runs through BusySheet::runClosable with copies of the callbacks, so a
 * report can still be made after the sheet has closed and been deleted. A new environment is
 * composed in a nested CreateEnvironmentView, whose result comes back through a static coroutine
 * that checks the sheet still exists.
 */
#include "ui/CreateProjectView.h"

#include "core/ComponentCatalog.h"
#include "ui/AlertBox.h"
#include "ui/ElidedLabel.h"
#include "ui/FormLayout.h"
#include "ui/Icons.h"
#include "ui/ProjectPresentation.h"
#include "ui/SidebarStyle.h"
#include "ui/Style.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace tavolen::ui {

// m_form is built from m_environments after that list has been moved in, which only works because
// m_environments is declared before m_form. For the same reason m_environmentArea must be declared
// before m_environment and m_noEnvironment, which use it as their parent.
CreateProjectView::CreateProjectView(QList<core::Environment> environments,
                                     QList<core::EnvironmentDefinition> customDefinitions,
                                     CreateCallback onCreate,
                                     CreateEnvironmentCallback onCreateEnvironment,
                                     ClosedFailureCallback onClosedFailure,
                                     CreateEnvironmentView::CatalogLoader loadCatalog,
                                     QWidget *parent)
    : BusySheet(parent)
    , m_environments(std::move(environments))
    , m_customDefinitions(std::move(customDefinitions))
    , m_onCreate(std::move(onCreate))
    , m_onCreateEnvironment(std::move(onCreateEnvironment))
    , m_onClosedFailure(std::move(onClosedFailure))
    , m_loadCatalog(std::move(loadCatalog))
    , m_form(app::ProjectCreationForm::starting(m_environments))
    , m_name(new QLineEdit(this))
    , m_domain(new QLineEdit(this))
    , m_folder(new ElidedLabel(QString(), this))
    , m_noFolder(new QLabel(qtTrId("project.create.folder.none"), this))
    , m_chooseFolder(new QPushButton(qtTrId("project.create.folder.choose"), this))
    , m_newEnvironment(new QPushButton(
          Icons::symbol(QStringLiteral("plus")), qtTrId("environment.create.newAction"), this))
    , m_environmentArea(new QStackedWidget(this))
    , m_environment(new QComboBox(m_environmentArea))
    , m_noEnvironment(new QWidget(m_environmentArea))
    , m_cancel(new QPushButton(qtTrId("common.cancel"), this))
    , m_create(new QPushButton(qtTrId("project.create.action"), this))
{
    setObjectName(QStringLiteral("create-project"));
    setWindowTitle(qtTrId("project.create.newTitle"));
    setWindowModality(Qt::WindowModal);
    // The sheet deletes itself once closed, so code that may outlive it holds QPointers or copies
    // of callbacks rather than this.
    setAttribute(Qt::WA_DeleteOnClose);
    // Only the width is fixed here; the height is fitted to the laid-out content at the end of the
    // constructor.
    setFixedWidth(600);

    layOutSheet(qtTrId("project.create.newTitle"), makeForm(), makeFooter());
    connectControls();

    // The picker must be filled before refreshControls so that the first state shown reflects the
    // form's starting selection.
    rebuildPicker();
    refreshControls();
    ProjectPresentation::fitHeightToContent(this);
}

QWidget *CreateProjectView::makeForm()
{
    auto *formArea = new QWidget(this);
    auto *formLayout = makeFormAreaLayout(formArea);
    formLayout->addWidget(makeDetails(formArea));
    formLayout->addWidget(makeEnvironmentSection(formArea));
    return formArea;
}

QGroupBox *CreateProjectView::makeDetails(QWidget *form)
{
    auto *details = new QGroupBox(qtTrId("project.create.details"), form);
    auto *detailsLayout = new FormLayout(details);
    detailsLayout->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_name->setObjectName(QStringLiteral("name"));
    m_domain->setObjectName(QStringLiteral("domain"));
    for (QLineEdit *field : {m_name, m_domain}) {
        ProjectPresentation::applyTextFieldStyle(field);
    }
    detailsLayout->addRow(qtTrId("project.create.name"), m_name);
    detailsLayout->addRow(qtTrId("project.create.domain"), m_domain);
    auto *folderRow = new QHBoxLayout;
    folderRow->setSpacing(8);
    m_folder->setObjectName(QStringLiteral("folder"));
    m_noFolder->setObjectName(QStringLiteral("no-folder"));
    Style::makeSecondary(m_noFolder);
    m_chooseFolder->setObjectName(QStringLiteral("choose-folder"));
    // Without this the button would become the default button whenever it has focus, and Return
    // would open the folder chooser instead of pressing Create.
    m_chooseFolder->setAutoDefault(false);
    // The folder label and its placeholder share this slot with the same stretch; refreshControls
    // makes exactly one of them visible.
    folderRow->addWidget(m_folder, 1);
    folderRow->addWidget(m_noFolder, 1);
    folderRow->addWidget(m_chooseFolder);
    detailsLayout->addRow(qtTrId("project.create.folder"), folderRow);
    return details;
}

QGroupBox *CreateProjectView::makeEnvironmentSection(QWidget *form)
{
    auto *environment = new QGroupBox(qtTrId("project.create.environment"), form);
    auto *environmentLayout = new QVBoxLayout(environment);
    environmentLayout->setSpacing(10);
    m_newEnvironment->setObjectName(QStringLiteral("new-environment"));
    m_newEnvironment->setAutoDefault(false);
    environmentLayout->addWidget(m_newEnvironment, 0, Qt::AlignLeft);
    auto *pickerPage = new QWidget(m_environmentArea);
    auto *pickerLayout = new FormLayout(pickerPage);
    pickerLayout->setContentsMargins(0, 0, 0, 0);
    m_environment->setObjectName(QStringLiteral("environment"));
    // Keeps long environment labels from widening the combo box and with it the fixed-width sheet.
    m_environment->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // The section's header names the picker already.
    m_environment->setAccessibleName(qtTrId("project.create.environment"));
    pickerLayout->addRow(m_environment);
    auto *noneLayout = new QHBoxLayout(m_noEnvironment);
    noneLayout->setContentsMargins(0, 0, 0, 0);
    noneLayout->setSpacing(6);
    auto *noneIcon = new QLabel(m_noEnvironment);
    noneIcon->setPixmap(
        Icons::symbol(QStringLiteral("square.stack.3d.up.slash"), Style::secondaryColor(palette()))
            .pixmap(QSize(16, 16)));
    noneLayout->addWidget(noneIcon);
    auto *noneText
        = new QLabel(qtTrId("project.create.environment.noneAvailable"), m_noEnvironment);
    noneText->setWordWrap(true);
    Style::makeSecondary(noneText);
    noneLayout->addWidget(noneText, 1);
    m_noEnvironment->setObjectName(QStringLiteral("no-environment"));
    // Page order matters: index 0 is the picker and index 1 the notice, which rebuildPicker
    // selects by number.
    m_environmentArea->addWidget(pickerPage);
    m_environmentArea->addWidget(m_noEnvironment);
    environmentLayout->addWidget(m_environmentArea);
    return environment;
}

QHBoxLayout *CreateProjectView::makeFooter()
{
    auto *footer = new QHBoxLayout;
    footer->setContentsMargins(20, 12, 20, 12);
    footer->setSpacing(8);
    footer->addStretch(1);
    addButtons(footer, m_cancel, m_create, QStringLiteral("create"));
    return footer;
}

void CreateProjectView::connectControls()
{
    // textEdited fires only for user edits, not for setText, so writing the domain below does not
    // re-enter the domain handler. The domain is replaced only when the form's value differs, so
    // an unchanged domain keeps its cursor position.
    connect(m_name, &QLineEdit::textEdited, this, [this](const QString &text) {
        m_form.changeName(text);
        if (m_domain->text() != m_form.localDomain) {
            m_domain->setText(m_form.localDomain);
        }
        refreshControls();
    });
    connect(m_domain, &QLineEdit::textEdited, this, [this](const QString &text) {
        m_form.localDomain = text;
        refreshControls();
    });
    // activated fires only for a user choice, and each item's data holds the environment's id, so
    // programmatic index changes never overwrite the form's selection.
    connect(m_environment, &QComboBox::activated, this, [this](int index) {
        m_form.selectedEnvironmentID = m_environment->itemData(index).toString();
        refreshControls();
    });
    connect(m_chooseFolder, &QPushButton::clicked, this, &CreateProjectView::chooseFolder);
    connect(
        m_newEnvironment, &QPushButton::clicked, this, &CreateProjectView::showCreateEnvironment);
    connect(m_cancel, &QPushButton::clicked, this, &CreateProjectView::reject);
    connect(m_create, &QPushButton::clicked, this, &CreateProjectView::create);
}

void CreateProjectView::chooseFolder()
{
    // At most one chooser is open; the QPointer clears itself once the dialog deletes itself on
    // close, allowing a new one.
    if (m_folderDialog) {
        return;
    }
    m_folderDialog = new QFileDialog(this, qtTrId("project.create.folder.choose"));
    m_folderDialog->setObjectName(QStringLiteral("folder-dialog"));
    m_folderDialog->setFileMode(QFileDialog::Directory);
    m_folderDialog->setOption(QFileDialog::ShowDirsOnly);
    m_folderDialog->setAttribute(Qt::WA_DeleteOnClose);
    if (m_form.directoryURL) {
        m_folderDialog->setDirectoryUrl(*m_form.directoryURL);
    }
    connect(m_folderDialog, &QFileDialog::fileSelected, this, &CreateProjectView::setFolder);
    // open() shows the dialog window-modally without blocking; a chosen folder arrives through
    // fileSelected.
    m_folderDialog->open();
}

void CreateProjectView::setFolder(const QString &path)
{
    // An empty path leaves the earlier folder in place.
    if (path.isEmpty()) {
        return;
    }
    m_form.directoryURL = QUrl::fromLocalFile(path);
    refreshControls();
}

void CreateProjectView::showCreateEnvironment()
{
    // A second click while the environment sheet is open does nothing.
    if (m_environmentSheet) {
        return;
    }
    // The lambda captures a guarded pointer and a copy of the callback rather than this, so the
    // coroutine can run to its end even if this sheet is deleted meanwhile.
    auto onCreate = [view = QPointer(this),
                     callback = m_onCreateEnvironment](core::EnvironmentBuildDraft draft) {
        return createEnvironment(view, callback, std::move(draft));
    };
    m_environmentSheet = new CreateEnvironmentView(onCreate, m_loadCatalog, this);
    m_environmentSheet->open();
}

QCoro::Task<QString>
CreateProjectView::createEnvironment(QPointer<CreateProjectView> view,
                                     CreateEnvironmentCallback onCreateEnvironment,
                                     core::EnvironmentBuildDraft draft)
{
    // A failure goes back to the create-environment sheet unchanged.
    core::EnvironmentDefinition definition = co_await onCreateEnvironment(std::move(draft));
    // The sheet may have closed and been deleted while the environment was being created, so it is
    // told only if it still exists; the new id is returned either way.
    if (view) {
        view->environmentCreated(definition);
    }
    co_return QString(definition.id);
}

void CreateProjectView::environmentCreated(const core::EnvironmentDefinition &definition)
{
    // A built-in catalog is constructed for each call and handed to the form together with the
    // current environments and custom definitions.
    const core::BuiltInComponentCatalog catalog;
    m_form.addCreatedDefinition(definition, m_environments, m_customDefinitions, catalog);
    rebuildPicker();
    refreshControls();
}

void CreateProjectView::create()
{
    // create() is public and can be called while the button is disabled, so the same conditions
    // that disable the button are checked again here.
    if (isBusy() || !m_form.canCreate()) {
        return;
    }
    // When the form yields no input, nothing starts and nothing is reported.
    std::optional<app::ProjectCreationInput> input = m_form.input(m_customDefinitions);
    if (!input) {
        return;
    }
    // The creation captures copies of the callback and the input, so it does not touch the sheet
    // once it is running.
    auto creation = [onCreate = m_onCreate, input = std::move(*input)] { return onCreate(input); };
    // The report is copied so it can be used after the sheet is gone; a null callback skips it,
    // and a null error selects the generic message.
    auto afterClosing = [report = m_onClosedFailure](const std::exception *error) {
        if (report) {
            report(qtTrId(messageKey(error)));
        }
    };
    runClosable(creation, afterClosing);
}

// Enables or disables Create whenever the busy state changes.
void CreateProjectView::busyChanged()
{
    refreshControls();
}

const char *CreateProjectView::messageKey(const std::exception *error)
{
    // QT_TRID_NOOP only marks the id for extraction and yields it unchanged; qtTrId translates it
    // at display time.
    return error ? app::ProjectCreationRules::errorKey(*error)
                 : QT_TRID_NOOP("project.create.error.generic");
}

// A further failure while the alert is open replaces that alert's text instead of opening a second
// one. The key stays recorded for errorMessageKey() until the alert is closed.
void CreateProjectView::failed(const std::exception *error)
{
    const char *key = messageKey(error);
    m_errorMessageKey = key;
    if (m_alert) {
        AlertBox::setMessage(*m_alert, qtTrId(key));
        return;
    }
    m_alert = AlertBox::open(QMessageBox::Warning,
                             qtTrId("project.create.error.title"),
                             qtTrId(key),
                             QStringLiteral("create-project-error"),
                             this);
    connect(m_alert, &QMessageBox::finished, this, [this] { m_errorMessageKey = nullptr; });
}

void CreateProjectView::rebuildPicker()
{
    const QList<core::Environment> offered = m_form.offeredEnvironments(m_environments);
    // Signals stay blocked while the list is cleared and refilled, so the temporary index changes
    // reach no listener.
    const QSignalBlocker block(m_environment);
    m_environment->clear();
    for (const core::Environment &entry : offered) {
        m_environment->addItem(ProjectPresentation::environmentLabel(entry), entry.id);
    }
    // A selection without an entry stays the selection and shows nothing selected.
    m_environment->setCurrentIndex(
        m_form.selectedEnvironmentID ? m_environment->findData(*m_form.selectedEnvironmentID) : -1);
    // With no offered environments the notice page (index 1) replaces the picker.
    m_environmentArea->setCurrentIndex(offered.isEmpty() ? 1 : 0);
}

void CreateProjectView::refreshControls()
{
    const bool hasFolder = m_form.directoryURL.has_value();
    m_folder->setVisible(hasFolder);
    m_noFolder->setVisible(!hasFolder);
    if (hasFolder) {
        m_folder->setFullText(m_form.directoryURL->toLocalFile());
    }
    // Create needs both a form that can create and no creation already running.
    m_create->setEnabled(m_form.canCreate() && !isBusy());
}

} // namespace tavolen::ui
