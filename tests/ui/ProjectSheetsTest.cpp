// The project sheets on the application's view model: settings refuse to close while they work,
// creation closes at any time and its failure still reaches the user, and both keep the user's
// values on failure; the logs sheet reads in a loop that its
// choice restarts and its closing ends; the LAN sheet shows the address and hands on only a copy
// of the certificate.
#include "app/LocalDomainValidator.h"
#include "core/Error.h"
#include "core/Files.h"
#include "ui/CreateEnvironmentView.h"
#include "ui/CreateProjectView.h"
#include "ui/EmptyStateView.h"
#include "ui/ProjectLANAccessView.h"
#include "ui/ProjectLogsView.h"
#include "ui/ProjectSettingsView.h"
#include "ui/ProjectsView.h"
#include "ui/QRCodeView.h"

#include "ProjectsScenery.h"
#include "ShellFixture.h"
#include "support/CaseName.h"
#include "support/PrintTo.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tavolen::ui {
namespace {

using testing::settle;
using testing::waitUntil;

// Sets the text and then emits textEdited itself, because QLineEdit::setText emits only
// textChanged. Views that listen to textEdited react as if the user had typed.
void type(QLineEdit *field, const QString &text)
{
    field->setText(text);
    emit field->textEdited(text);
}

class ProjectSheetsTest : public ::testing::Test
{
protected:
    // Each test starts with the two built-in environments apache-php-8.4 and nginx-php-8.4
    // prepared in the scenery.
    ProjectSheetsTest()
    {
        testing::useEnglish();
        m_scenery.prepareBuiltIn(QStringLiteral("apache-php-8.4"));
        m_scenery.prepareBuiltIn(QStringLiteral("nginx-php-8.4"));
    }

    // Puts the projects into the fake storage, builds a new ProjectsView over the scenery's
    // services, replacing any earlier page, and shows it. It then waits until there is one row per
    // stored project and the view model is no longer refreshing.
    ProjectsView &page(QList<core::Project> projects)
    {
        m_scenery.storage->stored = std::move(projects);
        m_page = std::make_unique<ProjectsView>(m_scenery.services());
        m_page->show();
        // EXPECT rather than ASSERT, because the method returns a reference: a timeout is recorded
        // as a failure, but the page is still handed back.
        EXPECT_TRUE(waitUntil([this] {
            return m_page->rows().size() == m_scenery.storage->stored.size()
                   && !m_page->viewModel().isRefreshing();
        }));
        return *m_page;
    }

    // Opens the create sheet on `projects` and fills it in with a new folder of that name.
    CreateProjectView *fillCreateSheet(ProjectsView &projects, const QString &name)
    {
        projects.showCreateProject();
        CreateProjectView *sheet = projects.createSheet();
        type(sheet->findChild<QLineEdit *>(QStringLiteral("name")), name);
        const QString folder = m_scenery.folderPath(QStringLiteral("Sites/") + name);
        // The folder has to exist before the dialog can be pointed at it.
        QDir().mkpath(folder);
        sheet->chooseFolder();
        auto *dialog = sheet->findChild<QFileDialog *>(QStringLiteral("folder-dialog"));
        dialog->setDirectory(folder);
        // QFileDialog's accept is not public, so it is called by name through the meta-object,
        // which reaches it as a slot.
        QMetaObject::invokeMethod(dialog, "accept");
        settle();
        // Fails the test if a name plus a folder are not enough for the form to allow creation.
        EXPECT_TRUE(sheet->form().canCreate());
        return sheet;
    }

