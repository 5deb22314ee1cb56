// Renders every screen of the shell in its main states, in a light and a dark palette and in
// English and Ukrainian, to PNG files for a person to look at. Run under a display server with a
// window manager and a tray host (run-screenshots.sh runs it on a virtual desktop).
//   tavolen-screenshots <output folder>
#include "app/AppConstants.h"
#include "app/SerialEnvironmentDefinitionStorage.h"
#include "core/ComponentCatalog.h"
#include "core/EnvironmentDefinitionBuilder.h"
#include "core/EnvironmentDefinitionCatalog.h"
#include "ui/AppShellView.h"
#include "ui/CreateEnvironmentView.h"
#include "ui/EnvironmentsView.h"
#include "ui/InterfaceTranslator.h"
#include "ui/LaunchAtLoginSection.h"
#include "ui/MainWindow.h"
#include "ui/RuntimeStorageSettingsContent.h"
#include "ui/SettingsView.h"
#include "ui/SettingsWindow.h"
#include "ui/TavolenApp.h"

#include "WindowsOnScreen.h"
#include "support/DarkPalette.h"
#include "support/FakeShellServices.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QStyle>
#include <QStyleFactory>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <functional>

using namespace tavolen;

namespace {

// The interface language the screens are rendered in.
QString currentLanguage = QStringLiteral("english");

// Runs a local event loop for the given time, so timers, queued signals and repaints keep being
// handled while the caller waits; a blocking sleep would stop the GUI thread and nothing new would
// be drawn.
void pause(int milliseconds)
{
    QEventLoop loop;
    QTimer tick;
    // Single shot, so the first timeout quits the loop and the timer does not fire again.
    tick.setSingleShot(true);
    QObject::connect(&tick, &QTimer::timeout, &loop, &QEventLoop::quit);
    tick.start(milliseconds);
    loop.exec();
}

// Checks done every 10 ms, with an event loop running in between, and returns true as soon as it
// holds. The count covers only the pauses, not the time done takes. With the default 5000 ms, done
// is checked at waited 0, 10, … 5000 (501 times) before false is returned.
bool waitUntil(const std::function<bool()> &done, int milliseconds = 5000)
{
    for (int waited = 0; !done(); waited += 10) {
        if (waited >= milliseconds) {
            return false;
        }
        pause(10);
    }
    return true;
}

// Searches the built-in catalog by id; an id that is not there gives a default-constructed
// definition, not an error.
core::EnvironmentDefinition builtIn(const QString &id)
{
    const core::BuiltInEnvironmentDefinitionCatalog catalog;
    for (const core::EnvironmentDefinition &definition : catalog.definitions()) {
        if (definition.id == id) {
            return definition;
        }
    }
    return {};
}

// A file of `length` bytes of which `written` bytes at the start occupy the disk.
void writeFile(const QString &path, qint64 length, qint64 written)
{
    // The parent folders are created first, so nested paths such as content/blobs/sha256 can be
    // opened.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // A file that cannot be opened is skipped, and nothing is reported.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return;
    }
    // Only `written` bytes are written and the file is then extended to `length`. On file systems
    // that keep sparse files, the size the file claims and the space it uses then differ: for
    // example, a 2 GiB rootfs uses 6 MiB.
    file.write(QByteArray(int(written), 'x'));
    file.resize(length);
}

// Login items that refuse every change, so the start-up section shows its error.
class RefusingLoginItems final : public app::LaunchAtLoginServicing
{
public:
    // Always reports NotRegistered, so the launch-at-login switch starts off.
    [[nodiscard]] app::LaunchAtLoginStatus status() const override
    {
        return app::LaunchAtLoginStatus::NotRegistered;
    }
    // Every attempt to register throws core::Error, and the message reaches the start-up section.
    void registerLoginItem() override
    {
        throw core::Error(
            QStringLiteral("Cannot write ~/.config/autostart/tavolen.desktop: Permission denied"));
    }
    // Unregistering and opening the system login items do nothing.
    void unregister() override {}
    void openSystemSettingsLoginItems() override {}
};

