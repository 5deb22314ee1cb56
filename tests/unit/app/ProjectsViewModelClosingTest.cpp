#include "ProjectsViewModelFixture.h"
#include "support/CaseName.h"

namespace tavolen::testing {

namespace {

using core::Project;
using core::ProjectDesiredState;
using core::ProjectState;

enum class Operation {
    Start,
    Stop,
    Refresh,
    Restore,
};

struct ClosingCase
{
    std::string name;
    Operation operation;
    // Of both projects.
    ProjectState state;
    ProjectDesiredState desired;
    // The runtime call under way, over a transport, as the application ends.
    QString pending;
};

void PrintTo(const ClosingCase &c, std::ostream *os)
{
    *os << c.name;
}

// The application ends after its event loop: the view model is closed, then the runtimes'
// transports, which end their requests with an error at once. What the failed request resumes
// must not go on to wait for anything else (a certificate trust, a save), or its coroutine frames
// stay suspended for ever.
class ClosingDuringARequest
    : public ProjectsViewModelTest
    , public ::testing::WithParamInterface<ClosingCase>
{
protected:
    QCoro::Task<void> run(Operation operation, const QUuid &id)
    {
        switch (operation) {
        case Operation::Start:
            return model().startProject(id);
        case Operation::Stop:
            return model().stopProject(id);
        case Operation::Refresh:
            return model().refreshRuntimeAndProjectStates();
        case Operation::Restore:
            return model().restoreDesiredRunningProjects();
        }
        Q_UNREACHABLE();
    }
};

TEST_P(ClosingDuringARequest, EndsTheOperationWithoutAnotherWait)
{
    const ClosingCase &c = GetParam();
    const Project shop = project(QStringLiteral("Shop"), c.state, c.desired);
    seed({shop, project(QStringLiteral("Blog"), c.state, c.desired)});
    m_runtime->holdUntilClosed(c.pending);
    const QCoro::Task<void> operation = run(c.operation, shop.id);
    const QString pending = c.pending + QStringLiteral(" Shop");
    ASSERT_TRUE(waitUntil([this, &pending] { return m_runtime->calls.contains(pending); }));
    // Whatever comes next would wait for an event loop.
    m_trust->gate.hold(QStringLiteral("trust"));
    m_storage->gate.hold(QStringLiteral("save"));
    m_journal.clear();

    model().close();
    m_runtime->closeTransport();
    EXPECT_TRUE(operation.isReady()) << "the operation waits on after its request failed";
    EXPECT_EQ(m_journal, QStringList());
}

INSTANTIATE_TEST_SUITE_P(
    ProjectsViewModel,
    ClosingDuringARequest,
    ::testing::Values(
        // A failed usage query is no failure of the start, which goes on to trust.
        ClosingCase{"StartAtItsUsageQuery",
                    Operation::Start,
                    ProjectState::stopped(),
                    ProjectDesiredState::Stopped,
                    QStringLiteral("resourceUsage")},
        // A failed start is recorded and saved.
        ClosingCase{"StartAtItsStartRequest",
                    Operation::Start,
                    ProjectState::stopped(),
                    ProjectDesiredState::Stopped,
                    QStringLiteral("start")},
        // A stopped project is saved after its usage query.
        ClosingCase{"StopAtItsUsageQuery",
                    Operation::Stop,
                    ProjectState::running(),
                    ProjectDesiredState::Running,
                    QStringLiteral("resourceUsage")},
        // A failed state query changes the project, which is saved.
        ClosingCase{"RefreshAtAStateQuery",
                    Operation::Refresh,
                    ProjectState::stopped(),
                    ProjectDesiredState::Stopped,
                    QStringLiteral("state")},
        // After the first project's failed start the next one's begins: its status query (which
        // may register the service) and its save.
        ClosingCase{"RestoreAtTheFirstStartRequest",
                    Operation::Restore,
                    ProjectState::stopped(),
                    ProjectDesiredState::Running,
                    QStringLiteral("start")}),
    CaseName());

// A trust under way may be waiting for the runtime's certificate to appear, a wait no failed
// request ends: closing asks it to stop.
TEST_F(ProjectsViewModelTest, ClosingAsksACertificateTrustUnderWayToStop)
{
    const Project shop = project(QStringLiteral("Shop"));
    seed({shop});
    m_trust->gate.hold(QStringLiteral("trust"));
    const QCoro::Task<void> operation = model().startProject(shop.id);
    ASSERT_TRUE(waitUntil([this] { return m_trust->trustCount == 1; }));

    model().close();
    EXPECT_TRUE(m_trust->lastCancellation.stop_requested());
    m_trust->gate.release(QStringLiteral("trust"));
    ASSERT_TRUE(waitUntil([&operation] { return operation.isReady(); }));
}

} // namespace

} // namespace tavolen::testing