    // The scenery holds the fake storage and runtime whose gates and failure fields the tests set.
    testing::ProjectsScenery m_scenery;
    // Owned here so that page() can replace it and the page lives to the end of the test.
    std::unique_ptr<ProjectsView> m_page;
};

// ---- Settings

TEST_F(ProjectSheetsTest, SettingsCannotBeClosedWhileSavingAndCloseWhenSaved)
{
    const core::Project shop = m_scenery.project(QStringLiteral("Shop"));
    ProjectsView &projects = page({shop});
    projects.showSettings(shop);
    // QPointer, because the sheet may be deleted once it closes; the wait below accepts either a
    // null pointer or a hidden sheet.
    QPointer<ProjectSettingsView> sheet = projects.settingsSheet();
    auto *save = sheet->findChild<QPushButton *>(QStringLiteral("save"));
    auto *cancel = sheet->findChild<QPushButton *>(QStringLiteral("cancel"));
    // Save starts disabled, before any change has been made.
    EXPECT_FALSE(save->isEnabled());
    // The same name with spaces around it counts as unchanged, so save stays disabled.
    type(sheet->findChild<QLineEdit *>(QStringLiteral("name")), QStringLiteral("  Shop  "));
    EXPECT_FALSE(save->isEnabled());
    type(sheet->findChild<QLineEdit *>(QStringLiteral("name")), QStringLiteral("Shop 2"));
    ASSERT_TRUE(save->isEnabled());

    // Holding the storage gate named "save" keeps the save pending, so the sheet can be checked
    // halfway through.
    m_scenery.storage->gate.hold(QStringLiteral("save"));
    save->click();
    EXPECT_TRUE(sheet->isSaving());
    EXPECT_FALSE(save->isEnabled());
    EXPECT_FALSE(cancel->isEnabled());
    EXPECT_FALSE(sheet->findChild<QLineEdit *>(QStringLiteral("name"))->isEnabled());
    // While saving, both reject and close are refused and the sheet stays visible; cancel and the
    // name field are disabled too.
    sheet->reject();
    EXPECT_FALSE(sheet->close());
    EXPECT_TRUE(sheet->isVisible());

    // Releasing the gate lets the save finish. The sheet then closes itself and the new name
    // reaches the view model.
    m_scenery.storage->gate.release(QStringLiteral("save"));
    ASSERT_TRUE(waitUntil([&] { return !sheet || !sheet->isVisible(); }));
    EXPECT_EQ(projects.viewModel().projects().first().name, QStringLiteral("Shop 2"));
}

TEST_F(ProjectSheetsTest, AFailedSaveShowsItsTextAndKeepsTheValues)
{
    const core::Project shop = m_scenery.project(QStringLiteral("Shop"));
    const core::Project blog = m_scenery.project(QStringLiteral("Blog"));
    ProjectsView &projects = page({shop, blog});
    projects.showSettings(blog);
    ProjectSettingsView *sheet = projects.settingsSheet();
    auto *domain = sheet->findChild<QLineEdit *>(QStringLiteral("domain"));
    // Typing SHOP.test on Blog's sheet is expected to fail as a duplicate of the domain Shop
    // holds.
    type(domain, QStringLiteral("SHOP.test"));
    sheet->save();
    ASSERT_TRUE(waitUntil([&] { return sheet->errorMessage().has_value(); }));
    EXPECT_EQ(sheet->errorMessage(), qtTrId("project.create.error.duplicateDomain"));
    EXPECT_FALSE(sheet->isSaving());
    EXPECT_TRUE(sheet->isVisible());
    // The failed save leaves what the user typed in the field.
    EXPECT_EQ(domain->text(), QStringLiteral("SHOP.test"));
    auto *alert = sheet->findChild<QMessageBox *>(QStringLiteral("settings-error"));
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->windowTitle(), qtTrId("project.lifecycle.error.title"));
    // Dialogs often show no window title on Linux: the box repeats it.
    EXPECT_EQ(alert->text(), qtTrId("project.lifecycle.error.title"));
    EXPECT_EQ(alert->informativeText(), qtTrId("project.create.error.duplicateDomain"));
    // Accepting the alert clears errorMessage and enables save again, so the user can correct the
    // value and retry.
    alert->accept();
    settle();
    EXPECT_EQ(sheet->errorMessage(), std::nullopt);
    EXPECT_TRUE(sheet->findChild<QPushButton *>(QStringLiteral("save"))->isEnabled());
    sheet->reject();
}

