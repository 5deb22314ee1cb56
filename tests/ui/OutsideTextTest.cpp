// Text that a service, a container, an image or a registry wrote is shown as it was written: a
// label never renders its markup or offers its links.
#include "app/LaunchAtLoginSettingsModel.h"
#include "core/Error.h"
#include "ui/AlertBox.h"
#include "ui/ElidedLabel.h"
#include "ui/EnvironmentDetailView.h"
#include "ui/EnvironmentPresentation.h"
#include "ui/EnvironmentRowView.h"
#include "ui/LaunchAtLoginSection.h"
#include "ui/RuntimeStorageSettingsContent.h"
#include "ui/RuntimeUnavailableBanner.h"

#include "ShellFixture.h"
#include "support/CaseName.h"
#include "support/PrintTo.h"

#include <QAccessible>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QTextDocument>

#include <functional>
#include <memory>

namespace tavolen::ui {
namespace {

using testing::waitUntil;

// Markup and a link in one string. A label rendering rich text would drop the tags, so finding
// this exact string in a label's text shows it was taken as plain text.
const QString outsideText = QStringLiteral(
    "pull failed: <b>layer</b> <a href=\"https://example.invalid/fix\">see here</a>");

// Login items whose every change fails with the text given.
class FailingLoginItems final : public app::LaunchAtLoginServicing
{
public:
    explicit FailingLoginItems(QString failure)
        : m_failure(std::move(failure))
    {}

    // Always NotRegistered, so the toggle starts off and a click attempts a registration.
    [[nodiscard]] app::LaunchAtLoginStatus status() const override
    {
        return app::LaunchAtLoginStatus::NotRegistered;
    }
    // Every change throws, so clicking the toggle brings the failure text into the section's error
    // label.
    void registerLoginItem() override { throw core::Error(m_failure); }
    void unregister() override { throw core::Error(m_failure); }
    void openSystemSettingsLoginItems() override {}

private:
    QString m_failure;
};

// A widget on screen and the label in it that shows the outside text.
struct Shown
{
    // Owns the shown widget. The label points into it and is valid only while the widget lives.
    std::unique_ptr<QWidget> widget;
    QLabel *label = nullptr;
};

// Declared ahead so the case type can hold callbacks that take the fixture.
class OutsideTextTest;

struct OutsideTextCase
{
    const char *name;
    // Builds the widget on the given fixture; a callback may use the fixture's services, as
    // StorageError does.
    std::function<Shown(OutsideTextTest &)> show;

