/*
 * Tests a settings model that reads a login-item status from a shared service, maps it onto an
 * enabled flag and an approval-required flag, and forwards switch and open-settings requests to
 * that service. A fake service stands in for the system one: the tests set its status, make its
 * next change throw a core::Error or leave a chosen status, and count its register, unregister and
 * open calls. Parameterised change cases check what the model shows after setEnabled, refresh
 * cases check the flags a new model reads, and a signal counter checks that the model notifies
 * only when a value really changes.
 */
#include "app/LaunchAtLoginSettingsModel.h"

#include "core/Error.h"

#include "support/CaseName.h"
#include "support/PrintTo.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace tavolen::app {

namespace {

using Status = LaunchAtLoginStatus;

// A login-item service whose status the test sets; a change either fails with a given text or
// leaves a given status.
class FakeLaunchAtLoginService final : public LaunchAtLoginServicing
{
public:
    // Starts with the given status and with neither a change result nor a failure set, so until a
    // test sets them, register and unregister leave the status as it is.
    explicit FakeLaunchAtLoginService(Status status)
        : current(status)
    {}

    [[nodiscard]] Status status() const override { return current; }
    void registerLoginItem() override
    {
        // Counted before the change runs, so a call that throws is still counted;
        // NotFoundAndRegistrationFails expects one register even though it fails.
        ++registers;
        change();
    }
    void unregister() override
    {
        ++unregisters;
        change();
    }
    // Opening the settings only counts; it never changes the status or throws.
    void openSystemSettingsLoginItems() override { ++opens; }