TEST_F(ProjectSheetsTest, SettingsListTheProjectsEnvironmentAndSayWhenARestartFollows)
{
    core::Project shop = m_scenery.project(
        QStringLiteral("Shop"), core::ProjectState::running(), QStringLiteral("nginx-php-8.3"));
    ProjectsView &projects = page({shop});
    projects.showSettings(shop);
    ProjectSettingsView *sheet = projects.settingsSheet();
    auto *environment = sheet->findChild<QComboBox *>(QStringLiteral("environment"));
    // Its own environment is not ready-made here, so it comes first.
    ASSERT_EQ(environment->count(), 3);
    // Three entries: the project's own nginx-php-8.3 at index 0, selected, followed by the two
    // prepared built-ins.
    EXPECT_EQ(environment->itemData(0).toString(), QStringLiteral("nginx-php-8.3"));
    EXPECT_EQ(environment->currentIndex(), 0);
    auto *save = sheet->findChild<QPushButton *>(QStringLiteral("save"));
    auto *hint = sheet->findChild<QLabel *>(QStringLiteral("hint"));
    // The hint stays hidden until a change calls for a restart.
    EXPECT_FALSE(hint->isVisibleTo(sheet));
    // On a running project, toggling LAN access turns save into save-and-restart and shows the
    // restart hint.
    sheet->findChild<QCheckBox *>(QStringLiteral("lan-access"))->click();
    EXPECT_EQ(save->text(), qtTrId("project.settings.saveAndRestart"));
    EXPECT_TRUE(hint->isVisibleTo(sheet));
    EXPECT_EQ(hint->text(), qtTrId("project.settings.restartHint"));
    sheet->reject();
}

// ---- Creation

TEST_F(ProjectSheetsTest, CreatingFollowsTheNameKeepsTheFolderOnCancelAndGoesOnWhenCancelled)
{
    ProjectsView &projects = page({});
    projects.showCreateProject();
    QPointer<CreateProjectView> sheet = projects.createSheet();
    auto *create = sheet->findChild<QPushButton *>(QStringLiteral("create"));
    auto *domain = sheet->findChild<QLineEdit *>(QStringLiteral("domain"));
    // Without a choice by the user, the sheet selects the built-in apache-php-8.4.
    EXPECT_EQ(sheet->form().selectedEnvironmentID, QStringLiteral("apache-php-8.4"));
    type(sheet->findChild<QLineEdit *>(QStringLiteral("name")), QStringLiteral("Corner Shop"));
    // The domain follows the typed name through LocalDomainValidator::suggestedDomain.
    EXPECT_EQ(domain->text(),
              app::LocalDomainValidator::suggestedDomain(QStringLiteral("Corner Shop")));
    // Create stays disabled while no folder has been chosen.
    EXPECT_FALSE(create->isEnabled());

    const QString folder = m_scenery.folderPath(QStringLiteral("Sites/Corner"));
    QDir().mkpath(folder);
    sheet->chooseFolder();
    auto *dialog = sheet->findChild<QFileDialog *>(QStringLiteral("folder-dialog"));
    ASSERT_NE(dialog, nullptr);
    dialog->setDirectory(folder);
    QMetaObject::invokeMethod(dialog, "accept");
    settle();
    EXPECT_EQ(sheet->form().directoryURL, QUrl::fromLocalFile(folder));
    // A second dialog that is rejected leaves the folder from the first choice in place.
    sheet->chooseFolder();
    dialog = sheet->findChild<QFileDialog *>(QStringLiteral("folder-dialog"));
    ASSERT_NE(dialog, nullptr);
    dialog->reject();
    settle();
    EXPECT_EQ(sheet->form().directoryURL, QUrl::fromLocalFile(folder));
    ASSERT_TRUE(create->isEnabled());

    // The save is held so that cancel can be pressed while creation is still running.
    m_scenery.storage->gate.hold(QStringLiteral("save"));
    create->click();
    EXPECT_TRUE(sheet->isCreating());
    EXPECT_FALSE(create->isEnabled());
    auto *cancel = sheet->findChild<QPushButton *>(QStringLiteral("cancel"));
    // Unlike the settings sheet, cancel stays enabled while creating.
    EXPECT_TRUE(cancel->isEnabled());
    cancel->click();
    settle();
    // Cancel closes the sheet, and it is deleted while the save is still pending.
    EXPECT_TRUE(sheet.isNull());
    m_scenery.storage->gate.release(QStringLiteral("save"));
    // After release the creation finishes anyway: the project is added and no alert appears.
    ASSERT_TRUE(waitUntil([&] { return projects.viewModel().projects().size() == 1; }));
    EXPECT_EQ(projects.viewModel().projects().first().name, QStringLiteral("Corner Shop"));
    EXPECT_EQ(projects.alert(), nullptr);
}

