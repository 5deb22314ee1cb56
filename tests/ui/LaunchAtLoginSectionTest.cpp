/*
 * Checks the launch-at-login settings section against a scripted login-item service.
 * ScriptedLoginItems reports whatever status the test sets. On register or unregister it either
 * throws core::Error with the set text or moves to the new status. The section reaches it through
 * a LaunchAtLoginSettingsModel that shares it with the fixture, so a test can change the status or
 * the failure between clicks. The tests expect the section to re-read the status when it is shown
 * again, and they trigger this by hiding and showing it.
 */
#include "ui/LaunchAtLoginSection.h"

#include "core/Error.h"

#include "ShellFixture.h"
#include "support/PrintTo.h"

#include <QCheckBox>
#include <QLabel>

namespace tavolen::ui {
namespace {

using Status = app::LaunchAtLoginStatus;

// Login items whose status the test sets; a change fails with a given text or takes effect.
class ScriptedLoginItems final : public app::LaunchAtLoginServicing
{
public:
    [[nodiscard]] Status status() const override { return current; }
    void registerLoginItem() override { change(Status::Enabled); }
    void unregister() override { change(Status::NotRegistered); }
    void openSystemSettingsLoginItems() override {}

    Status current = Status::NotRegistered;
    std::optional<QString> failure;

private:
    // Throws before updating, so a failed change leaves the status as it was.
    void change(Status next)
    {
        if (failure) {
            throw core::Error(*failure);
        }
        current = next;
    }
};

class LaunchAtLoginSectionTest : public testing::ShellFixture
{
protected:
    std::unique_ptr<LaunchAtLoginSection> makeSection()
    {
        auto section = std::make_unique<LaunchAtLoginSection>(
            std::make_shared<app::LaunchAtLoginSettingsModel>(m_items));
        section->show();
        return section;
    }

    template<typename T>
    static T *part(const QWidget &section, const char *name)
    {
        return section.findChild<T *>(QString::fromLatin1(name));
    }

    // Shared with the model, so status and failure set here reach the section.
    std::shared_ptr<ScriptedLoginItems> m_items = std::make_shared<ScriptedLoginItems>();
};

// When the switch fails, the toggle springs back to unchecked and the error label shows the text.
// With the failure cleared, a second click checks the toggle and hides the label.
TEST_F(LaunchAtLoginSectionTest, AFailedSwitchOnSpringsBackAndSaysWhy)
{
    m_items->failure = QStringLiteral("The autostart folder is not writable.");
    const auto section = makeSection();
    auto *toggle = part<QCheckBox>(*section, "launch-at-login");
    auto *error = part<QLabel>(*section, "launch-at-login-error");
    EXPECT_FALSE(error->isVisible());

    toggle->click();
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->text(), u"The autostart folder is not writable.");

    m_items->failure.reset();
    toggle->click();
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_FALSE(error->isVisible());
}

TEST_F(LaunchAtLoginSectionTest, ShowsTheStatusReadWhenItComesOnScreen)
{
    const auto section = makeSection();
    auto *toggle = part<QCheckBox>(*section, "launch-at-login");
    EXPECT_FALSE(toggle->isChecked());
    // Changing the status alone does not update the screen. The toggle reflects it only after the
    // section is shown again.
    m_items->current = Status::Enabled;
    section->hide();
    section->show();
    EXPECT_TRUE(toggle->isChecked());
}

// RequiresApproval shows the approval row and keeps the toggle unchecked.
TEST_F(LaunchAtLoginSectionTest, TheApprovalRowShowsOnlyWhileApprovalIsAwaited)
{
    const auto section = makeSection();
    EXPECT_FALSE(part<QWidget>(*section, "approval-required")->isVisible());
    m_items->current = Status::RequiresApproval;
    section->hide();
    section->show();
    EXPECT_TRUE(part<QWidget>(*section, "approval-required")->isVisible());
    EXPECT_FALSE(part<QCheckBox>(*section, "launch-at-login")->isChecked());
}

} // namespace
} // namespace tavolen::ui
