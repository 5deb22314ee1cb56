// Renders every projects screen in its main states, in a light and a dark palette and in English
// and Ukrainian, to PNG files for a person to look at. Run under a display server with a window
// manager (run-project-screenshots.sh starts Xvfb and openbox).
//   tavolen-project-screenshots <output folder>
#include "app/InterfaceLanguage.h"
#include "core/EnvironmentDefinitionBuilder.h"
#include "core/Files.h"
#include "ui/CreateProjectView.h"
#include "ui/InterfaceTranslator.h"
#include "ui/ProjectLANAccessView.h"
#include "ui/ProjectLogsView.h"
#include "ui/ProjectRowView.h"
#include "ui/ProjectSettingsView.h"
#include "ui/ProjectsView.h"

#include "../ProjectsScenery.h"
#include "support/DarkPalette.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QTextStream>
#include <QTimer>

#include <functional>

using namespace tavolen;

namespace {

// Runs a nested event loop for `milliseconds`, so timers, pending calls and repaints proceed while
// the caller stays on the stack.
void pause(int milliseconds)
{
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(milliseconds);
    loop.exec();
    // Closed sheets go now, as they would between two clicks of a user.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Checks `done` between 10 ms pauses and counts only the pause time. With the default 5000, it
// checks at most 501 times before printing a message and returning false.
bool waitUntil(const std::function<bool()> &done, int milliseconds = 5000)
{
    for (int waited = 0; !done(); waited += 10) {
        if (waited >= milliseconds) {
            QTextStream(stderr) << "a screen did not reach its state in time\n";
            return false;
        }
        pause(10);
    }
    return true;
}

// Saves grabs as PNG files named after the shot and variant. For example, "projects-list" in the
// variant "dark-uk" becomes projects-list-dark-uk.png in the output folder.
class Camera
{
public:
    Camera(QString folder, QString variant)
        : m_folder(std::move(folder))
        , m_variant(std::move(variant))
    {}

    void shoot(QWidget *widget, const QString &name) const
    {
        // The 150 ms pause lets layout and painting settle before the grab.
        pause(150);
        if (!widget) {
            QTextStream(stderr) << "nothing to shoot for " << name << '\n';
            return;
        }
        // grab() renders only the widget itself, so windows stacked over it are absent;
        // shootScreen covers those.
        widget->grab().save(
            QDir(m_folder).filePath(name + u'-' + m_variant + QStringLiteral(".png")));
    }

    // The whole screen, for what stands in windows of its own over a page.
    void shootScreen(const QString &name) const
    {
        pause(150);
        QGuiApplication::primaryScreen()->grabWindow(0).save(
            QDir(m_folder).filePath(name + u'-' + m_variant + QStringLiteral(".png")));
    }

private:
    QString m_folder;
    QString m_variant;
};

// Waits up to 5 s for a visible child of type Box under `parent` and returns the first one found,
// or null. Every caller skips its shots on null, so a dialog that never appears costs only a
// message.
template<typename Box>
Box *shown(QWidget *parent)
{
    Box *found = nullptr;
    waitUntil([&found, parent] {
        for (Box *candidate : parent->findChildren<Box *>()) {
            if (candidate->isVisible()) {
                found = candidate;
                return true;
            }
        }
        return false;
    });
    return found;
}

// The custom environment uses the catalog's first php version and its first postgresql version, or
// none when that list is empty, along with nginx and node 24.
core::EnvironmentDefinition customDefinition()
{
    const auto catalog = std::make_shared<core::BuiltInComponentCatalog>();
    const QString php = catalog->component(u"php")->availableVersions.first();
    const QStringList postgres = catalog->component(u"postgresql")->availableVersions;
    return core::EnvironmentDefinitionBuilder(catalog).build(core::EnvironmentBuildDraft{
        {{QStringLiteral("nginx"), std::nullopt, true},
         {QStringLiteral("php"), php, true},
         {QStringLiteral("postgresql"),
          postgres.isEmpty() ? std::nullopt : std::optional(postgres.first()),
          true},
         {QStringLiteral("node"), QStringLiteral("24"), true}},
        true});
}

QString bootLog()
{
    QStringList lines;
    for (int line = 1; line <= 60; ++line) {
        lines.append(QStringLiteral("[2025-06-01 12:%1:%2] apache2: GET /index.php HTTP/1.1 200 %3 "
                                    "\"Mozilla/5.0 (X11; Linux x86_64)\"")
                         .arg(line / 60 + 10, 2, 10, QLatin1Char('0'))
                         .arg(line % 60, 2, 10, QLatin1Char('0'))
                         .arg(1200 + line * 37));
    }
    return lines.join(u'\n');
}

// A scenery with five projects in every state, two ready-made environments and a custom one.
struct PopulatedScenery
{
    PopulatedScenery()
    {
        scenery.prepareBuiltIn(QStringLiteral("apache-php-8.4"));
        scenery.prepareBuiltIn(QStringLiteral("nginx-php-8.3"));
        custom = customDefinition();
        scenery.prepare(custom);
        scenery.definitions->stored = {custom};
        shop = scenery.project(QStringLiteral("Shop"), core::ProjectState::running());
        shop.lanAccessEnabled = true;
        blog = scenery.project(QStringLiteral("Blog"), core::ProjectState::stopped(), custom.id);
        blog.customEnvironmentDefinition = custom;
        cafe = scenery.project(QStringLiteral("Café API"),
                               core::ProjectState::failed(QStringLiteral(
                                   "One or more project services stopped unexpectedly.")),
                               QStringLiteral("nginx-php-8.3"));
        docs = scenery.project(QStringLiteral("Documentation Portal"),
                               core::ProjectState::stopped());
        legacy = scenery.project(QStringLiteral("Legacy"), core::ProjectState::running());
        // The page waits in both screen groups expect rows().size() == 5, so a project added or
        // removed here must change those waits too.
        scenery.storage->stored = {shop, blog, cafe, docs, legacy};
        scenery.runtime->usage.insert(QStringLiteral("Shop"),
                                      {3, quint64(1536) << 20, 1'284'000'000});
        scenery.runtime->usage.insert(QStringLiteral("Legacy"), {2, 0, 420'000'000});
        scenery.runtime->logTexts.insert(QStringLiteral("Shop/app"), bootLog());
        scenery.runtime->logFailures.insert(
            QStringLiteral("Blog"),
            std::make_exception_ptr(core::FileError(
                scenery.paths.root + QStringLiteral("/images/containers/tavolen-1/bootlog.log"),
                core::systemReason(EACCES))));
    }

    testing::ProjectsScenery scenery;
    core::EnvironmentDefinition custom;
    core::Project shop, blog, cafe, docs, legacy;
};

// Shoots the empty page with its own scenery, then the populated page and each sheet in turn. The
// order matters: the start and stop gates held here keep Documentation Portal starting and Legacy
// stopping until they are released after the runtime-unavailable shot.
void pageScreens(const Camera &camera)
{
    {
        testing::ProjectsScenery empty;
        ui::ProjectsView page(empty.services());
        page.resize(980, 600);
        page.show();
        // The empty page has settled once it has asked the runtime for its status.
        waitUntil([&empty] { return empty.runtime->calls.contains(QStringLiteral("status")); });
        camera.shoot(&page, QStringLiteral("projects-empty"));
    }
    PopulatedScenery populated;
    testing::ProjectsScenery &scenery = populated.scenery;
    ui::ProjectsView page(scenery.services());
    page.resize(1120, 560);
    page.show();
    waitUntil([&page] { return page.rows().size() == 5 && !page.viewModel().isRefreshing(); });
    // With the gates held, the start and stop calls stay pending, so both rows keep their
    // transitional states. Their results are held in locals until the function returns.
    scenery.runtime->gate.hold(QStringLiteral("start"));
    scenery.runtime->gate.hold(QStringLiteral("stop"));
    auto starting = page.viewModel().startProject(populated.docs.id);
    auto stopping = page.viewModel().stopProject(populated.legacy.id);
    waitUntil([&page, &populated] {
        return page.row(populated.legacy.id)->data().project.state
               == core::ProjectState::stopping();
    });
    camera.shoot(&page, QStringLiteral("projects-list"));
    // The narrow width is shot and then restored before the sheets open.
    page.resize(680, 600);
    camera.shoot(&page, QStringLiteral("projects-narrow"));
    page.resize(1120, 560);

    // Settings of a running project whose network sharing changes: save and restart.
    page.showSettings(populated.shop);
    auto *settings = page.settingsSheet();
    settings->findChild<QCheckBox *>(QStringLiteral("lan-access"))->click();
    camera.shoot(settings, QStringLiteral("settings-restart"));
    settings->reject();
    pause(50);
    page.showSettings(populated.docs);
    camera.shoot(page.settingsSheet(), QStringLiteral("settings-busy"));
    page.settingsSheet()->reject();
    pause(50);
    page.showSettings(populated.blog);
    settings = page.settingsSheet();
    auto *domain = settings->findChild<QLineEdit *>(QStringLiteral("domain"));
    // Gives Blog the domain Shop already uses before saving. textEdited is emitted by hand because
    // setText() does not emit it.
    domain->setText(populated.shop.localDomain);
    emit domain->textEdited(domain->text());
    settings->save();
    if (auto *alert = shown<QMessageBox>(settings)) {
        camera.shoot(settings, QStringLiteral("settings-after-error"));
        camera.shoot(alert, QStringLiteral("settings-error"));
        alert->accept();
    }
    pause(50);
    settings->reject();
    pause(50);

    // Logs: text, a read that fails, no log yet, and the first read under way.
    page.showLogs(populated.shop);
    // The sheet is shot only once it exists and its view model holds text.
    waitUntil([&page] {
        return page.logsSheet() && !page.logsSheet()->viewModel().contents().isEmpty();
    });
    camera.shoot(page.logsSheet(), QStringLiteral("logs-text"));
    page.logsSheet()->accept();
    pause(50);
    page.showLogs(populated.blog);
    waitUntil([&page] { return page.logsSheet() && page.logsSheet()->viewModel().errorMessage(); });
    camera.shoot(page.logsSheet(), QStringLiteral("logs-error"));
    page.logsSheet()->accept();
    pause(50);
    page.showLogs(populated.cafe);
    // The sheet is shot once the runtime has recorded the logs call for Café API, which has no log
    // text.
    waitUntil([&scenery] {
        return scenery.runtime->calls.contains(QStringLiteral("logs Café API app 200"));
    });
    camera.shoot(page.logsSheet(), QStringLiteral("logs-empty"));
    page.logsSheet()->accept();
    pause(50);
    // With the logs gate held, the sheet is shot while its first read is still pending. The gate
    // is released only after the sheet has closed.
    scenery.runtime->gate.hold(QStringLiteral("logs"));
    page.showLogs(populated.legacy);
    camera.shoot(page.logsSheet(), QStringLiteral("logs-loading"));
    page.logsSheet()->accept();
    scenery.runtime->gate.release(QStringLiteral("logs"));
    pause(50);

    // The LAN sheet, without the certificate first.
    page.showLANAccess(populated.shop);
    camera.shoot(page.lanAccessSheet(), QStringLiteral("lan"));
    page.lanAccessSheet()->revealCertificate();
    if (auto *alert = shown<QMessageBox>(page.lanAccessSheet())) {
        camera.shoot(alert, QStringLiteral("lan-certificate-missing"));
        alert->accept();
    }
    page.lanAccessSheet()->accept();
    pause(50);
    // With the host name cleared, the same sheet opens in its unavailable state.
    scenery.hostName.reset();
    page.showLANAccess(populated.shop);
    camera.shoot(page.lanAccessSheet(), QStringLiteral("lan-unavailable"));
    page.lanAccessSheet()->accept();
    pause(50);

    // Removal and the view model's alerts.
    page.confirmRemoval(populated.blog);
    if (auto *confirmation = shown<QMessageBox>(&page)) {
        camera.shoot(confirmation, QStringLiteral("remove-confirmation"));
        confirmation->reject();
    }
    pause(50);
    // The ready status is kept so it can be restored later. Meanwhile, "not installed" makes the
    // start of Café API fail with an alert.
    const core::DevelopmentRuntimeStatus ready = scenery.runtime->statusResult;
    scenery.runtime->statusResult = core::DevelopmentRuntimeStatus::notInstalled();
    auto failing = page.viewModel().startProject(populated.cafe.id);
    if (auto *alert = shown<QMessageBox>(&page)) {
        camera.shoot(alert, QStringLiteral("lifecycle-error"));
        alert->accept();
    }
    // The card above the projects while the service is unavailable.
    const QString declined = QStringLiteral(
        "Tavolen Runtime Service was not enabled: the administrator authentication was "
        "dismissed or refused. (Error executing command as another user: Request dismissed)");
    scenery.runtime->statusResult = core::DevelopmentRuntimeStatus::notRunning(declined);
    // The refresh with the notRunning status brings up the card. The wait compares the label with
    // the whole message, so a shortened text would never match.
    auto refreshing = page.viewModel().refreshRuntimeAndProjectStates();
    waitUntil([&page, &declined] {
        const auto *reason = page.findChild<QLabel *>(QStringLiteral("runtime-unavailable-reason"));
        return reason && reason->isVisible() && reason->text() == declined;
    });
    camera.shoot(&page, QStringLiteral("projects-runtime-unavailable"));
    // Releasing the gates lets the start and stop calls held since the list shots finish before
    // the status is restored.
    scenery.runtime->gate.release(QStringLiteral("start"));
    scenery.runtime->gate.release(QStringLiteral("stop"));
    pause(100);

    // A removal under way: the stopped project offers nothing of its lifecycle meanwhile.
    scenery.runtime->statusResult = ready;
    auto refreshed = page.viewModel().refreshRuntimeAndProjectStates();
    waitUntil([&page] { return !page.viewModel().isRefreshing(); });
    // With the mapping's remove gate held, Blog's row stays busy for the shot.
    scenery.mapping->gate.hold(QStringLiteral("remove"));
    auto removing = page.viewModel().removeProject(populated.blog.id);
    waitUntil([&page, &populated] { return page.row(populated.blog.id)->data().busy; });
    camera.shoot(&page, QStringLiteral("projects-removing"));
    scenery.mapping->gate.release(QStringLiteral("remove"));
    pause(100);
}

// Shoots the create sheet with no environments to offer, then on the populated scenery: empty,
// with its folder dialog, filled, with its error, and while a cancelled creation is under way.
void createScreens(const Camera &camera)
{
    {
        testing::ProjectsScenery bare;
        ui::ProjectsView page(bare.services());
        page.show();
        page.showCreateProject();
        camera.shoot(page.createSheet(), QStringLiteral("create-none-available"));
        page.createSheet()->reject();
        pause(50);
    }
    PopulatedScenery populated;
    testing::ProjectsScenery &scenery = populated.scenery;
    ui::ProjectsView page(scenery.services());
    page.resize(1120, 560);
    page.show();
    waitUntil([&page] { return page.rows().size() == 5 && !page.viewModel().isRefreshing(); });
    page.showCreateProject();
    // A QPointer, because the sheet may be gone after the cancel; the final reject runs only if it
    // still exists.
    QPointer<ui::CreateProjectView> sheet = page.createSheet();
    camera.shoot(sheet, QStringLiteral("create-empty"));
    auto *name = sheet->findChild<QLineEdit *>(QStringLiteral("name"));
    name->setText(QStringLiteral("Кав'ярня «Зерно»"));
    emit name->textEdited(name->text());
    sheet->chooseFolder();
    if (auto *dialog = shown<QFileDialog>(sheet)) {
        camera.shoot(dialog, QStringLiteral("create-folder-dialog"));
        // The folder itself, entered, as a user who opened it would accept it.
        dialog->setDirectory(populated.shop.directoryURL.toLocalFile());
        pause(200);
        // Invoked by name because QFileDialog::accept() is protected. The 200 ms pause before it
        // lets the dialog take in the directory.
        QMetaObject::invokeMethod(dialog, "accept");
    }
    pause(50);
    camera.shoot(sheet, QStringLiteral("create-filled"));
    sheet->create();
    if (auto *alert = shown<QMessageBox>(sheet)) {
        camera.shoot(alert, QStringLiteral("create-error"));
        alert->accept();
    }
    pause(50);

    // A creation under way, cancelled: its failure comes after the sheet has gone.
    const QString fresh = scenery.folderPath(QStringLiteral("Sites/Zerno"));
    QDir().mkpath(fresh);
    sheet->chooseFolder();
    if (auto *dialog = shown<QFileDialog>(sheet)) {
        dialog->setDirectory(fresh);
        pause(200);
        QMetaObject::invokeMethod(dialog, "accept");
    }
    pause(50);
    // With the save gate held and a failure set, the creation stays pending for its shot. After
    // the cancel, releasing the gate lets the save fail, and because that alert belongs to the
    // page rather than the sheet, the whole screen is shot.
    scenery.storage->gate.hold(QStringLiteral("save"));
    scenery.storage->saveFailure
        = std::make_exception_ptr(core::Error(QStringLiteral("The disk is full.")));
    sheet->create();
    camera.shoot(sheet, QStringLiteral("create-creating"));
    sheet->findChild<QPushButton *>(QStringLiteral("cancel"))->click();
    pause(50);
    scenery.storage->gate.release(QStringLiteral("save"));
    if (auto *alert = shown<QMessageBox>(&page)) {
        camera.shootScreen(QStringLiteral("create-cancelled-error"));
        alert->accept();
    }
    scenery.storage->saveFailure = nullptr;
    pause(50);
    if (sheet) {
        sheet->reject();
    }
    pause(50);
}

} // namespace

// Renders each of the two palettes in both languages, four variants in all. TAVOLEN_SCREENS, a
// comma-separated list of "page" and "create", limits which groups run, and all groups run when it
// is unset or empty.
int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // The output folder is the first argument, or "screenshots" when none is given.
    const QString output
        = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots");
    QDir().mkpath(output);
    // With Fusion set, its standard palette serves as the light palette for every light variant.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    const QPalette light = QApplication::style()->standardPalette();
    const QStringList only = QProcessEnvironment::systemEnvironment()
                                 .value(QStringLiteral("TAVOLEN_SCREENS"))
                                 .split(u',', Qt::SkipEmptyParts);
    for (const QString &palette : {QStringLiteral("light"), QStringLiteral("dark")}) {
        QApplication::setPalette(palette == u"light" ? light : tavolen::testing::darkPalette());
        for (const QString &language : {QStringLiteral("english"), QStringLiteral("ukrainian")}) {
            // The translator is applied before any screen is built, so every screen in this
            // variant shows its texts in that language.
            ui::InterfaceTranslator::apply(app::InterfaceLanguage::resolve(language));
            const Camera camera(output, palette + u'-' + language.left(2));
            if (only.isEmpty() || only.contains(u"page")) {
                pageScreens(camera);
            }
            if (only.isEmpty() || only.contains(u"create")) {
                createScreens(camera);
            }
            QTextStream(stdout) << "rendered " << palette << ' ' << language << '\n';
        }
    }
    return 0;
}