// One way of closing the sheet, with a name. PrintTo lets gtest print the case by that name
// instead of its bytes.
struct ClosingCase
{
    const char *name;
    std::function<void(CreateProjectView &)> close;

    friend void PrintTo(const ClosingCase &c, std::ostream *out) { *out << c.name; }
};

// Combines the page helpers of ProjectSheetsTest with a ClosingCase parameter.
class ClosingDuringCreation
    : public ProjectSheetsTest
    , public ::testing::WithParamInterface<ClosingCase>
{};

TEST_P(ClosingDuringCreation, ClosesTheSheetAndAFailureComesAsThePagesAlert)
{
    ProjectsView &projects = page({});
    QPointer<CreateProjectView> sheet = fillCreateSheet(projects, QStringLiteral("Bakery"));
    // The stored failure is used once the held save is released. Its text, "The disk is full.", is
    // not what the alert shows.
    m_scenery.storage->saveFailure
        = std::make_exception_ptr(core::Error(QStringLiteral("The disk is full.")));
    m_scenery.storage->gate.hold(QStringLiteral("save"));
    sheet->create();
    ASSERT_TRUE(sheet->isCreating());
    // Closes the sheet while creation is running, in the way the case names.
    GetParam().close(*sheet);
    settle();
    // The sheet must already be gone before the failure arrives, so the alert has to come from the
    // page.
    ASSERT_TRUE(sheet.isNull());

    m_scenery.storage->gate.release(QStringLiteral("save"));
    ASSERT_TRUE(waitUntil([&] { return projects.alert() != nullptr; }));
    QMessageBox *alert = projects.alert();
    // The alert belongs to the page, not to the deleted sheet.
    EXPECT_EQ(alert->parentWidget(), &projects);
    EXPECT_EQ(alert->text(), qtTrId("project.create.error.title"));
    // The informative text is the generic creation error, not the storage error's own message.
    EXPECT_EQ(alert->informativeText(), qtTrId("project.create.error.generic"));
    EXPECT_TRUE(projects.viewModel().projects().isEmpty());
    alert->accept();
    settle();
    // Accepting the alert clears the page's creation error and removes the alert.
    EXPECT_EQ(projects.creationErrorMessage(), std::nullopt);
    EXPECT_EQ(projects.alert(), nullptr);
}

// Three ways to close: the cancel button, reject (which Escape triggers on a dialog) and close(),
// which must report success.
INSTANTIATE_TEST_SUITE_P(
    ProjectSheets,
    ClosingDuringCreation,
    ::testing::Values(
        ClosingCase{"Cancel",
                    [](CreateProjectView &sheet) {
                        sheet.findChild<QPushButton *>(QStringLiteral("cancel"))->click();
                    }},
        ClosingCase{"Escape", [](CreateProjectView &sheet) { sheet.reject(); }},
        ClosingCase{"CloseButton", [](CreateProjectView &sheet) { EXPECT_TRUE(sheet.close()); }}),
    testing::CaseName());

