/*
 * Tests the settings window's language picker and its runtime storage section. Each view is built
 * from the fixture's shared AppSettings, so a language chosen in one view is written to the
 * settings and shown by every other view. The storage section reads its state from its view
 * model's snapshot, so most tests wait for a snapshot before checking buttons and labels. Widgets
 * are found by object name through part(), so the tests depend on those names. Clean-up requests
 * go through a QMessageBox child, and the test answers it by clicking its named buttons.
 */
#include "ui/SettingsView.h"

#include "ui/RuntimeStorageSettingsContent.h"

#include "ShellFixture.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>

namespace tavolen::ui {
namespace {

using testing::settle;
using testing::waitUntil;

class SettingsViewTest : public testing::ShellFixture
{
protected:
    std::unique_ptr<SettingsView> makeView()
    {
        // Each call asks the services factory for a new storage view model, so two views share the
        // settings but each measures on its own.
        auto view = std::make_unique<SettingsView>(
            &m_settings, m_services.makeRuntimeStorageViewModel(), m_services.makeStartupSection);
        // The size stays above the 520×380 minimum that the first test checks.
        view->resize(560, 420);
        return view;
    }

    template<typename T>
    static T *part(const QWidget &view, const char *name)
    {
        // findChild searches all descendants and returns the first match, or nullptr when no child
        // has that name.
        return view.findChild<T *>(QString::fromLatin1(name));
    }
};

TEST_F(SettingsViewTest, NothingStoredShowsTheSystemLanguage)
{
    const auto view = makeView();
    // The fixture's settings file starts empty, so no language is stored yet.
    EXPECT_EQ(view->languagePicker()->currentData().toString(), u"system");
    EXPECT_EQ(view->languagePicker()->currentText(), u"System language");
    EXPECT_EQ(view->minimumSize(), QSize(520, 380));
}

TEST_F(SettingsViewTest, ChoosingALanguageStoresItAndEveryViewFollows)
{
    const auto first = makeView();
    const auto second = makeView();
    // Changing the index is the same change a user's pick makes, so the view has to write the
    // setting itself.
    first->languagePicker()->setCurrentIndex(
        first->languagePicker()->findData(QStringLiteral("english")));
    EXPECT_EQ(m_settings.languageRawValue(), u"english");
    // The second view's picker is never touched, so it can only follow through the shared
    // settings.
    EXPECT_EQ(second->languagePicker()->currentData().toString(), u"english");
}

TEST_F(SettingsViewTest, AnUnknownStoredLanguageSelectsNoItem)
{
    // This raw value matches none of the picker's data values, so findData-style matching leaves
    // no item selected.
    m_settings.setLanguageRawValue(QStringLiteral("fr"));
    const auto view = makeView();
    EXPECT_EQ(view->languagePicker()->currentIndex(), -1);
}

TEST_F(SettingsViewTest, CategoriesWaitForTheFirstMeasurement)
{
    // Holding the fake project storage keeps the first measurement from finishing until release()
    // below.
    m_projects->hold();
    const auto view = makeView();
    view->show();
    // A dash stands for a size that has not been measured yet.
    EXPECT_EQ(part<QLabel>(*view, "storage.images")->text(), u"—");
    EXPECT_EQ(part<QStackedWidget>(*view, "")->currentIndex(), 0);
    // Working: neither clean-up can start.
    EXPECT_FALSE(part<QPushButton>(*view, "remove-leftovers")->isEnabled());
    EXPECT_FALSE(part<QPushButton>(*view, "remove-cache")->isEnabled());

    m_projects->release();
    // The view model's snapshot exists only once a measurement has finished.
    ASSERT_TRUE(
        waitUntil([&view] { return view->storageContent()->viewModel().snapshot().has_value(); }));
    // An empty runtime folder measures as "Zero KB" both in total and for each category.
    EXPECT_EQ(part<QLabel>(*view, "storage-total")->text(), u"Zero KB");
    EXPECT_EQ(part<QLabel>(*view, "storage.images")->text(), u"Zero KB");
    // Nothing to remove: no project data.
    EXPECT_FALSE(part<QPushButton>(*view, "remove-leftovers")->isEnabled());
    // Once measured, with no project running, the cache may be removed even though it is empty.
    EXPECT_TRUE(part<QPushButton>(*view, "remove-cache")->isEnabled());
}

TEST_F(SettingsViewTest, WithoutAMeasurementTheLeftoversButtonIsEnabled)
{
    // The fake's load fails with this message, so no snapshot is produced and the error label
    // shows the text.
    m_projects->loadFailure = QStringLiteral("The projects file is damaged.");
    const auto view = makeView();
    view->show();
    auto *error = part<QLabel>(*view, "storage-error");
    ASSERT_TRUE(waitUntil([error] { return error->isVisible(); }));
    EXPECT_EQ(error->text(), u"The projects file is damaged.");
    // With no measurement, the view cannot tell that there are no leftovers, so the button stays
    // on.
    EXPECT_TRUE(part<QPushButton>(*view, "remove-leftovers")->isEnabled());
}

TEST_F(SettingsViewTest, CancellingTheConfirmationRemovesNothing)
{
    // An 8192-byte file in the runtime content lets the test see whether removal happened.
    const QString blob
        = m_folder.write(QStringLiteral("Runtime/content/blob"), QByteArray(8192, 'b'));
    const auto view = makeView();
    view->show();
    ASSERT_TRUE(
        waitUntil([&view] { return view->storageContent()->viewModel().snapshot().has_value(); }));
    // Clicking does not remove anything yet; it only opens the named confirmation box.
    part<QPushButton>(*view, "remove-cache")->click();
    auto *confirmation = part<QMessageBox>(*view, "cache-confirmation");
    ASSERT_NE(confirmation, nullptr);
    EXPECT_EQ(confirmation->text(), u"Remove the reusable cache?");
    EXPECT_FALSE(confirmation->informativeText().isEmpty());
    part<QPushButton>(*confirmation, "confirm-cancel")->click();
    // Settle lets any queued removal run, so the check below would catch a removal that had been
    // started.
    settle();
    EXPECT_TRUE(QFile::exists(blob));

    part<QPushButton>(*view, "remove-cache")->click();
    part<QPushButton>(*part<QMessageBox>(*view, "cache-confirmation"), "confirm-remove")->click();
    // Confirmed removal finishes asynchronously, so the test polls for the file to disappear.
    ASSERT_TRUE(waitUntil([&blob] { return !QFile::exists(blob); }));
}

TEST_F(SettingsViewTest, TheCacheRemovalIsOffWithItsReasonWhileTheCacheIsInUse)
{
    // A running project keeps the cache in use.
    m_projects->projects
        = {testing::projectNamed(QStringLiteral("Shop"), core::ProjectState::running())};
    const auto view = makeView();
    view->show();
    ASSERT_TRUE(
        waitUntil([&view] { return view->storageContent()->viewModel().snapshot().has_value(); }));
    auto *remove = part<QPushButton>(*view, "remove-cache");
    auto *reason = part<QLabel>(*view, "cache-in-use");
    EXPECT_FALSE(remove->isEnabled());
    EXPECT_TRUE(reason->isVisible());
    // The reason shown is the translation looked up by the same id.
    EXPECT_EQ(reason->text(), qtTrId("storage.cache.error.inUse"));
    // Calling the slot directly gets past the disabled button, yet no question is asked.
    view->storageContent()->confirmCacheRemoval();
    EXPECT_EQ(part<QMessageBox>(*view, "cache-confirmation"), nullptr) << "never asked";

    // The project stops: the next measurement offers the removal again.
    m_projects->projects = {testing::projectNamed(QStringLiteral("Shop"))};
    // runSync waits for the re-measurement, so the checks below see the stopped project.
    testing::runSync(view->storageContent()->viewModel().refresh());
    EXPECT_TRUE(remove->isEnabled());
    EXPECT_FALSE(reason->isVisible());

    // A preparation that begins while the question is open takes the question away.
    remove->click();
    // A QPointer becomes null if the box is deleted, so the test can accept either a deleted box
    // or a hidden one.
    QPointer<QMessageBox> confirmation = part<QMessageBox>(*view, "cache-confirmation");
    ASSERT_FALSE(confirmation.isNull());
    {
        // The registration marks a preparation as running on the shared activity for as long as
        // this scope lasts.
        const app::EnvironmentPreparationActivity::Registration preparing(m_activity,
                                                                          QUuid::createUuid());
        EXPECT_FALSE(remove->isEnabled());
        EXPECT_TRUE(reason->isVisible());
        // Closing the open question may happen through queued calls or deferred deletion, so
        // settle lets them run.
        settle();
        EXPECT_TRUE(confirmation.isNull() || !confirmation->isVisible());
    }
    // When the registration goes out of scope, the preparation ends and the button comes back on.
    EXPECT_TRUE(remove->isEnabled());
}

} // namespace
} // namespace tavolen::ui