    friend void PrintTo(const OutsideTextCase &c, std::ostream *out) { *out << c.name; }
};

class OutsideTextTest
    : public testing::ShellFixture
    , public ::testing::WithParamInterface<OutsideTextCase>
{
public:
    // A custom environment as the environments page lists it, its version from a registry.
    static app::RuntimeEnvironmentImage imageWithOutsideVersion()
    {
        app::RuntimeEnvironmentImage image;
        image.environment.id = QStringLiteral("custom-php");
        // The service carries the outside text in place of its version, so titles and summaries
        // built from the services contain it.
        image.environment.services.append(
            core::EnvironmentService{QStringLiteral("php"),
                                     core::EnvironmentService::Kind::ApplicationRuntime,
                                     QStringLiteral("service.php.name"),
                                     outsideText,
                                     true});
        return image;
    }

    // Opens an alert with the outside text as its message on a freshly shown widget, lets change
    // alter the box, and then finds the informative label by the object name Qt gives it.
    static Shown alert(const std::function<void(QMessageBox &)> &change)
    {
        Shown shown{std::make_unique<QWidget>()};
        shown.widget->show();
        QMessageBox *box = AlertBox::open(QMessageBox::Warning,
                                          QStringLiteral("Title"),
                                          outsideText,
                                          QStringLiteral("alert"),
                                          shown.widget.get());
        change(*box);
        shown.label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
        return shown;
    }

    // Makes the project store's load fail with the outside text, so the storage content shows it
    // in its error label. The wait covers the asynchronous load.
    Shown storageError()
    {
        m_projects->loadFailure = outsideText;
        auto content = std::make_unique<RuntimeStorageSettingsContent>(
            m_services.makeRuntimeStorageViewModel());
        content->show();
        auto *label = content->findChild<QLabel *>(QStringLiteral("storage-error"));
        EXPECT_TRUE(waitUntil([label] { return label->isVisible(); }));
        return {std::move(content), label};
    }
};

TEST_P(OutsideTextTest, ShowsAsPlainTextWithoutLinks)
{
    // Each case's label must contain the text unchanged, use the plain-text format and not open
    // external links.
    const Shown shown = GetParam().show(*this);
    ASSERT_NE(shown.label, nullptr);
    EXPECT_TRUE(shown.label->text().contains(outsideText)) << shown.label->text().toStdString();
    EXPECT_EQ(shown.label->textFormat(), Qt::PlainText);
    EXPECT_FALSE(shown.label->openExternalLinks());
}

// What a tooltip shows of its text: rich text rendered, anything else as it is.
QString shownToolTip(const QString &toolTip)
{
    // Text that does not look like markup is shown as it is.
    if (!Qt::mightBeRichText(toolTip)) {
        return toolTip;
    }
    QTextDocument document;
    document.setHtml(toolTip);
    // Non-breaking spaces in the rendered markup become plain spaces, so the result compares equal
    // to ordinary text.
    return document.toPlainText().replace(QChar::Nbsp, u' ');
}

// The summary's tooltip, once rendered, ends with the exact outside text, so the markup in the
// version was escaped rather than interpreted.
TEST_F(OutsideTextTest, AShortenedLabelsToolTipShowsTheWholeTextAsWritten)
{
    EnvironmentRowView row(imageWithOutsideVersion(), false);
    auto *summary = row.findChild<QLabel *>(QStringLiteral("environment-row-summary"));
    ASSERT_NE(summary, nullptr);
    EXPECT_TRUE(shownToolTip(summary->toolTip()).endsWith(outsideText))
        << summary->toolTip().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Labels,
    OutsideTextTest,
    ::testing::Values(
        OutsideTextCase{
            "AlertMessage",
            [](OutsideTextTest &) { return OutsideTextTest::alert([](QMessageBox &) {}); }},
        OutsideTextCase{"ReplacedAlertMessage",
                        [](OutsideTextTest &) {
                            // Replacing a first message with the outside text must leave the label
                            // in plain text, just as an initial message does.
                            return OutsideTextTest::alert([](QMessageBox &box) {
                                AlertBox::setMessage(box, QStringLiteral("Starting failed."));
                                AlertBox::setMessage(box, outsideText);
                            });
                        }},
        OutsideTextCase{"RuntimeUnavailableReason",
                        [](OutsideTextTest &) {
                            auto banner = std::make_unique<RuntimeUnavailableBanner>();
                            // A not-running status carries the outside text as its reason.
                            banner->setStatus(
                                core::DevelopmentRuntimeStatus::notRunning(outsideText));
                            auto *label = banner->findChild<QLabel *>(
                                QStringLiteral("runtime-unavailable-reason"));
                            return Shown{std::move(banner), label};
                        }},
        OutsideTextCase{"StorageError", [](OutsideTextTest &test) { return test.storageError(); }},
        OutsideTextCase{
            "LaunchAtLoginError",
            [](OutsideTextTest &) {
                auto section = std::make_unique<LaunchAtLoginSection>(
                    std::make_shared<app::LaunchAtLoginSettingsModel>(
                        std::make_shared<FailingLoginItems>(outsideText)));
                section->show();
                // The click fails through FailingLoginItems, which puts the text into the error
                // label.
                section->findChild<QCheckBox *>(QStringLiteral("launch-at-login"))->click();
                auto *label = section->findChild<QLabel *>(QStringLiteral("launch-at-login-error"));
                return Shown{std::move(section), label};
            }},
        OutsideTextCase{"EnvironmentRowTitle",
                        [](OutsideTextTest &) {
                            auto row = std::make_unique<EnvironmentRowView>(
                                OutsideTextTest::imageWithOutsideVersion(), false);
                            auto *label
                                = row->findChild<QLabel *>(QStringLiteral("environment-row-title"));
                            return Shown{std::move(row), label};
                        }},
        OutsideTextCase{"EnvironmentDetailTitle",
                        [](OutsideTextTest &) {
                            auto detail = std::make_unique<EnvironmentDetailView>(
                                OutsideTextTest::imageWithOutsideVersion(), false);
                            auto *label
                                = detail->findChild<QLabel *>(QStringLiteral("environment-title"));
                            return Shown{std::move(detail), label};
                        }},
        OutsideTextCase{"EnvironmentDetailVersion",
                        [](OutsideTextTest &) {
                            auto detail = std::make_unique<EnvironmentDetailView>(
                                OutsideTextTest::imageWithOutsideVersion(), false);
                            auto *label = detail->findChild<QLabel *>(QStringLiteral("version"));
                            return Shown{std::move(detail), label};
                        }}),
    testing::CaseName());

// A shortened label on screen and the whole text it stands for.
struct Shortened
{
    Shown shown;
    // The text the label stands for. Its accessible description and its rendered tooltip must both
    // equal it exactly.
    QString wholeText;
};

class ShortenedLabelTest;

struct ShortenedLabelCase
{
    const char *name;
    std::function<Shortened(ShortenedLabelTest &)> show;