TEST_F(ProjectSheetsTest, AFailureAfterThePageHasGoneComesAsTheWindowsAlert)
{
    QWidget window;
    // The page is a child of a window, so it can be deleted while the window lives on.
    auto *projects = new ProjectsView(m_scenery.services(), &window);
    window.show();
    QPointer<CreateProjectView> sheet = fillCreateSheet(*projects, QStringLiteral("Bakery"));
    m_scenery.storage->saveFailure
        = std::make_exception_ptr(core::Error(QStringLiteral("The disk is full.")));
    m_scenery.storage->gate.hold(QStringLiteral("save"));
    sheet->create();
    // The sheet is closed and then the page is deleted, both while the save is still held.
    sheet->reject();
    // The user goes to another page while the creation runs.
    delete projects;
    settle();

    m_scenery.storage->gate.release(QStringLiteral("save"));
    QMessageBox *alert = nullptr;
    // After release, the failure is shown under the window, found by the name
    // create-project-error, because the page no longer exists.
    ASSERT_TRUE(waitUntil([&] {
        alert = window.findChild<QMessageBox *>(QStringLiteral("create-project-error"));
        return alert != nullptr;
    }));
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(alert->informativeText(), qtTrId("project.create.error.generic"));
}

TEST_F(ProjectSheetsTest, AFailedCreationShowsItsTextAndKeepsTheValues)
{
    const core::Project shop = m_scenery.project(QStringLiteral("Shop"));
    ProjectsView &projects = page({shop});
    projects.showCreateProject();
    CreateProjectView *sheet = projects.createSheet();
    type(sheet->findChild<QLineEdit *>(QStringLiteral("name")), QStringLiteral("Second"));
    sheet->chooseFolder();
    auto *dialog = sheet->findChild<QFileDialog *>(QStringLiteral("folder-dialog"));
    // Choosing Shop's own directory makes creation fail as a duplicate directory.
    dialog->setDirectory(shop.directoryURL.toLocalFile());
    QMetaObject::invokeMethod(dialog, "accept");
    settle();
    sheet->create();
    // errorMessageKey returns the raw ID as a C string, so it is compared with EXPECT_STREQ.
    ASSERT_TRUE(waitUntil([&] { return sheet->errorMessageKey() != nullptr; }));
    EXPECT_STREQ(sheet->errorMessageKey(), "project.create.error.duplicateDirectory");
    auto *alert = sheet->findChild<QMessageBox *>(QStringLiteral("create-project-error"));
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), qtTrId("project.create.error.title"));
    EXPECT_EQ(alert->informativeText(), qtTrId("project.create.error.duplicateDirectory"));
    EXPECT_FALSE(sheet->isCreating());
    EXPECT_EQ(sheet->findChild<QLineEdit *>(QStringLiteral("name"))->text(),
              QStringLiteral("Second"));
    // After the failure, create and cancel are both enabled again and the typed name is kept, so
    // the user can retry.
    EXPECT_TRUE(sheet->findChild<QPushButton *>(QStringLiteral("create"))->isEnabled());
    EXPECT_TRUE(sheet->findChild<QPushButton *>(QStringLiteral("cancel"))->isEnabled());
    alert->accept();
    settle();
    // Accepting the alert clears the error key.
    EXPECT_EQ(sheet->errorMessageKey(), nullptr);
    sheet->reject();
}

