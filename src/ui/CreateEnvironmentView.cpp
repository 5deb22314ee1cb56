/*
 * Builds the create-environment sheet and keeps its pickers in step with a CreateEnvironmentState.
 * Each picker change writes to the state and then rebuilds all three pickers, because each choice
 * narrows the others. The first show starts an asynchronous load of the version catalog, which
 * normalizes the state when it arrives. Create hands a draft to the callback through
 * BusySheet::run. While busy, the footer shows progress and every control is disabled; a failure
 * opens an alert and exposes its message through errorMessage() until the alert is finished.
 */
#include "ui/CreateEnvironmentView.h"

#include "app/ErrorDescription.h"
#include "ui/AlertBox.h"
#include "ui/FormLayout.h"
#include "ui/Icons.h"
#include "ui/SidebarStyle.h"
#include "ui/Spinner.h"
#include "ui/Style.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace tavolen::ui {

CreateEnvironmentView::CreateEnvironmentView(CreateCallback onCreate,
                                             CatalogLoader loadCatalog,
                                             QWidget *parent)
    : BusySheet(parent)
    , m_onCreate(std::move(onCreate))
    , m_loadCatalog(std::move(loadCatalog))
    , m_webServer(new QComboBox(this))
    , m_php(new QComboBox(this))
    , m_database(new QComboBox(this))
    , m_node(new QCheckBox(qtTrId("project.builder.node"), this))
    , m_spinner(new Spinner(16, this))
    , m_progress(new QLabel(qtTrId("environment.create.progress"), this))
    , m_cancel(new QPushButton(qtTrId("common.cancel"), this))
    , m_create(new QPushButton(qtTrId("environment.create.action"), this))
{
    setObjectName(QStringLiteral("create-environment"));
    setWindowTitle(qtTrId("environment.create.title"));
    setWindowModality(Qt::WindowModal);
    // The sheet is deleted on close, which is why both coroutines reach it only through a
    // QPointer.
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedWidth(520);

    layOutSheet(qtTrId("environment.create.title"), makeForm(), makeFooter());
    connectControls();

    // Fills the pickers from the built-in fallback lists until the catalog arrives.
    updatePickers();
    // Hides the spinner and progress text, since nothing runs yet.
    updateFooter();
}

QWidget *CreateEnvironmentView::makeForm()
{
    auto *form = new QWidget(this);
    auto *formLayout = makeFormAreaLayout(form);
    formLayout->addWidget(makeConfiguration(form));
    formLayout->addWidget(makeNotice(form));
    return form;
}

QWidget *CreateEnvironmentView::makeConfiguration(QWidget *form)
{
    auto *configuration = new QGroupBox(qtTrId("environment.create.configuration"), form);
    auto *pickers = new FormLayout(configuration);
    m_webServer->setObjectName(QStringLiteral("web-server"));
    m_php->setObjectName(QStringLiteral("php"));
    m_database->setObjectName(QStringLiteral("database"));
    m_node->setObjectName(QStringLiteral("node"));
    pickers->addRow(qtTrId("project.builder.webServer"), m_webServer);
    pickers->addRow(qtTrId("project.builder.php"), m_php);
    pickers->addRow(qtTrId("project.builder.database"), m_database);
    pickers->addRow(QString(), m_node);
    return configuration;
}

// The notice about components from third parties.
QWidget *CreateEnvironmentView::makeNotice(QWidget *form)
{
    auto *notice = new QGroupBox(form);
    auto *noticeLayout = new QHBoxLayout(notice);
    noticeLayout->setSpacing(8);
    auto *noticeIcon = new QLabel(notice);
    noticeIcon->setPixmap(
        Icons::symbol(QStringLiteral("arrow.down.circle"), Style::secondaryColor(palette()))
            .pixmap(QSize(16, 16)));
    noticeLayout->addWidget(noticeIcon, 0, Qt::AlignTop);
    auto *noticeText = new QLabel(qtTrId("environment.create.thirdPartyNotice"), notice);
    noticeText->setObjectName(QStringLiteral("third-party-notice"));
    noticeText->setWordWrap(true);
    Style::makeCaption(noticeText);
    noticeLayout->addWidget(noticeText, 1);
    return notice;
}

// The progress while a creation runs, then Cancel and Create.
QHBoxLayout *CreateEnvironmentView::makeFooter()
{
    auto *footer = new QHBoxLayout;
    footer->setContentsMargins(20, 12, 20, 12);
    footer->setSpacing(8);
    footer->addWidget(m_spinner);
    Style::makeSecondary(m_progress);
    m_progress->setObjectName(QStringLiteral("progress"));
    footer->addWidget(m_progress);
    footer->addStretch(1);
    addButtons(footer, m_cancel, m_create, QStringLiteral("create"));
    return footer;
}

