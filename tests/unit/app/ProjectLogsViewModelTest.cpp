// The logs sheet's view model over a runtime whose reads a test holds and releases: one read at
// a time, late results of another service dropped, failures shown with the text cleared.
#include "app/ProjectLogsViewModel.h"

#include "support/FakeDevelopmentRuntime.h"
#include "support/FakeProjectServices.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace tavolen::app {
namespace {

using Service = core::ProjectLogService;

class ProjectLogsViewModelTest : public ::testing::Test
{
protected:
    // Every read returns this text until a test changes logsResult or sets a failure.
    ProjectLogsViewModelTest() { m_runtime->logsResult = QStringLiteral("booted\nready"); }

    static core::Project shop()
    {
        core::Project made;
        made.id = QUuid::createUuid();
        made.name = QStringLiteral("Shop");
        made.directoryURL = QUrl::fromLocalFile(QStringLiteral("/home/ada/shop"));
        return made;
    }

    void TearDown() override
    {
        // Each start of folder access must have a matching stop by the end of every test,
        // including the failing and dropped reads.
        EXPECT_EQ(m_access->held, 0) << "folder access started and not stopped";
    }

    // Starts a refresh that waits in the runtime until release.
    QCoro::Task<void> heldRefresh()
    {
        // The hold is set before refresh starts, so the read this refresh issues is the one that
        // waits.
        m_runtime->hold(QStringLiteral("logs"));
        return m_model.refresh();
    }

    core::Project m_project = shop();
    std::shared_ptr<testing::FakeDevelopmentRuntime> m_runtime
        = std::make_shared<testing::FakeDevelopmentRuntime>();
    std::shared_ptr<testing::FakeProjectDirectoryAccess> m_access
        = std::make_shared<testing::FakeProjectDirectoryAccess>();
    // Declared after the runtime and the access object, which it is given, because members are
    // initialised in declaration order.
    ProjectLogsViewModel m_model{m_project, m_runtime, m_access};
};

TEST_F(ProjectLogsViewModelTest, ReadsTheLastLinesOfTheSelectedService)
{
    EXPECT_EQ(m_model.selectedService(), Service::App);
    testing::runSync(m_model.refresh());
    EXPECT_EQ(m_model.contents(), QStringLiteral("booted\nready"));
    EXPECT_FALSE(m_model.isLoading());
    EXPECT_EQ(m_model.errorMessage(), std::nullopt);
    m_model.setSelectedService(Service::Https);
    testing::runSync(m_model.refresh());
    // Each call records the project name, the service and a line count of 200.
    EXPECT_EQ(
        m_runtime->calls,
        (QStringList{QStringLiteral("logs Shop app 200"), QStringLiteral("logs Shop https 200")}));
    // Folder access is started once per read.
    EXPECT_EQ(m_access->starts, 2);
}

TEST_F(ProjectLogsViewModelTest, ASecondRefreshDuringAReadReturnsAtOnce)
{
    // This refresh stays suspended inside the held read until it is released.
    auto first = heldRefresh();
    EXPECT_TRUE(m_model.isLoading());
    // The second refresh finishes without reaching the runtime, since the call count stays at one.
    testing::runSync(m_model.refresh());
    EXPECT_EQ(m_runtime->calls.size(), 1);
    m_runtime->release(QStringLiteral("logs"));
    testing::runSync(std::move(first));
    EXPECT_FALSE(m_model.isLoading());
}

TEST_F(ProjectLogsViewModelTest, AResultForAServiceNoLongerSelectedIsDropped)
{
    testing::runSync(m_model.refresh());
    m_runtime->logsResult = QStringLiteral("database text");
    // The read starts for App. Switching to Database before release makes its result stale, so the
    // text it returns must not replace the App text.
    auto late = heldRefresh();
    m_model.setSelectedService(Service::Database);
    m_runtime->release(QStringLiteral("logs"));
    testing::runSync(std::move(late));
    // The previous text stays until a read of the new service ends.
    EXPECT_EQ(m_model.contents(), QStringLiteral("booted\nready"));
    EXPECT_FALSE(m_model.isLoading());

    // The same applies to a failure: a stale failure neither sets an error nor clears the text.
    m_runtime->failOn(QStringLiteral("logs"),
                      std::make_exception_ptr(core::Error(QStringLiteral("gone"))));
    // Held as a read of Database, the selection at that point; switching back to App makes it
    // stale.
    auto failing = heldRefresh();
    m_model.setSelectedService(Service::App);
    m_runtime->release(QStringLiteral("logs"));
    testing::runSync(std::move(failing));
    EXPECT_EQ(m_model.errorMessage(), std::nullopt);
    EXPECT_EQ(m_model.contents(), QStringLiteral("booted\nready"));
}

TEST_F(ProjectLogsViewModelTest, AFailureClearsTheTextAndALaterReadReplacesTheError)
{
    testing::runSync(m_model.refresh());
    m_runtime->failOn(QStringLiteral("logs"),
                      std::make_exception_ptr(core::Error(QStringLiteral("Permission denied"))));
    // A failure clears the previous text and shows the exception's own description.
    testing::runSync(m_model.refresh());
    EXPECT_EQ(m_model.contents(), QString());
    EXPECT_EQ(m_model.errorMessage(), QStringLiteral("Permission denied"));
    EXPECT_FALSE(m_model.isLoading());

    // An empty failure lets reads succeed again.
    m_runtime->failOn(QStringLiteral("logs"), {});
    // The recovering read must also clear the error left by the failure.
    m_runtime->logsResult = QStringLiteral("back");
    testing::runSync(m_model.refresh());
    EXPECT_EQ(m_model.contents(), QStringLiteral("back"));
    EXPECT_EQ(m_model.errorMessage(), std::nullopt);
}

TEST_F(ProjectLogsViewModelTest, AFailureWithoutADescriptionGetsTheCataloguedText)
{
    // An int is thrown, so the model must catch non-exceptions too. With no description to show,
    // it uses the catalogued translation.
    m_runtime->failOn(QStringLiteral("logs"), std::make_exception_ptr(42));
    testing::runSync(m_model.refresh());
    EXPECT_EQ(m_model.errorMessage(), qtTrId("project.logs.error.unreadable"));
}

TEST_F(ProjectLogsViewModelTest, ANewReadClearsTheErrorWhileItRuns)
{
    m_runtime->failOn(QStringLiteral("logs"),
                      std::make_exception_ptr(core::Error(QStringLiteral("x"))));
    testing::runSync(m_model.refresh());
    ASSERT_TRUE(m_model.errorMessage());
    // Starting a read clears the earlier error and empties the text before the read finishes.
    auto next = heldRefresh();
    EXPECT_EQ(m_model.errorMessage(), std::nullopt);
    EXPECT_TRUE(m_model.isLoading());
    EXPECT_TRUE(m_model.contents().isEmpty());
    m_runtime->release(QStringLiteral("logs"));
    testing::runSync(std::move(next));
}

} // namespace
} // namespace tavolen::app