TEST_F(ProjectSheetsTest, AnEnvironmentMadeFromTheSheetIsOfferedAndSelected)
{
    // A second scenery with no prepareBuiltIn calls, so the create sheet opens with no environment
    // to pick.
    testing::ProjectsScenery bare;
    bare.storage->stored = {};
    ProjectsView projects(bare.services());
    projects.show();
    // Waits for the runtime's status call before opening the sheet.
    ASSERT_TRUE(waitUntil([&] { return bare.runtime->calls.contains(QStringLiteral("status")); }));
    projects.showCreateProject();
    CreateProjectView *sheet = projects.createSheet();
    auto *area = sheet->findChild<QStackedWidget *>();
    // With no environment, the sheet's stack shows the no-environment page and nothing is
    // selected.
    EXPECT_EQ(area->currentWidget()->objectName(), QStringLiteral("no-environment"));
    EXPECT_EQ(sheet->form().selectedEnvironmentID, std::nullopt);

    sheet->showCreateEnvironment();
    auto *environmentSheet = sheet->findChild<CreateEnvironmentView *>();
    ASSERT_NE(environmentSheet, nullptr);
    // The environment sheet is window-modal over the create sheet.
    EXPECT_EQ(environmentSheet->windowModality(), Qt::WindowModal);
    ASSERT_TRUE(
        waitUntil([&] { return environmentSheet->state().draft().components.size() >= 2; }));
    environmentSheet->findChild<QPushButton *>(QStringLiteral("create"))->click();
    // The new environment becomes the selection, and the stack switches to the page holding the
    // picker, with the same ID current in it.
    ASSERT_TRUE(waitUntil([&] { return sheet->form().selectedEnvironmentID.has_value(); }));
    auto *picker = sheet->findChild<QComboBox *>(QStringLiteral("environment"));
    EXPECT_EQ(area->currentWidget(), picker->parentWidget());
    EXPECT_EQ(picker->currentData().toString(), *sheet->form().selectedEnvironmentID);
    settle();
    sheet->reject();
}

// ---- Logs

TEST_F(ProjectSheetsTest, TheLogsLoopRestartsOnAChoiceAndEndsWithTheSheet)
{
    // An environment that includes mysql gives the logs sheet a Database service next to App and
    // Https.
    core::Project shop = m_scenery.project(QStringLiteral("Shop"),
                                           core::ProjectState::running(),
                                           QStringLiteral("apache-php-8.4-mysql-8.4"));
    m_scenery.runtime->logTexts.insert(QStringLiteral("Shop/app"), QStringLiteral("app line"));
    m_scenery.runtime->logTexts.insert(QStringLiteral("Shop/database"), QStringLiteral("db line"));
    ProjectsView &projects = page({shop});
    projects.showLogs(shop);
    QPointer<ProjectLogsView> sheet = projects.logsSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->services(),
              (QList{core::ProjectLogService::App,
                     core::ProjectLogService::Database,
                     core::ProjectLogService::Https}));
    auto *text = sheet->findChild<QPlainTextEdit *>(QStringLiteral("log-text"));
    // The first read shows the app log, and the loop keeps reading: at least three app reads are
    // awaited.
    ASSERT_TRUE(waitUntil([&] { return text->toPlainText() == QStringLiteral("app line"); }));
    EXPECT_TRUE(waitUntil(
        [&] { return m_scenery.runtime->calls.count(QStringLiteral("logs Shop app 200")) >= 3; }));

    // Choosing the database restarts the loop on that service. The app read count then stays the
    // same for 80 ms, so the old loop has stopped.
    sheet->findChild<QToolButton *>(QStringLiteral("service-database"))->click();
    ASSERT_TRUE(waitUntil([&] { return text->toPlainText() == QStringLiteral("db line"); }));
    const qsizetype appReads = m_scenery.runtime->calls.count(QStringLiteral("logs Shop app 200"));
    // A predicate that is never true turns waitUntil into a plain 80 ms wait.
    waitUntil([] { return false; }, std::chrono::milliseconds(80));
    EXPECT_EQ(m_scenery.runtime->calls.count(QStringLiteral("logs Shop app 200")), appReads);

    // Done closes and deletes the sheet, and the runtime gets no more calls after that.
    sheet->findChild<QPushButton *>(QStringLiteral("done"))->click();
    settle();
    const qsizetype reads = m_scenery.runtime->calls.size();
    waitUntil([] { return false; }, std::chrono::milliseconds(80));
    EXPECT_EQ(m_scenery.runtime->calls.size(), reads);
    EXPECT_TRUE(sheet.isNull());
}

