/*
 * Exercises removeProject and revealProjectDirectory on the projects view model. Removal is
 * checked by state, where only stopped or failed projects go, and by its order of steps in the
 * journal: the mapping entry, the runtime removal, then a save. It is also checked for a failure
 * at each step, which rethrows and keeps the project, and for overlap with other work, where the
 * project stays busy until the removal ends while others keep changing. Revealing checks which
 * revealer outcome leads to which translated lifecycle message and that an unknown id reaches no
 * revealer.
 */
#include "ProjectsViewModelFixture.h"
#include "support/CaseName.h"

#include <QDir>

namespace tavolen::testing {

namespace {

using core::Project;
using core::ProjectRuntimeResourceUsage;
using core::ProjectState;
using Error = app::ProjectsViewModel::Error;

struct RemovableCase
{
    std::string name;
    ProjectState state;
    bool removable;
};

class RemovalByState
    : public ProjectsViewModelTest
    , public ::testing::WithParamInterface<RemovableCase>
{};

TEST_P(RemovalByState, RemovesOnlyStoppedOrFailedProjects)
{
    const Project shop = project(QStringLiteral("Shop"), GetParam().state);
    const Project blog = project(QStringLiteral("Blog"));
    seed({shop, blog});
    // The folder is created so the test can show that removal leaves it on disk.
    QDir().mkpath(shop.directoryURL.toLocalFile());

    if (!GetParam().removable) {
        // The inner catch checks the kind and rethrows so EXPECT_THROW still sees an Error; no
        // exception, or one of another type, fails it.
        EXPECT_THROW(
            {
                try {
                    runSync(model().removeProject(shop.id));
                } catch (const Error &error) {
                    EXPECT_EQ(error.kind(), Error::Case::ProjectMustBeStopped);
                    throw;
                }
            },
            Error);
        EXPECT_TRUE(m_journal.isEmpty()) << "neither the hosts file nor the runtime is touched";
        return;
    }
    runSync(model().removeProject(shop.id));
    // Order: the mapping entry keyed by lower(shop.id), the runtime removal by name, then one
    // save.
    const QStringList expected{QStringLiteral("remove ") + lower(shop.id),
                               QStringLiteral("remove Shop"),
                               QStringLiteral("save")};
    EXPECT_EQ(m_journal, expected);
    EXPECT_EQ(model().projects(), QList<Project>{blog});
    EXPECT_EQ(m_storage->stored, QList<Project>{blog});
    EXPECT_TRUE(QDir(shop.directoryURL.toLocalFile()).exists()) << "the folder stays";
}

// Running is refused with ProjectMustBeStopped; Stopped and Failed are removed.
INSTANTIATE_TEST_SUITE_P(
    ProjectsViewModel,
    RemovalByState,
    ::testing::Values(RemovableCase{"Stopped", ProjectState::stopped(), true},
                      RemovableCase{"Failed", ProjectState::failed(QStringLiteral("x")), true},
                      RemovableCase{"Running", ProjectState::running(), false}),
    CaseName());

TEST_F(ProjectsViewModelTest, RemovingAnUnknownProjectThrowsNotFound)
{
    seed({project(QStringLiteral("Shop"))});
    try {
        runSync(model().removeProject(QUuid::createUuid()));
        ADD_FAILURE() << "no error";
    } catch (const Error &error) {
        EXPECT_EQ(error.kind(), Error::Case::ProjectNotFound);
    }
    // An unknown id touches neither the mapping, the runtime nor storage.
    EXPECT_TRUE(m_journal.isEmpty());
}

// Which removal step fails, and the journal expected up to and including that step.
struct RemovalFailureCase
{
    std::string name;
    // "mapping", "runtime" or "save"
    QString step;
    QStringList journal;
};

class RemovalFailure
    : public ProjectsViewModelTest
    , public ::testing::WithParamInterface<RemovalFailureCase>
{};

TEST_P(RemovalFailure, ThrowsTheStepsErrorAndKeepsTheProject)
{
    const Project shop = project(QStringLiteral("Shop"));
    seed({shop});
    const auto failure = std::make_exception_ptr(core::Error(QStringLiteral("refused")));
    // The step string picks the stub that gets the failure; any value other than mapping or
    // runtime makes the save fail.
    if (GetParam().step == QLatin1String("mapping")) {
        m_mapping->removeFailure = failure;
    } else if (GetParam().step == QLatin1String("runtime")) {
        m_runtime->failOn(QStringLiteral("remove"), failure);
    } else {
        m_storage->saveFailure = failure;
    }

    EXPECT_THROW(runSync(model().removeProject(shop.id)), core::Error);
    QStringList expected;
    for (const QString &entry : GetParam().journal) {
        // The "remove <id>" entry stands for the mapping removal and becomes the real lower-cased
        // id text.
        expected.append(entry == QLatin1String("remove <id>")
                            ? QStringLiteral("remove ") + lower(shop.id)
                            : entry);
    }
    EXPECT_EQ(m_journal, expected);
    // Even when earlier steps went through, a later failure leaves the project in the model.
    EXPECT_EQ(model().projects(), QList<Project>{shop});
    // No project is left marked busy after the failure.
    EXPECT_TRUE(model().localLifecycleProjectIDs().isEmpty());
}

// Each failing step ends the sequence there: no runtime removal after a mapping failure, no save
// after a runtime failure.
INSTANTIATE_TEST_SUITE_P(ProjectsViewModel,
                         RemovalFailure,
                         ::testing::Values(RemovalFailureCase{"HostsFile",
                                                              QStringLiteral("mapping"),
                                                              {QStringLiteral("remove <id>")}},
                                           RemovalFailureCase{"Runtime",
                                                              QStringLiteral("runtime"),
                                                              {QStringLiteral("remove <id>"),
                                                               QStringLiteral("remove Shop")}},
                                           RemovalFailureCase{"Save",
                                                              QStringLiteral("save"),
                                                              {QStringLiteral("remove <id>"),
                                                               QStringLiteral("remove Shop"),
                                                               QStringLiteral("save")}}),
                         CaseName());

TEST_F(ProjectsViewModelTest, ARemovalHoldsTheProjectBusyAndKeepsWhatChangedMeanwhile)
{
    const Project shop = project(QStringLiteral("Shop"));
    const Project blog = project(QStringLiteral("Blog"));
    seed({shop, blog});
    m_runtime->resourceUsageResult = ProjectRuntimeResourceUsage{1, 2, 3};
    // A first refresh records usage for Shop, so the test can show the removal clears it.
    runSync(model().refreshRuntimeAndProjectStates());
    ASSERT_TRUE(model().projectResourceUsage().contains(shop.id));
    // Holding the mapping's remove keeps the removal waiting after its first step.
    m_mapping->gate.hold(QStringLiteral("remove"));

    auto removal = model().removeProject(shop.id);
    ASSERT_TRUE(waitUntil([this] { return !m_mapping->calls.isEmpty(); }));
    m_runtime->calls.clear();
    // Starting the project under removal returns without any runtime call, and a second removal
    // throws.
    runSync(model().startProject(shop.id));
    EXPECT_TRUE(m_runtime->calls.isEmpty()) << "the project being removed does not start";
    EXPECT_THROW(runSync(model().removeProject(shop.id)), Error);
    // Blog changes meanwhile; the removal's final save must carry that change.
    runSync(model().startProject(blog.id));
    ASSERT_EQ(current(blog.id).state, ProjectState::running());

    m_mapping->gate.release(QStringLiteral("remove"));
    runSync(std::move(removal));
    EXPECT_EQ(model().projects().size(), 1);
    EXPECT_EQ(current(blog.id).state, ProjectState::running())
        << "the list saved and kept is the one after the wait";
    EXPECT_EQ(m_storage->stored, model().projects());
    // The removed project's usage entry is dropped too.
    EXPECT_FALSE(model().projectResourceUsage().contains(shop.id));
}

TEST_F(ProjectsViewModelTest, RevealingAnUnknownIdChangesNothing)
{
    seed({project(QStringLiteral("Shop"))});
    // The revealer would report Missing, but an unknown id never reaches it and sets no message.
    m_revealer->result = app::ProjectDirectoryRevealOutcome::Missing;

    runSync(model().revealProjectDirectory(QUuid::createUuid()));
    EXPECT_TRUE(m_revealer->revealed.isEmpty());
    EXPECT_EQ(model().lifecycleErrorMessage(), std::nullopt);
}

// The revealer's outcome and the message id expected, absent when no message should be set.
struct RevealCase
{
    std::string name;
    app::ProjectDirectoryRevealOutcome outcome;
    std::optional<const char *> messageID;
};

class RevealByOutcome
    : public ProjectsViewModelTest
    , public ::testing::WithParamInterface<RevealCase>
{};

TEST_P(RevealByOutcome, SaysWhyTheFolderWasNotShown)
{
    const Project shop = project(QStringLiteral("Shop"));
    seed({shop});
    m_revealer->result = GetParam().outcome;

    runSync(model().revealProjectDirectory(shop.id));
    EXPECT_EQ(m_revealer->revealed, QList<QUrl>{shop.directoryURL});
    if (GetParam().messageID) {
        // qtTrId turns the id into the same translated text the model is expected to show.
        EXPECT_EQ(model().lifecycleErrorMessage(), qtTrId(*GetParam().messageID));
    } else {
        EXPECT_EQ(model().lifecycleErrorMessage(), std::nullopt);
    }
}

// Shown sets no message; Missing and NotOpened each map to their own message id.
INSTANTIATE_TEST_SUITE_P(
    ProjectsViewModel,
    RevealByOutcome,
    ::testing::Values(RevealCase{"Shown", app::ProjectDirectoryRevealOutcome::Shown, std::nullopt},
                      RevealCase{"FolderGone",
                                 app::ProjectDirectoryRevealOutcome::Missing,
                                 "project.folder.error.unavailable"},
                      RevealCase{"NothingCouldShowIt",
                                 app::ProjectDirectoryRevealOutcome::NotOpened,
                                 "project.folder.error.notOpened"}),
    CaseName());

} // namespace

} // namespace tavolen::testing