// Builds the launch-at-login section over a settings model backed by RefusingLoginItems. It is
// used both as ShellServices::makeStartupSection and directly by SettingsView.
QWidget *startupSection(QWidget *parent)
{
    return new ui::LaunchAtLoginSection(
        std::make_shared<app::LaunchAtLoginSettingsModel>(std::make_shared<RefusingLoginItems>()),
        parent);
}

// The shell's services over a runtime folder with a few prepared environments and some cached
// content, the way a user's machine looks after a while.
class Scenery
{
public:
    // Settings live in an INI file inside this Scenery's temporary folder, so each Scenery starts
    // with its own settings. The stored language is taken from currentLanguage, so it agrees with
    // the translator that main applied.
    Scenery()
    {
        settingsFile = std::make_unique<app::AppSettings>(std::make_unique<QSettings>(
            folder.filePath(QStringLiteral("settings.conf")), QSettings::IniFormat));
        settingsFile->setLanguageRawValue(currentLanguage);
        // The fake preparation is given the same activity object that each environments view model
        // receives, so the pages see its progress.
        preparation->activity = preparations;
        services.logger = std::make_shared<testing::FakeShellApplicationLog>();
        services.settings = settingsFile.get();
        services.navigation = &navigation;
        // The factories capture this, so a view model made from them must not outlive the Scenery.
        services.makeEnvironmentsViewModel = [this] {
            return std::make_shared<app::EnvironmentsViewModel>(
                definitionStorage,
                std::make_shared<core::BuiltInComponentCatalog>(),
                paths,
                preparation,
                preparations);
        };
        services.makeRuntimeStorageViewModel = [this] {
            return std::make_shared<app::RuntimeStorageViewModel>(paths, projects, preparations);
        };
        services.makeStartupSection = startupSection;
        // Returns the fallback snapshot at once, without loading a catalog from anywhere.
        services.loadVersionCatalog = []() -> QCoro::Task<core::EnvironmentVersionCatalogSnapshot> {
            co_return core::EnvironmentVersionCatalogSnapshot::fallback();
        };
    }

    // Writes two built-in environments and one custom one as packages, then fills the runtime
    // folder with files of realistic size for the storage screens to measure.
    void populate()
    {
        writeEnvironment(builtIn(QStringLiteral("apache-php-8.4-mysql-8.4")));
        writeEnvironment(builtIn(QStringLiteral("nginx-php-8.3")));
        const auto catalog = std::make_shared<core::BuiltInComponentCatalog>();
        const core::EnvironmentDefinition custom
            = core::EnvironmentDefinitionBuilder(catalog).build(core::EnvironmentBuildDraft{
                {{QStringLiteral("apache"), std::nullopt, true},
                 {QStringLiteral("php"), QStringLiteral("8.4.24"), true},
                 {QStringLiteral("postgresql"), QStringLiteral("17.10"), true},
                 {QStringLiteral("node"), QStringLiteral("24"), true}},
                true});
        // Only the custom definition is placed in the fake definition storage; the two built-ins
        // exist only as packages on disk.
        definitions->definitions = {custom};
        writeEnvironment(custom);
        const QDir root(paths.root);
        // Sizes are built with shifts: 48 << 20 is 48 MiB.
        writeFile(root.filePath(QStringLiteral("content/blobs/sha256/a1")), 48 << 20, 48 << 20);
        writeFile(root.filePath(QStringLiteral("images/references.json")), 2000, 2000);
        // qint64(2) << 30 is computed in 64 bits because 2 << 30 does not fit in an int; the file
        // claims 2 GiB with 6 MiB written.
        writeFile(
            root.filePath(QStringLiteral(
                "images/containers/tavolen-0d1c6a7e-4b8f-4c55-9a7d-2e1f3b4a5c6d/rootfs.ext4")),
            qint64(2) << 30,
            6 << 20);
        writeFile(root.filePath(QStringLiteral("volumes/https/caddy/pki/root.crt")), 1200, 1200);
        writeFile(root.filePath(QStringLiteral("kernels/runc")), 12 << 20, 12 << 20);
        writeFile(root.filePath(QStringLiteral("initfs/initfs.ext4")), 64 << 20, 3 << 20);
    }