TEST_F(ProjectSheetsTest, TheLogAreaShowsLoadingErrorEmptyOrTextAndTheButtonsFollow)
{
    core::Project shop = m_scenery.project(QStringLiteral("Shop"), core::ProjectState::running());
    ProjectsView &projects = page({shop});
    // Holding the logs gate keeps the first read pending, so the loading page shows, and refresh
    // and copy are disabled.
    m_scenery.runtime->gate.hold(QStringLiteral("logs"));
    projects.showLogs(shop);
    ProjectLogsView *sheet = projects.logsSheet();
    auto *area = sheet->findChild<QStackedWidget *>();
    auto *refresh = sheet->findChild<QToolButton *>(QStringLiteral("refresh"));
    auto *copy = sheet->findChild<QToolButton *>(QStringLiteral("copy"));
    ASSERT_TRUE(waitUntil([&] { return sheet->viewModel().isLoading(); }));
    EXPECT_EQ(area->currentWidget()->objectName(), QStringLiteral("loading"));
    EXPECT_FALSE(refresh->isEnabled());
    EXPECT_FALSE(copy->isEnabled());

    // The failure is inserted before the release, so the held read ends with this file error.
    m_scenery.runtime->logFailures.insert(
        QStringLiteral("Shop"),
        std::make_exception_ptr(
            core::FileError(QStringLiteral("/x/bootlog.log"), core::systemReason(EACCES))));
    m_scenery.runtime->gate.release(QStringLiteral("logs"));
    ASSERT_TRUE(waitUntil([&] { return sheet->viewModel().errorMessage().has_value(); }));
    EXPECT_EQ(area->currentWidget()->objectName(), QStringLiteral("error"));
    // Zero-width spaces (U+200B) are removed from the label text before looking for the system
    // reason.
    const QString shown = area->currentWidget()
                              ->findChild<QLabel *>(QStringLiteral("error-text"))
                              ->text()
                              .remove(QChar(0x200B));
    EXPECT_TRUE(shown.contains(core::systemReason(EACCES))) << shown.toStdString();
    EXPECT_FALSE(copy->isEnabled());

    // With the failures cleared, the next read of the loop returns no text and shows the empty
    // page. Inserting a log text then shows the text page.
    m_scenery.runtime->logFailures.clear();
    ASSERT_TRUE(waitUntil([&] { return area->currentWidget()->objectName() == u"empty"; }));
    m_scenery.runtime->logTexts.insert(QStringLiteral("Shop/app"), QStringLiteral("line"));
    ASSERT_TRUE(waitUntil([&] { return area->currentWidget()->objectName() == u"log-text"; }));
    // Copy is enabled only once there is text, and it puts exactly that text on the clipboard.
    EXPECT_TRUE(copy->isEnabled());
    copy->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("line"));
    sheet->accept();
}

// ---- LAN access