void CreateEnvironmentView::connectControls()
{
    connect(m_webServer, &QComboBox::currentIndexChanged, this, [this](int index) {
        // An index of -1 means the box has no selection and carries nothing to store.
        if (index >= 0) {
            m_state.selectWebServer(m_webServer->itemData(index).toString());
            updatePickers();
        }
    });
    connect(m_php, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index >= 0) {
            m_state.phpVersion = m_php->itemData(index).toString();
            updatePickers();
        }
    });
    connect(m_database, &QComboBox::currentIndexChanged, this, [this](int index) {
        // The box's item data is only the choice's id, so the full choice is taken from the list
        // kept in parallel with the items.
        if (index >= 0 && index < m_offeredDatabases.size()) {
            m_state.databaseChoice = m_offeredDatabases.at(index);
            updatePickers();
        }
    });
    // Node.js does not affect compatibility, so toggling it needs no rebuild.
    connect(m_node, &QCheckBox::toggled, this, [this](bool on) { m_state.includesNode = on; });
    connect(m_cancel, &QPushButton::clicked, this, &CreateEnvironmentView::reject);
    connect(m_create, &QPushButton::clicked, this, &CreateEnvironmentView::create);
}

void CreateEnvironmentView::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // showEvent runs on every show, but the flag limits the catalog load to one request.
    if (!m_catalogRequested && m_loadCatalog) {
        m_catalogRequested = true;
        loadVersionCatalog(QPointer(this), m_loadCatalog);
    }
}

QCoro::Task<void> CreateEnvironmentView::loadVersionCatalog(QPointer<CreateEnvironmentView> view,
                                                            CatalogLoader loader)
{
    core::EnvironmentVersionCatalogSnapshot snapshot = co_await loader();
    // The sheet may have been closed and deleted while the loader ran; the snapshot is then
    // dropped.
    if (!view) {
        co_return;
    }
    view->m_state.applyVersionCatalog(std::move(snapshot));
    view->updatePickers();
}

void CreateEnvironmentView::create()
{
    // A second click during a creation is ignored, on top of the disabled button.
    if (isBusy()) {
        return;
    }
    // The callback and the draft are copied now, so the operation keeps the composition as it was
    // when Create was pressed; ignoringResult discards the returned identifier.
    auto creation = [onCreate = m_onCreate, draft = m_state.draft()] {
        return ignoringResult(onCreate(draft));
    };
    run(creation);
}

void CreateEnvironmentView::busyChanged()
{
    updateFooter();
}

void CreateEnvironmentView::failed(const std::exception *error)
{
    // Without a description the alert's title says what failed.
    const QString message = error ? app::errorDescription(*error) : QString();
    // Set while the alert is open and cleared when it finishes, so errorMessage() reflects only
    // the alert on screen.
    m_errorMessage = message;
    QMessageBox *alert = AlertBox::open(QMessageBox::Warning,
                                        qtTrId("environment.create.error.title"),
                                        message,
                                        QStringLiteral("create-environment-error"),
                                        this);
    // Capturing this is sound because the alert's parent is this sheet.
    connect(alert, &QMessageBox::finished, this, [this] { m_errorMessage.reset(); });
}

void CreateEnvironmentView::updatePickers()
{
    // With the signals blocked, clearing and refilling the boxes cannot call the handlers, which
    // would write passing indexes back into the state.
    const QSignalBlocker blockWebServer(m_webServer);
    const QSignalBlocker blockPHP(m_php);
    const QSignalBlocker blockDatabase(m_database);

    m_webServer->clear();
    for (const QString &id : m_state.availableWebServerIDs()) {
        m_webServer->addItem(CreateEnvironmentState::webServerTitle(id), id);
    }
    // findData gives -1 when the selected server is not offered, and the box then shows no current
    // item.
    m_webServer->setCurrentIndex(m_webServer->findData(m_state.webServerID));

    m_php->clear();
    for (const QString &version : m_state.availablePHPVersions()) {
        m_php->addItem(qtTrId("environment.create.phpVersion").arg(version), version);
    }
    m_php->setCurrentIndex(m_php->findData(m_state.phpVersion));

    m_database->clear();
    m_offeredDatabases = m_state.availableDatabaseChoices();
    for (const DatabaseChoice &choice : std::as_const(m_offeredDatabases)) {
        m_database->addItem(choice.title(), choice.id());
    }
    // indexOf compares whole choices, so the no-database entry matches when nothing is selected.
    m_database->setCurrentIndex(int(m_offeredDatabases.indexOf(m_state.databaseChoice)));

    // Blocked so that restoring the check state does not run the toggle handler.
    const QSignalBlocker blockNode(m_node);
    m_node->setChecked(m_state.includesNode);
}

void CreateEnvironmentView::updateFooter()
{
    m_spinner->setVisible(isBusy());
    m_progress->setVisible(isBusy());
    m_cancel->setEnabled(!isBusy());
    m_create->setEnabled(!isBusy());
    for (QWidget *picker : {static_cast<QWidget *>(m_webServer),
                            static_cast<QWidget *>(m_php),
                            static_cast<QWidget *>(m_database),
                            static_cast<QWidget *>(m_node)}) {
        // The pickers stay disabled while busy, so the draft on screen matches the one being
        // created.
        picker->setEnabled(!isBusy());
    }
}

} // namespace tavolen::ui