    // Writes one template file per role into the package folder, then a manifest that lists them.
    void writeEnvironment(const core::EnvironmentDefinition &definition) const
    {
        const auto package = core::StoredEnvironmentPackage::package(definition.id, paths);
        QList<core::StoredEnvironmentComponent> components;
        // Every package has an Application role; a mysql or postgresql component adds Database,
        // and node adds Node.
        QList<core::StoredEnvironmentComponentRole> roles{
            core::StoredEnvironmentComponentRole::Application};
        for (const auto &component : definition.components) {
            if (component.componentID == u"mysql" || component.componentID == u"postgresql") {
                roles.append(core::StoredEnvironmentComponentRole::Database);
            }
            if (component.componentID == u"node") {
                roles.append(core::StoredEnvironmentComponentRole::Node);
            }
        }
        // Each role's file claims 4 GiB and has 7 MiB more written than the one before it. The
        // custom environment (apache, php, postgresql, node) gets three files with 9, 16 and 23
        // MiB written.
        qint64 written = 9 << 20;
        for (const auto role : roles) {
            const QString name = core::StoredEnvironmentPackage::templateFileName(role);
            writeFile(package.directoryPath() + u'/' + name, qint64(4) << 30, written);
            written += 7 << 20;
            components.append({role, name, QStringLiteral("image"), QStringLiteral("key")});
        }
        // A fixed timestamp keeps the manifest, and so the screens, the same from run to run.
        const QDateTime now = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
        package.writeManifest(core::StoredEnvironmentManifest{1, definition, now, now, components});
    }

    // Declared first, because members are built in declaration order and paths reads this folder's
    // path.
    QTemporaryDir folder;
    core::TavolenRuntimePaths paths{folder.filePath(QStringLiteral("Runtime"))};
    std::unique_ptr<app::AppSettings> settingsFile;
    app::AppNavigationModel navigation;
    std::shared_ptr<testing::FakeShellDefinitionStorage> definitions
        = std::make_shared<testing::FakeShellDefinitionStorage>();
    // The definition storage the view models use wraps the fake storage that populate fills.
    std::shared_ptr<app::SerialEnvironmentDefinitionStorage> definitionStorage
        = std::make_shared<app::SerialEnvironmentDefinitionStorage>(definitions);
    std::shared_ptr<testing::FakeShellProjectStorage> projects
        = std::make_shared<testing::FakeShellProjectStorage>();
    std::shared_ptr<testing::FakeShellPreparation> preparation
        = std::make_shared<testing::FakeShellPreparation>();
    std::shared_ptr<app::EnvironmentPreparationActivity> preparations
        = std::make_shared<app::EnvironmentPreparationActivity>();
    // Filled in by the constructor; its navigation and settings point into this Scenery.
    ui::ShellServices services;
};

// Saves each shot as <folder>/<name>-<variant>.png, so one run leaves one file per screen and
// variant.
class Camera
{
public:
    Camera(QString folder, QString variant)
        : m_folder(std::move(folder))
        , m_variant(std::move(variant))
    {}

    // Waits 150 ms for pending layout and paint events, then renders the widget itself. The result
    // has no window frame and does not depend on what covers the widget on screen.
    void shoot(QWidget *widget, const QString &name) const
    {
        pause(150);
        widget->grab().save(path(name));
    }

    // The screen area of a window with its frame, as the window manager draws it.
    void shootFramed(QWidget *window, const QString &name) const
    {
        // Waits until the windows are on screen, then grabs the screen area around the frame with
        // a 2-pixel margin, so the border the window manager draws is included.
        awaitScreen(name);
        const QRect frame = window->frameGeometry().adjusted(-2, -2, 2, 2);
        QScreen *screen = window->screen();
        screen->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height()).save(path(name));
    }

    // Grabs the whole primary screen. Popups and the tray menu are separate windows, so they
    // appear only in a grab of the screen.
    void shootScreen(const QString &name) const
    {
        awaitScreen(name);
        QGuiApplication::primaryScreen()->grabWindow(0).save(path(name));
    }