TEST_F(ProjectSheetsTest, TheLANSheetShowsTheAddressAndItsCode)
{
    core::Project shop = m_scenery.project(QStringLiteral("Shop"), core::ProjectState::running());
    shop.lanAccessEnabled = true;
    // With httpsPort reset, the address still ends in :8443 and uses the scenery's host name.
    shop.httpsPort.reset();
    ProjectsView &projects = page({shop});
    projects.showLANAccess(shop);
    ProjectLANAccessView *sheet = projects.lanAccessSheet();
    EXPECT_EQ(sheet->findChild<QLabel *>(QStringLiteral("address"))->text(),
              QStringLiteral("https://studio.local:8443"));
    ASSERT_NE(sheet->qrCode(), nullptr);
    EXPECT_FALSE(sheet->qrCode()->image().isNull());
    // The QR code is expected at 220×220 and the sheet at 480×520.
    EXPECT_EQ(sheet->qrCode()->size(), QSize(220, 220));
    EXPECT_EQ(sheet->size(), QSize(480, 520));
    sheet->accept();
    settle();

    // Without a host name, the sheet shows the address-unavailable state with no QR code and no
    // certificate buttons.
    m_scenery.hostName.reset();
    projects.showLANAccess(shop);
    sheet = projects.lanAccessSheet();
    EXPECT_NE(sheet->findChild<EmptyStateView *>(QStringLiteral("address-unavailable")), nullptr);
    EXPECT_EQ(sheet->qrCode(), nullptr);
    EXPECT_EQ(sheet->findChild<QPushButton *>(QStringLiteral("reveal-certificate")), nullptr);
    EXPECT_EQ(sheet->findChild<QPushButton *>(QStringLiteral("save-certificate")), nullptr);
    sheet->accept();
}

TEST_F(ProjectSheetsTest, RevealingShowsACopyAwayFromTheAuthoritysKey)
{
    core::Project shop = m_scenery.project(QStringLiteral("Shop"), core::ProjectState::running());
    ProjectsView &projects = page({shop});
    projects.showLANAccess(shop);
    ProjectLANAccessView *sheet = projects.lanAccessSheet();

    // Before the root certificate file exists, revealing shows the lan-error alert and reveals no
    // file.
    sheet->findChild<QPushButton *>(QStringLiteral("reveal-certificate"))->click();
    auto *alert = sheet->findChild<QMessageBox *>(QStringLiteral("lan-error"));
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), qtTrId("project.lifecycle.error.title"));
    EXPECT_EQ(alert->informativeText(), qtTrId("project.lan.certificateUnavailable"));
    EXPECT_TRUE(m_scenery.revealedFiles.isEmpty());
    alert->accept();
    settle();

    // Once the certificate is written, one file is revealed: a copy with a fixed name, in a folder
    // other than the certificate's, with the same bytes.
    core::writeFileAtomically(m_scenery.paths.rootCertificateFile(), "certificate");
    sheet->findChild<QPushButton *>(QStringLiteral("reveal-certificate"))->click();
    ASSERT_EQ(m_scenery.revealedFiles.size(), 1);
    const QString copy = m_scenery.revealedFiles.first();
    EXPECT_EQ(QFileInfo(copy).fileName(), QStringLiteral("Tavolen Root CA.cer"));
    EXPECT_NE(QFileInfo(copy).absolutePath(),
              QFileInfo(m_scenery.paths.rootCertificateFile()).absolutePath());
    QFile file(copy);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("certificate"));
    sheet->accept();
}

TEST_F(ProjectSheetsTest, SavingTheCertificateWritesItWhereTheUserChose)
{
    core::Project shop = m_scenery.project(QStringLiteral("Shop"), core::ProjectState::running());
    ProjectsView &projects = page({shop});
    core::writeFileAtomically(m_scenery.paths.rootCertificateFile(), "certificate");
    projects.showLANAccess(shop);
    ProjectLANAccessView *sheet = projects.lanAccessSheet();
    sheet->findChild<QPushButton *>(QStringLiteral("save-certificate"))->click();
    auto *dialog = sheet->findChild<QFileDialog *>(QStringLiteral("save-certificate-dialog"));
    ASSERT_NE(dialog, nullptr);
    // The dialog is in save mode. The chosen path gets the certificate's bytes and the sheet
    // reports no error.
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    const QString target = m_scenery.folderPath(QStringLiteral("Export/phone.cer"));
    dialog->selectFile(target);
    QMetaObject::invokeMethod(dialog, "accept");
    settle();
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("certificate"));
    EXPECT_EQ(sheet->errorMessage(), std::nullopt);
    sheet->accept();
}

} // namespace
} // namespace tavolen::ui
