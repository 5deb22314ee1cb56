// The project row: what shows and what can be pressed in each of the five states, the ports of a
// foreign runtime, the resource summary, the environment's services and the site's menu.
#include "ui/ProjectRowView.h"

#include "ui/InterfaceTranslator.h"
#include "ui/Spinner.h"

#include "ProjectsScenery.h"
#include "ShellFixture.h"
#include "support/CaseName.h"
#include "support/PrintTo.h"

#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tavolen::ui {
namespace {

core::Project project(core::ProjectState state)
{
    core::Project made;
    made.id = QUuid::createUuid();
    made.name = QStringLiteral("Shop");
    made.localDomain = QStringLiteral("shop.test");
    made.environmentID = QStringLiteral("apache-php-8.4");
    made.runtimeID = core::DevelopmentRuntimeID::tavolenRuntime();
    made.state = std::move(state);
    made.lanAccessEnabled = true;
    made.runtimeHost = QStringLiteral("10.77.0.2");
    return made;
}

ProjectRowData rowData(core::ProjectState state)
{
    ProjectRowData data;
    data.project = project(std::move(state));
    data.siteURL = QUrl(QStringLiteral("https://shop.test"));
    data.httpURL = QUrl(QStringLiteral("http://shop.test"));
    return data;
}

template<typename T = QWidget>
T *part(const QWidget &row, const char *name)
{
    T *found = row.findChild<T *>(QLatin1String(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

bool shows(const QWidget &row, const char *name)
{
    const QWidget *widget = part(row, name);
    return widget && widget->isVisibleTo(&row);
}

struct StateCase
{
    std::string name;
    core::ProjectState state;
    bool runningControls;
    bool removeEnabled;
    const char *lifecycle; // "spinner", "stop" or "start"
    const char *stateKey;
};

class ProjectRowStateTest : public ::testing::TestWithParam<StateCase>
{
protected:
    void SetUp() override { testing::useEnglish(); }
};

class ProjectRowViewTest : public ::testing::Test
{
protected:
    void SetUp() override { testing::useEnglish(); }
};

// Each case builds a fresh row from rowData(state) and checks four things against the table: which
// controls show, whether settings and remove are enabled, which page of the lifecycle stack is
// current, and the state label's text.
TEST_P(ProjectRowStateTest, ShowsWhatTheStateAllows)
{
    const StateCase &test = GetParam();
    ProjectRowView row(rowData(test.state));
    // The three controls follow one flag: all three show when runningControls is true and all
    // three hide when it is false.
    for (const char *control : {"open-browser", "lan-access", "logs"}) {
        EXPECT_EQ(shows(row, control), test.runningControls) << control;
    }
    // Settings shows and stays enabled in all five states, unlike remove, whose enabled state
    // comes from the table.
    EXPECT_TRUE(shows(row, "settings"));
    EXPECT_TRUE(part(row, "settings")->isEnabled());
    EXPECT_EQ(part(row, "remove")->isEnabled(), test.removeEnabled);
    auto *lifecycle = part<QStackedWidget>(row, "lifecycle");
    // The test expects the lifecycle stack to be 72 wide in every state, whether its current page
    // is start, stop or the spinner.
    EXPECT_EQ(lifecycle->width(), 72);
    QWidget *current = lifecycle->currentWidget();
    const QString expected = QString::fromLatin1(test.lifecycle);
    // The spinner page is recognised by having a Spinner child, because it is not matched by name;
    // the start and stop pages are matched by their objectName against the table's string.
    if (expected == u"spinner") {
        EXPECT_NE(current->findChild<Spinner *>(), nullptr);
    } else {
        EXPECT_EQ(current->objectName(), expected);
    }
    // The label is compared with qtTrId of the table's ID, so the expected text depends on the
    // language chosen in SetUp.
    EXPECT_EQ(part<QLabel>(row, "state")->text(), qtTrId(test.stateKey));
}

// Of the five cases, only Running shows the running controls; remove is enabled only in Stopped
// and Failed; Starting and Stopping show the spinner; Stopped and Failed show start, and Running
// shows stop.
INSTANTIATE_TEST_SUITE_P(
    States,
    ProjectRowStateTest,
    ::testing::Values(
        StateCase{"Stopped",
                  core::ProjectState::stopped(),
                  false,
                  true,
                  "start",
                  "project.state.stopped"},
        StateCase{"Starting",
                  core::ProjectState::starting(),
                  false,
                  false,
                  "spinner",
                  "project.state.starting"},
        StateCase{
            "Running", core::ProjectState::running(), true, false, "stop", "project.state.running"},
        StateCase{"Stopping",
                  core::ProjectState::stopping(),
                  false,
                  false,
                  "spinner",
                  "project.state.stopping"},
        StateCase{"Failed",
                  core::ProjectState::failed(QStringLiteral("boom")),
                  false,
                  true,
                  "start",
                  "project.state.failed"}),
    testing::CaseName());

// A running project with no site URL and no value for LAN access hides open-browser and
// lan-access, but logs still shows because it depends only on the state.
TEST_F(ProjectRowViewTest, ARunningProjectWithoutAddressOrSharingStillOffersItsLogs)
{
    ProjectRowData data = rowData(core::ProjectState::running());
    data.siteURL.reset();
    // reset() leaves lanAccessEnabled without a value, which is a different case from false; false
    // is checked separately below.
    data.project.lanAccessEnabled.reset();
    ProjectRowView row(data);
    EXPECT_FALSE(shows(row, "open-browser"));
    EXPECT_FALSE(shows(row, "lan-access"));
    EXPECT_TRUE(shows(row, "logs"));

    // An explicit false hides lan-access just as a missing value does.
    data.project.lanAccessEnabled = false;
    row.setData(data);
    EXPECT_FALSE(shows(row, "lan-access"));
    // Setting both lanAccessEnabled and the site URL brings lan-access back, and open-browser
    // carries the site URL as its tooltip.
    data.project.lanAccessEnabled = true;
    data.siteURL = QUrl(QStringLiteral("https://shop.test"));
    row.setData(data);
    EXPECT_TRUE(shows(row, "lan-access"));
    EXPECT_EQ(part(row, "open-browser")->toolTip(), QStringLiteral("https://shop.test"));
}

// setData updates the widgets the row already has rather than building new ones: the remove
// pointer taken at the start is still the object found after each update, and its enabled state
// follows the state.
TEST_F(ProjectRowViewTest, StateChangesUpdateTheSameWidgets)
{
    ProjectRowView row(rowData(core::ProjectState::stopped()));
    QWidget *remove = part(row, "remove");
    ProjectRowData data = row.data();
    data.project.state = core::ProjectState::running();
    row.setData(data);
    // The same object is returned after setData, so a pointer to a child taken earlier still
    // refers to the live control.
    EXPECT_EQ(part(row, "remove"), remove);
    EXPECT_FALSE(remove->isEnabled());
    EXPECT_TRUE(shows(row, "logs"));
    data.project.state = core::ProjectState::stopped();
    row.setData(data);
    EXPECT_TRUE(remove->isEnabled());
    EXPECT_FALSE(shows(row, "logs"));
}

// A project shows Stopped as soon as its containers have; the rest of the stop may still run, and
// what the row offers waits for it rather than being refused.
TEST_F(ProjectRowViewTest, ABusyProjectOffersNoActionOfItsLifecycleUntilTheOperationEnds)
{
    // Stopped would enable remove and start, but busy disables both. Clearing busy through setData
    // enables them again without any change of state.
    ProjectRowData data = rowData(core::ProjectState::stopped());
    data.busy = true;
    ProjectRowView row(data);
    EXPECT_FALSE(part(row, "remove")->isEnabled());
    EXPECT_FALSE(part(row, "start")->isEnabled());
    data.busy = false;
    row.setData(data);
    EXPECT_TRUE(part(row, "remove")->isEnabled());
    EXPECT_TRUE(part(row, "start")->isEnabled());
}

// Ports are hidden for the row's own runtime and for a project with no runtime; they show only
// when runtimeID holds a different ID.
TEST_F(ProjectRowViewTest, PortsShowOnlyForAnotherRuntime)
{
    ProjectRowData data = rowData(core::ProjectState::stopped());
    // Only the HTTPS and database ports are set here. host-port is never assigned before the
    // foreign row is built, yet that row shows ":8080", the value hostPort has when left unset.
    data.project.httpsPort = 8443;
    data.project.databasePort = 3306;
    ProjectRowView own(data);
    for (const char *port : {"host-port", "https-port", "database-port"}) {
        EXPECT_FALSE(shows(own, port)) << port;
    }
    // With runtimeID empty, host-port stays hidden too, so an absent runtime counts like the row's
    // own.
    data.project.runtimeID.reset();
    own.setData(data);
    EXPECT_FALSE(shows(own, "host-port"));

    data.project.runtimeID = core::DevelopmentRuntimeID{QStringLiteral("other")};
    ProjectRowView foreign(data);
    // Expected formats: host port as ":" plus the number, HTTPS with a lock prefix, database as
    // "DB :" plus the number.
    EXPECT_EQ(part<QLabel>(foreign, "host-port")->text(), QStringLiteral(":8080"));
    EXPECT_EQ(part<QLabel>(foreign, "https-port")->text(), QStringLiteral("🔒 :8443"));
    EXPECT_EQ(part<QLabel>(foreign, "database-port")->text(), QStringLiteral("DB :3306"));
    // Resetting the optional ports hides their labels, while host-port follows the new value,
    // 9090.
    data.project.hostPort = 9090;
    data.project.httpsPort.reset();
    data.project.databasePort.reset();
    foreign.setData(data);
    EXPECT_EQ(part<QLabel>(foreign, "host-port")->text(), QStringLiteral(":9090"));
    EXPECT_FALSE(shows(foreign, "https-port"));
    EXPECT_FALSE(shows(foreign, "database-port"));
}

TEST_F(ProjectRowViewTest, TheResourceSummaryHidesMemoryAtZeroAndAlwaysShowsDisk)
{
    ProjectRowData data = rowData(core::ProjectState::running());
    ProjectRowView row(data);
    // With no resourceUsage, the whole resources summary is hidden.
    EXPECT_FALSE(shows(row, "resources"));

    // The three fields, as the checks read them, are service count, memory bytes and disk bytes:
    // {2, 0, 0} shows "2" services, hides memory at zero and still shows disk as "0 MB".
    data.resourceUsage = core::ProjectRuntimeResourceUsage{2, 0, 0};
    row.setData(data);
    EXPECT_TRUE(shows(row, "resources"));
    EXPECT_FALSE(shows(row, "memory"));
    EXPECT_EQ(part<QLabel>(row, "service-count")->text(), QStringLiteral("2"));
    EXPECT_EQ(part<QLabel>(row, "disk")->text(), QStringLiteral("0 MB"));

    // 1536 << 20 is 1,610,612,736 bytes, and divided by 1024³ that is 1.5 GB. The disk value,
    // 1,284,000,000, divided by 1000³ is 1.284 GB, which shows as "1.28 GB".
    data.resourceUsage = core::ProjectRuntimeResourceUsage{3, quint64(1536) << 20, 1'284'000'000};
    row.setData(data);
    EXPECT_TRUE(shows(row, "memory"));
    // Memory counts 1024 bytes to the kilobyte, disk 1000.
    EXPECT_EQ(part<QLabel>(row, "memory-text")->text(), QStringLiteral("1.5 GB"));
    // The memory part carries its own translated tooltip.
    EXPECT_EQ(part(row, "memory")->toolTip(), qtTrId("project.resources.memory"));
    EXPECT_EQ(part<QLabel>(row, "disk")->text(), QStringLiteral("1.28 GB"));
}

TEST_F(ProjectRowViewTest, TheEnvironmentsServicesShowWithTheirVersions)
{
    ProjectRowData data = rowData(core::ProjectState::stopped());
    ProjectRowView row(data);
    // Without an environment the services area is hidden.
    EXPECT_FALSE(shows(row, "project-services"));

    // An environment with no services makes the area show, but with no service-name labels in it.
    core::Environment environment;
    environment.id = QStringLiteral("custom-a");
    data.environment = environment;
    row.setData(data);
    EXPECT_TRUE(shows(row, "project-services"));
    EXPECT_TRUE(row.findChildren<QLabel *>(QStringLiteral("service-name")).isEmpty());

    // Each service is built in field order: id, kind, translation ID of its name, optional
    // version, and a flag set to true for both.
    environment.services = {{QStringLiteral("nginx"),
                             core::EnvironmentService::Kind::WebServer,
                             QStringLiteral("service.nginx.name"),
                             std::nullopt,
                             true},
                            {QStringLiteral("php"),
                             core::EnvironmentService::Kind::ApplicationRuntime,
                             QStringLiteral("service.php.name"),
                             QStringLiteral("8.4.24"),
                             true}};
    data.environment = environment;
    row.setData(data);
    const QList<QLabel *> names = row.findChildren<QLabel *>(QStringLiteral("service-name"));
    // Two services give two name labels but only one version label, because nginx's version is
    // std::nullopt: a missing version adds no label rather than an empty one.
    ASSERT_EQ(names.size(), 2);
    // The shown name is compared with localizedText applied to the service's translation ID, not
    // with the ID itself.
    EXPECT_EQ(names.at(0)->text(), localizedText(QStringLiteral("service.nginx.name")));
    const QList<QLabel *> versions = row.findChildren<QLabel *>(QStringLiteral("service-version"));
    ASSERT_EQ(versions.size(), 1);
    EXPECT_EQ(versions.at(0)->text(), QStringLiteral("8.4.24"));
}

TEST_F(ProjectRowViewTest, TheServiceLineStacksWhenTheRowIsNarrow)
{
    ProjectRowData data = rowData(core::ProjectState::stopped());
    core::Environment environment;
    environment.id = QStringLiteral("custom-a");
    // Four services, each with a version, make the line long enough that the narrowest width of
    // the row forces the stacked layout.
    for (const QString &id : {QStringLiteral("nginx"),
                              QStringLiteral("php"),
                              QStringLiteral("postgresql"),
                              QStringLiteral("node")}) {
        environment.services.append({id,
                                     core::EnvironmentService::Kind::WebServer,
                                     QStringLiteral("service.") + id + QStringLiteral(".name"),
                                     QStringLiteral("1.2.3"),
                                     true});
    }
    data.environment = environment;
    ProjectRowView row(data);
    auto *services = part<ProjectConfigurationDescription>(row, "project-services");
    // The row is shown so that layout and resize events run. The layout switch is awaited with
    // waitUntil because it may happen after resize returns.
    row.resize(1400, row.sizeHint().height());
    row.show();
    ASSERT_TRUE(testing::waitUntil([services] { return services->isHorizontal(); }));
    testing::settle();
    // Height of the row's size hint with the services side by side, kept to compare with the
    // stacked layout.
    const int wideHeight = row.sizeHint().height();
    // Shrinking to minimumSizeHint's width is what switches the services to one under the other.
    row.resize(row.minimumSizeHint().width(), row.sizeHint().height());
    ASSERT_TRUE(testing::waitUntil([services] { return !services->isHorizontal(); }));
    testing::settle();
    // The row grows to hold the services one under the other.
    EXPECT_GT(row.sizeHint().height(), wideHeight);
    EXPECT_GE(row.height(), services->height());
    // Widening again brings the horizontal layout back, so the switch works in both directions.
    row.resize(1400, row.sizeHint().height());
    EXPECT_TRUE(testing::waitUntil([services] { return services->isHorizontal(); }));
}

TEST_F(ProjectRowViewTest, TheSitesMenuOffersThePlainAddressOnlyWhenThereIsOne)
{
    ProjectRowData data = rowData(core::ProjectState::running());
    // With no httpURL, asking for the context menu creates no browser-menu at all, not an empty
    // one.
    data.httpURL.reset();
    ProjectRowView row(data);
    auto *browser = part<QToolButton>(row, "open-browser");
    // Emits the signal a right-click would send, at a point inside the button.
    emit browser->customContextMenuRequested(QPoint(2, 2));
    testing::settle();
    EXPECT_EQ(row.findChild<QMenu *>(QStringLiteral("browser-menu")), nullptr);

    data.httpURL = QUrl(QStringLiteral("http://shop.test"));
    row.setData(data);
    emit browser->customContextMenuRequested(QPoint(2, 2));
    // The menu is looked up straight after the emit, without settle, so the row is expected to
    // have created it by the time the signal returns.
    auto *menu = row.findChild<QMenu *>(QStringLiteral("browser-menu"));
    ASSERT_NE(menu, nullptr);
    // The menu holds exactly one action, the one that opens the plain HTTP address.
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions().first()->text(), qtTrId("project.action.openHTTP"));
    // Closing the menu keeps the popup from staying open after the case ends.
    menu->close();
}

TEST_F(ProjectRowViewTest, EveryActionIsASignal)
{
    // A running row is used, so the running-only buttons (lan-access and logs) show and the stop
    // button is the current page.
    ProjectRowView row(rowData(core::ProjectState::running()));
    QStringList emitted;
    QObject::connect(
        &row, &ProjectRowView::revealRequested, [&] { emitted << QStringLiteral("reveal"); });
    QObject::connect(
        &row, &ProjectRowView::lanAccessRequested, [&] { emitted << QStringLiteral("lan"); });
    QObject::connect(
        &row, &ProjectRowView::logsRequested, [&] { emitted << QStringLiteral("logs"); });
    QObject::connect(
        &row, &ProjectRowView::settingsRequested, [&] { emitted << QStringLiteral("settings"); });
    QObject::connect(
        &row, &ProjectRowView::stopRequested, [&] { emitted << QStringLiteral("stop"); });
    QObject::connect(
        &row, &ProjectRowView::startRequested, [&] { emitted << QStringLiteral("start"); });
    // Each of these tool buttons is expected to emit exactly one signal per click, in the order
    // listed below.
    for (const char *button : {"reveal", "lan-access", "logs", "settings"}) {
        part<QToolButton>(row, button)->click();
    }
    // Stop is clicked in Running. The state is then set to stopped before start is clicked, so
    // each button is pressed in the state where the state table shows it.
    part<QPushButton>(row, "stop")->click();
    ProjectRowData stopped = row.data();
    stopped.project.state = core::ProjectState::stopped();
    row.setData(stopped);
    part<QPushButton>(row, "start")->click();
    // The list must match in order and in length, so a click that emitted twice, or emitted
    // another signal as well, fails the check.
    EXPECT_EQ(emitted,
              (QStringList{QStringLiteral("reveal"),
                           QStringLiteral("lan"),
                           QStringLiteral("logs"),
                           QStringLiteral("settings"),
                           QStringLiteral("stop"),
                           QStringLiteral("start")}));
}

} // namespace
} // namespace tavolen::ui