private:
    // On a timeout this only prints a warning, and the shot is still taken.
    static void awaitScreen(const QString &name)
    {
        if (!testing::waitForWindowsOnScreen()) {
            QTextStream(stderr) << "a window is not on the screen for " << name << '\n';
        }
    }

    QString path(const QString &name) const
    {
        // For example, name "settings-window" and variant "light-en" give
        // settings-window-light-en.png.
        return QDir(m_folder).filePath(name + u'-' + m_variant + QStringLiteral(".png"));
    }

    QString m_folder;
    QString m_variant;
};

// Shoots the empty page, then a populated page in several selections, then the create sheet
// through a held preparation that fails, then a held preparation of a listed environment, seen by
// both the first page and a second one.
void environmentScreens(const Camera &camera)
{
    {
        Scenery empty;
        ui::EnvironmentsView page(empty.services.makeEnvironmentsViewModel(),
                                  empty.services.loadVersionCatalog);
        page.resize(980, 640);
        page.show();
        // Waits until the page has asked storage for its definitions, so the empty page is shot
        // after loading.
        waitUntil([&empty] { return empty.definitions->loads > 0; });
        camera.shoot(&page, QStringLiteral("environments-empty"));
    }
    Scenery scenery;
    scenery.populate();
    ui::EnvironmentsView page(scenery.services.makeEnvironmentsViewModel(),
                              scenery.services.loadVersionCatalog);
    page.resize(1000, 720);
    page.show();
    // A selection appears only once the list has loaded and a row has been chosen.
    waitUntil([&page] { return page.selection().has_value(); });
    camera.shoot(&page, QStringLiteral("environments-list"));

    // Selects the last image the view model lists.
    page.setSelection(page.viewModel().images().last().id());
    camera.shoot(&page, QStringLiteral("environments-custom-detail"));

    // An id that no image has, so the page shows nothing selected.
    page.setSelection(QStringLiteral("custom-not-listed"));
    camera.shoot(&page, QStringLiteral("environments-no-selection"));
    // Selects the first image again, so the later shots start from it.
    page.setSelection(page.viewModel().images().first().id());

    // A preparation under way: the row, the detail header and the disabled button.
    scenery.preparation->hold();
    page.showCreateEnvironment();
    auto *sheet = page.findChild<ui::CreateEnvironmentView *>();
    pause(200);
    camera.shoot(sheet, QStringLiteral("create-environment"));
    auto *webServer = sheet->findChild<QComboBox *>(QStringLiteral("web-server"));
    webServer->setCurrentIndex(webServer->findData(QStringLiteral("openlitespeed")));
    // The popup is a separate window, so it is captured with a screen grab and not with the
    // sheet's grab.
    webServer->showPopup();
    pause(200);
    camera.shootScreen(QStringLiteral("create-environment-openlitespeed"));
    webServer->hidePopup();
    webServer->setCurrentIndex(webServer->findData(QStringLiteral("apache")));
    auto *php = sheet->findChild<QComboBox *>(QStringLiteral("php"));
    php->setCurrentIndex(php->findData(QStringLiteral("8.4.24")));
    auto *database = sheet->findChild<QComboBox *>(QStringLiteral("database"));
    database->setCurrentIndex(database->findText(QStringLiteral("MySQL 8.4.11")));
    sheet->findChild<QPushButton *>(QStringLiteral("create"))->click();
    pause(100);
    camera.shoot(sheet, QStringLiteral("create-environment-creating"));
    camera.shootFramed(page.window(), QStringLiteral("environments-preparing-window"));
    // The failure is set before release, so the held preparation ends with this message and the
    // sheet opens a message box.
    scenery.preparation->failure
        = QStringLiteral("Tavolen Runtime Service is not running: the service did not answer.");
    scenery.preparation->release();
    QMessageBox *alert = nullptr;
    // alert stays null if no visible message box appears within 5 s, so the check below is needed.
    waitUntil([&alert, sheet] {
        alert = sheet->findChild<QMessageBox *>();
        return alert != nullptr && alert->isVisible();
    });
    if (alert) {
        camera.shoot(alert, QStringLiteral("create-environment-error"));
        alert->accept();
    }
    pause(50);
    // Closes the sheet so the page is shot without it.
    sheet->reject();
    camera.shoot(&page, QStringLiteral("environments-after-failure"));

    // Preparing an environment that is already listed shows it in the row and the header.
    scenery.preparation->failure.reset();
    scenery.preparation->hold();
    // The result is kept in a local for the rest of the function.
    auto creation = page.viewModel().createEnvironment(
        core::EnvironmentBuildDraft{{{QStringLiteral("apache"), std::nullopt, true},
                                     {QStringLiteral("php"), QStringLiteral("8.4"), true},
                                     {QStringLiteral("mysql"), QStringLiteral("8.4"), true}},
                                    true});
    camera.shoot(&page, QStringLiteral("environments-preparing"));
    {
        // Shown again during the preparation: a new page that still knows it.
        ui::EnvironmentsView again(scenery.services.makeEnvironmentsViewModel(),
                                   scenery.services.loadVersionCatalog);
        again.resize(1000, 720);
        again.show();
        waitUntil([&again] { return again.selection().has_value(); });
        camera.shoot(&again, QStringLiteral("environments-preparing-again"));
    }
    scenery.preparation->release();
    // Waits for the creation to end before the Scenery and its fakes are destroyed.
    waitUntil([&page] { return !page.viewModel().creatingEnvironmentID().has_value(); });
}