    // The value status() returns; tests also write it directly to stand for a change made outside
    // the model, which the model sees only on its next refresh.
    Status current;
    // When set, a successful change leaves this status; when empty, the status stays as it was, as
    // in NotRegisteredSwitchedOff.
    std::optional<Status> statusAfterChange;
    // When set, each register or unregister throws a core::Error with this text and leaves the
    // status untouched.
    std::optional<QString> failure;
    int registers = 0;
    int unregisters = 0;
    int opens = 0;

private:
    // The failure is checked first, so a throwing change never reaches the status update even when
    // statusAfterChange is also set.
    void change()
    {
        if (failure) {
            throw core::Error(*failure);
        }
        if (statusAfterChange) {
            current = *statusAfterChange;
        }
    }
};

// Counts each change signal of a model.
struct Notifications
{
    // Connects one counting lambda per change signal; the counts start at zero here, so only
    // signals sent after this object is built are counted.
    explicit Notifications(LaunchAtLoginSettingsModel &model)
    {
        QObject::connect(
            &model, &LaunchAtLoginSettingsModel::isEnabledChanged, [this] { ++isEnabled; });
        QObject::connect(&model, &LaunchAtLoginSettingsModel::requiresApprovalChanged, [this] {
            ++requiresApproval;
        });
        QObject::connect(
            &model, &LaunchAtLoginSettingsModel::errorMessageChanged, [this] { ++errorMessage; });
    }
    int isEnabled = 0;
    int requiresApproval = 0;
    int errorMessage = 0;
};

// One setEnabled scenario: the fake's initial status and change behaviour, the value passed to
// setEnabled, the expected register and unregister counts, and the flags and error text the model
// should show afterwards.
struct ChangeCase
{
    const char *name;
    Status initial;
    // A failed change comes first, so that its text is on show.
    bool earlierFailure;
    bool enabled;
    std::optional<Status> statusAfterChange;
    std::optional<QString> failure;
    int registers;
    int unregisters;
    bool isEnabled;
    bool requiresApproval;
    std::optional<QString> errorMessage;
};

class LaunchAtLoginChange : public ::testing::TestWithParam<ChangeCase>
{};

TEST_P(LaunchAtLoginChange, ShowsTheStatusReadBackAndTheFailureText)
{
    const ChangeCase &c = GetParam();
    auto service = std::make_shared<FakeLaunchAtLoginService>(c.initial);
    LaunchAtLoginSettingsModel model(service);
    // The earlier failing call uses the same enabled value; the failure is then dropped and both
    // counts reset, so the checks below count only the second call.
    if (c.earlierFailure) {
        service->failure = QStringLiteral("earlier failure");
        model.setEnabled(c.enabled);
        ASSERT_EQ(model.errorMessage(), QStringLiteral("earlier failure"));
        service->failure.reset();
        service->registers = service->unregisters = 0;
    }
    // Set only now, after the earlier call, so that call could not move the fake to a new status.
    service->statusAfterChange = c.statusAfterChange;
    service->failure = c.failure;

    model.setEnabled(c.enabled);

    EXPECT_EQ(service->registers, c.registers);
    EXPECT_EQ(service->unregisters, c.unregisters);
    EXPECT_EQ(model.isEnabled(), c.isEnabled);
    EXPECT_EQ(model.requiresApproval(), c.requiresApproval);
    EXPECT_EQ(model.errorMessage(), c.errorMessage);
    // Also reads the error through the Qt property system, where no message is expected to read as
    // an empty QString.
    EXPECT_EQ(model.property("errorMessage").toString(), c.errorMessage.value_or(QString()));
}

// Used both as the fake's failure text and as the error message the model is then expected to
// show.
const QString refused = QStringLiteral("The login item could not be registered.");

// Fields follow ChangeCase order. EnabledSwitchedOnClearsTheEarlierError shows that switching on
// an already Enabled item still registers once and clears the old text.
// FailedSwitchOffSpringsBackOn starts Enabled, unregister throws refused and the status stays
// Enabled, so isEnabled is true again and the text shows.
INSTANTIATE_TEST_SUITE_P(SetEnabled,
                         LaunchAtLoginChange,
                         ::testing::Values(ChangeCase{"EnabledSwitchedOnClearsTheEarlierError",
                                                      Status::Enabled,
                                                      true,
                                                      true,
                                                      {},
                                                      {},
                                                      1,
                                                      0,
                                                      true,
                                                      false,
                                                      {}},
                                           ChangeCase{
                                               "ApprovalPendingSwitchedOnFollowsTheNewStatus",
                                               Status::RequiresApproval,
                                               false,
                                               true,
                                               Status::Enabled,
                                               {},
                                               1,
                                               0,
                                               true,
                                               false,
                                               {}},
                                           ChangeCase{"ApprovalStillPendingAfterSwitchingOn",
                                                      Status::RequiresApproval,
                                                      false,
                                                      true,
                                                      Status::RequiresApproval,
                                                      {},
                                                      1,
                                                      0,
                                                      false,
                                                      true,
                                                      {}},
                                           ChangeCase{"NotFoundAndRegistrationFails",
                                                      Status::NotFound,
                                                      false,
                                                      true,
                                                      {},
                                                      refused,
                                                      1,
                                                      0,
                                                      false,
                                                      false,
                                                      refused},
                                           ChangeCase{"NotRegisteredSwitchedOff",
                                                      Status::NotRegistered,
                                                      false,
                                                      false,
                                                      {},
                                                      {},
                                                      0,
                                                      1,
                                                      false,
                                                      false,
                                                      {}},
                                           ChangeCase{"ApprovalPendingSwitchedOff",
                                                      Status::RequiresApproval,
                                                      false,
                                                      false,
                                                      Status::NotRegistered,
                                                      {},
                                                      0,
                                                      1,
                                                      false,
                                                      false,
                                                      {}},
                                           ChangeCase{"SuccessAfterAFailure",
                                                      Status::NotRegistered,
                                                      true,
                                                      true,
                                                      Status::Enabled,
                                                      {},
                                                      1,
                                                      0,
                                                      true,
                                                      false,
                                                      {}},
                                           ChangeCase{"FailedSwitchOffSpringsBackOn",
                                                      Status::Enabled,
                                                      false,
                                                      false,
                                                      {},
                                                      refused,
                                                      0,
                                                      1,
                                                      true,
                                                      false,
                                                      refused}),
                         testing::CaseName());

// A status given to the fake and the two flags a freshly built model is expected to show for it.
struct RefreshCase
{
    const char *name;
    Status status;
    bool isEnabled;
    bool requiresApproval;
};

class LaunchAtLoginRefresh : public ::testing::TestWithParam<RefreshCase>
{};

// The model is const and only constructed, so any status it shows was read at construction, and
// the call sum of zero shows that building it changes nothing.
TEST_P(LaunchAtLoginRefresh, MapsTheStatusOntoTheFlagsWithoutOtherCalls)
{
    const RefreshCase &c = GetParam();
    auto service = std::make_shared<FakeLaunchAtLoginService>(c.status);
    const LaunchAtLoginSettingsModel model(service);
    EXPECT_EQ(model.isEnabled(), c.isEnabled);
    EXPECT_EQ(model.requiresApproval(), c.requiresApproval);
    EXPECT_EQ(model.errorMessage(), std::nullopt);
    EXPECT_EQ(service->registers + service->unregisters + service->opens, 0);
}

// Only Enabled sets isEnabled and only RequiresApproval sets requiresApproval; NotRegistered,
// NotFound and a value outside the enumerators give both flags false.
INSTANTIATE_TEST_SUITE_P(
    NewModel,
    LaunchAtLoginRefresh,
    ::testing::Values(RefreshCase{"Enabled", Status::Enabled, true, false},
                      RefreshCase{"RequiresApproval", Status::RequiresApproval, false, true},
                      RefreshCase{"NotRegistered", Status::NotRegistered, false, false},
                      RefreshCase{"NotFound", Status::NotFound, false, false},
                      // NOLINTNEXTLINE(clang-analyzer-optin.core.EnumCastOutOfRange): on purpose
                      RefreshCase{"UnknownValue", static_cast<Status>(7), false, false}),
    testing::CaseName());

TEST(LaunchAtLoginSettingsModel, NotifiesOnlyWhenAValueChanges)
{
    auto service = std::make_shared<FakeLaunchAtLoginService>(Status::Enabled);
    LaunchAtLoginSettingsModel model(service);
    const Notifications notified(model);

    // Nothing changes: no notification.
    model.refresh();
    // Registering an item that is already Enabled leaves its status and the empty error as they
    // were, so neither call is expected to signal.
    model.setEnabled(true);
    EXPECT_EQ(notified.isEnabled + notified.requiresApproval + notified.errorMessage, 0);

    // Writing the fake changes nothing until refresh, which then moves both flags: enabled to
    // false and approval to true, one signal each.
    service->current = Status::RequiresApproval;
    model.refresh();
    EXPECT_EQ(notified.isEnabled, 1);
    EXPECT_EQ(notified.requiresApproval, 1);

    // A failure shows its text, which a refresh keeps and the next change clears.
    service->failure = refused;
    // The throwing unregister leaves RequiresApproval, so only the error text changes and only its
    // signal fires.
    model.setEnabled(false);
    EXPECT_EQ(notified.errorMessage, 1);
    // A refresh re-reads the status but is expected to keep the error text.
    model.refresh();
    EXPECT_EQ(model.errorMessage(), refused);
    service->failure.reset();
    // Neither a failure nor a new status is set, so this unregister succeeds and keeps
    // RequiresApproval; clearing the text is the second error signal, while the flag counts stay
    // at one.
    model.setEnabled(false);
    EXPECT_EQ(notified.errorMessage, 2);
    EXPECT_EQ(model.errorMessage(), std::nullopt);
    EXPECT_EQ(notified.isEnabled, 1);
    EXPECT_EQ(notified.requiresApproval, 1);
}

// Opening the system login-items settings is expected to go to the service exactly once, whatever
// the status.
TEST(LaunchAtLoginSettingsModel, OpensTheLoginItemsThroughItsService)
{
    auto service = std::make_shared<FakeLaunchAtLoginService>(Status::RequiresApproval);
    LaunchAtLoginSettingsModel model(service);
    model.openSystemSettingsLoginItems();
    EXPECT_EQ(service->opens, 1);
}

} // namespace

} // namespace tavolen::app
