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
    ProjectLogsViewModelTest() { runtime->logsResult = QStringLiteral("booted\nready"); }

    static core::Project shop()
    {
        core::Project project;
        project.id = QUuid::createUuid();
        project.name = QStringLiteral("Shop");
        project.directoryURL = QUrl::fromLocalFile(QStringLiteral("/home/ada/shop"));
        return project;
    }

    void TearDown() override
    {
        EXPECT_EQ(access->held, 0) << "folder access started and not stopped";
    }

    // Starts a refresh that waits in the runtime until release.
    QCoro::Task<void> heldRefresh()
    {
        runtime->hold(QStringLiteral("logs"));
        return model.refresh();
    }

    core::Project project = shop();
    std::shared_ptr<testing::FakeDevelopmentRuntime> runtime
        = std::make_shared<testing::FakeDevelopmentRuntime>();
    std::shared_ptr<testing::FakeProjectDirectoryAccess> access
        = std::make_shared<testing::FakeProjectDirectoryAccess>();
    ProjectLogsViewModel model{project, runtime, access};
};

TEST_F(ProjectLogsViewModelTest, ReadsTheLastLinesOfTheSelectedService)
{
    EXPECT_EQ(model.selectedService(), Service::App);
    testing::runSync(model.refresh());
    EXPECT_EQ(model.contents(), QStringLiteral("booted\nready"));
    EXPECT_FALSE(model.isLoading());
    EXPECT_EQ(model.errorMessage(), std::nullopt);
    model.setSelectedService(Service::Https);
    testing::runSync(model.refresh());
    EXPECT_EQ(
        runtime->calls,
        (QStringList{QStringLiteral("logs Shop app 200"), QStringLiteral("logs Shop https 200")}));
    EXPECT_EQ(access->starts, 2);
}

TEST_F(ProjectLogsViewModelTest, ASecondRefreshDuringAReadReturnsAtOnce)
{
    auto first = heldRefresh();
    EXPECT_TRUE(model.isLoading());
    testing::runSync(model.refresh(), std::chrono::milliseconds(500));
    EXPECT_EQ(runtime->calls.size(), 1);
    runtime->release(QStringLiteral("logs"));
    testing::runSync(std::move(first));
    EXPECT_FALSE(model.isLoading());
}

TEST_F(ProjectLogsViewModelTest, AResultForAServiceNoLongerSelectedIsDropped)
{
    testing::runSync(model.refresh());
    runtime->logsResult = QStringLiteral("database text");
    auto late = heldRefresh();
    model.setSelectedService(Service::Database);
    runtime->release(QStringLiteral("logs"));
    testing::runSync(std::move(late));
    // The previous text stays until a read of the new service ends.
    EXPECT_EQ(model.contents(), QStringLiteral("booted\nready"));
    EXPECT_FALSE(model.isLoading());

    runtime->failOn(QStringLiteral("logs"),
                    std::make_exception_ptr(core::Error(QStringLiteral("gone"))));
    auto failing = heldRefresh();
    model.setSelectedService(Service::App);
    runtime->release(QStringLiteral("logs"));
    testing::runSync(std::move(failing));
    EXPECT_EQ(model.errorMessage(), std::nullopt);
    EXPECT_EQ(model.contents(), QStringLiteral("booted\nready"));
}

TEST_F(ProjectLogsViewModelTest, AFailureClearsTheTextAndALaterReadReplacesTheError)
{
    testing::runSync(model.refresh());
    runtime->failOn(QStringLiteral("logs"),
                    std::make_exception_ptr(core::Error(QStringLiteral("Permission denied"))));
    testing::runSync(model.refresh());
    EXPECT_EQ(model.contents(), QString());
    EXPECT_EQ(model.errorMessage(), QStringLiteral("Permission denied"));
    EXPECT_FALSE(model.isLoading());

    // An empty failure lets reads succeed again.
    runtime->failOn(QStringLiteral("logs"), {});
    runtime->logsResult = QStringLiteral("back");
    testing::runSync(model.refresh());
    EXPECT_EQ(model.contents(), QStringLiteral("back"));
    EXPECT_EQ(model.errorMessage(), std::nullopt);
}

TEST_F(ProjectLogsViewModelTest, ANewReadClearsTheErrorWhileItRuns)
{
    runtime->failOn(QStringLiteral("logs"),
                    std::make_exception_ptr(core::Error(QStringLiteral("x"))));
    testing::runSync(model.refresh());
    ASSERT_TRUE(model.errorMessage());
    auto next = heldRefresh();
    EXPECT_EQ(model.errorMessage(), std::nullopt);
    EXPECT_TRUE(model.isLoading());
    EXPECT_TRUE(model.contents().isEmpty());
    runtime->release(QStringLiteral("logs"));
    testing::runSync(std::move(next));
}

} // namespace
} // namespace tavolen::app