void settingsScreens(const Camera &camera)
{
    {
        Scenery scenery;
        scenery.populate();
        // Holding the project storage keeps the storage measurement from finishing, so the first
        // shot shows it in progress.
        scenery.projects->hold();
        ui::SettingsView view(scenery.services.settings,
                              scenery.services.makeRuntimeStorageViewModel(),
                              startupSection);
        view.resize(560, 880);
        view.show();
        camera.shoot(&view, QStringLiteral("settings-measuring"));
        scenery.projects->release();
        waitUntil([&view] { return view.storageContent()->viewModel().snapshot().has_value(); });
        camera.shoot(&view, QStringLiteral("settings-measured"));
        // RefusingLoginItems throws on register, so the section shows its error.
        view.findChild<QCheckBox *>(QStringLiteral("launch-at-login"))->click();
        camera.shoot(&view, QStringLiteral("settings-login-refused"));
        view.findChild<QPushButton *>(QStringLiteral("remove-cache"))->click();
        // Found by object name; if no confirmation is shown, its shot is skipped.
        auto *confirmation = view.findChild<QMessageBox *>(QStringLiteral("cache-confirmation"));
        if (confirmation) {
            camera.shoot(confirmation, QStringLiteral("settings-cache-confirmation"));
            // Rejected, so nothing is removed.
            confirmation->reject();
        }
        // A running project keeps the cache: its removal is not offered, and says why.
        core::Project running
            = testing::projectNamed(QStringLiteral("Shop"), core::ProjectState::running());
        scenery.projects->projects = {running};
        // Measures again now that a running project is listed; the result is kept in a local.
        auto measuring = view.storageContent()->viewModel().refresh();
        waitUntil([&view] { return view.storageContent()->viewModel().isCacheInUse(); });
        // The view is 880 pixels tall and may not show the notice, so it is scrolled into view
        // first.
        view.ensureWidgetVisible(view.findChild<QWidget *>(QStringLiteral("cache-in-use")));
        camera.shoot(&view, QStringLiteral("settings-cache-in-use"));
    }
    {
        // Not populated, so the settings window is shot over an empty runtime folder.
        Scenery scenery;
        ui::SettingsWindow window(scenery.services);
        window.show();
        waitUntil([&window] {
            return window.settings()->storageContent()->viewModel().snapshot().has_value();
        });
        camera.shootFramed(&window, QStringLiteral("settings-window"));
    }
}