    friend void PrintTo(const ShortenedLabelCase &c, std::ostream *out) { *out << c.name; }
};

class ShortenedLabelTest
    : public testing::ShellFixture
    , public ::testing::WithParamInterface<ShortenedLabelCase>
{
public:
    // Resizes the content to 260 pixels wide at its preferred height before showing it. The
    // expected whole text is the fixture's root path with native separators.
    Shortened storagePath()
    {
        auto content = std::make_unique<RuntimeStorageSettingsContent>(
            m_services.makeRuntimeStorageViewModel());
        content->resize(260, content->sizeHint().height());
        content->show();
        auto *label = content->findChild<QLabel *>(QStringLiteral("storage-path"));
        return {{std::move(content), label}, QDir::toNativeSeparators(m_paths.root)};
    }
};

// The tooltip is markup so that a long one wraps; a screen reader, which reads the tooltip when
// there is no description, gets the text as written instead.
TEST_P(ShortenedLabelTest, ReadsAsItsWholeTextOnTheAccessibilityBus)
{
    const Shortened shortened = GetParam().show(*this);
    QLabel *label = shortened.shown.label;
    ASSERT_NE(label, nullptr);
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(label);
    ASSERT_NE(accessible, nullptr);
    // The description holds the text as written, not the markup of the tooltip.
    EXPECT_EQ(accessible->text(QAccessible::Description), shortened.wholeText);
    EXPECT_EQ(shownToolTip(label->toolTip()), shortened.wholeText);
    // An empty text needs no markup tooltip, so only a non-empty one is checked for looking like
    // rich text.
    if (!shortened.wholeText.isEmpty()) {
        EXPECT_TRUE(Qt::mightBeRichText(label->toolTip())) << label->toolTip().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Labels,
    ShortenedLabelTest,
    ::testing::Values(
        ShortenedLabelCase{"StoragePath",
                           [](ShortenedLabelTest &test) { return test.storagePath(); }},
        ShortenedLabelCase{
            "EnvironmentRowSummary",
            [](ShortenedLabelTest &) {
                const app::RuntimeEnvironmentImage image
                    = OutsideTextTest::imageWithOutsideVersion();
                auto row = std::make_unique<EnvironmentRowView>(image, false);
                auto *label = row->findChild<QLabel *>(QStringLiteral("environment-row-summary"));
                return Shortened{{std::move(row), label},
                                 EnvironmentPresentation::serviceSummary(image.environment)};
            }},
        ShortenedLabelCase{"TextReplaced",
                           [](ShortenedLabelTest &) {
                               auto label = std::make_unique<ElidedLabel>(outsideText);
                               // The new text has an ampersand and tags, so both the description
                               // and the rendered tooltip must follow it exactly as written.
                               label->setFullText(QStringLiteral("/home/a&b/<i>projects</i>"));
                               QLabel *shown = label.get();
                               return Shortened{{std::move(label), shown},
                                                QStringLiteral("/home/a&b/<i>projects</i>")};
                           }},
        ShortenedLabelCase{"TextCleared",
                           [](ShortenedLabelTest &) {
                               auto label = std::make_unique<ElidedLabel>(outsideText);
                               // Clearing the text leaves an empty description and tooltip;
                               // shownToolTip returns the empty tooltip unchanged.
                               label->setFullText(QString());
                               QLabel *shown = label.get();
                               return Shortened{{std::move(label), shown}, QString()};
                           }}),
    testing::CaseName());

} // namespace
} // namespace tavolen::ui