void shellScreens(const Camera &camera)
{
    Scenery scenery;
    scenery.populate();
    // The first interval is set to 1 ms; the second is left at its default.
    ui::TavolenApp application(scenery.services,
                               ui::TavolenAppIntervals{std::chrono::milliseconds(1), {}});
    application.start();
    QApplication::setQuitOnLastWindowClosed(false);
    ui::MainWindow *window = application.mainWindows().first();
    window->move(40, 30);
    // Waits until the window manager has placed the window, so the framed grab reads its final
    // geometry.
    waitUntil([window] { return window->frameGeometry().topLeft() == QPoint(40, 30); });
    camera.shootFramed(window, QStringLiteral("main-projects"));
    // services.navigation points at this model, so selecting here switches the page the main
    // window shows.
    scenery.navigation.select(app::SidebarDestination::Environments);
    waitUntil([window] {
        auto *page = qobject_cast<ui::EnvironmentsView *>(window->shell()->page());
        return page && page->selection().has_value();
    });
    camera.shootFramed(window, QStringLiteral("main-environments"));
    scenery.navigation.select(app::SidebarDestination::Settings);
    waitUntil([window] {
        auto *page = qobject_cast<ui::SettingsView *>(window->shell()->page());
        return page && page->storageContent()->viewModel().snapshot().has_value();
    });
    camera.shootFramed(window, QStringLiteral("main-settings"));
    // Waits up to 3 s for the tray icon; without a tray host the menu shot is skipped.
    waitUntil([&application] { return application.statusItem().isInstalled(); }, 3000);
    if (application.statusItem().isInstalled()) {
        QMenu *menu = application.statusItem().menu();
        // Opens the menu 260 pixels left of the screen's right edge, near the top.
        menu->popup(QPoint(QGuiApplication::primaryScreen()->geometry().width() - 260, 40));
        camera.shootScreen(QStringLiteral("tray-menu"));
        menu->hide();
    }
}

} // namespace

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // "--screen <file>": the whole screen as it stands, for a look at another program.
    if (argc > 2 && QByteArray(argv[1]) == "--screen") {
        return QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromLocal8Bit(argv[2]))
                   ? 0
                   : 1;
    }
    // Without an argument, shots go to a folder named screenshots under the working directory.
    const QString output
        = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots");
    QDir().mkpath(output);
    // The Fusion style is used for every shot, and its standard palette serves as the light
    // palette.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    const QPalette light = QApplication::style()->standardPalette();
    // A comma-separated TAVOLEN_SCREENS, such as "settings,shell", limits the groups that run;
    // empty or unset runs all three.
    const QStringList only = QProcessEnvironment::systemEnvironment()
                                 .value(QStringLiteral("TAVOLEN_SCREENS"))
                                 .split(u',', Qt::SkipEmptyParts);

    // Two palettes times two languages give four variants, and each variant runs every selected
    // group.
    for (const QString &palette : {QStringLiteral("light"), QStringLiteral("dark")}) {
        QApplication::setPalette(palette == u"light" ? light : tavolen::testing::darkPalette());
        for (const QString &language : {QStringLiteral("english"), QStringLiteral("ukrainian")}) {
            // Set before any Scenery is made, because each Scenery writes it into its settings.
            currentLanguage = language;
            ui::InterfaceTranslator::apply(app::InterfaceLanguage::resolve(language));
            // The variant joins the palette and the language's first two letters, such as
            // "dark-uk".
            const Camera camera(output, palette + u'-' + language.left(2));
            if (only.isEmpty() || only.contains(u"environments")) {
                environmentScreens(camera);
            }
            if (only.isEmpty() || only.contains(u"settings")) {
                settingsScreens(camera);
            }
            if (only.isEmpty() || only.contains(u"shell")) {
                shellScreens(camera);
            }
            QTextStream(stdout) << "rendered " << palette << ' ' << language << '\n';
        }
    }
    return 0;
}
