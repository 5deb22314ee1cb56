/*
 * Checks the colour rules of the shell's style and how its form labels line up. contrastRatio is
 * checked against fixed pairs, and then each palette's status, secondary, outline and highlight
 * colours are held to minimum ratios on the grounds they are drawn on. The palette test runs once
 * for the standard light palette and once for a dark one. Two widget tests measure real layouts:
 * prominent buttons against ordinary ones, and form labels against their fields.
 */
#include "ui/Style.h"

#include "ui/FormLayout.h"
#include "ui/SidebarStyle.h"

#include "support/DarkPalette.h"
#include "support/PrintTo.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>

#include <gtest/gtest.h>

namespace tavolen::ui {
namespace {

TEST(StyleTest, ContrastRatioFollowsTheDefinition)
{
    // Pure white has luminance 1 and black has 0, so the ratio is (1 + 0.05) / (0 + 0.05) = 21;
    // swapping the arguments must not change it.
    EXPECT_NEAR(Style::contrastRatio(Qt::black, Qt::white), 21.0, 0.01);
    EXPECT_NEAR(Style::contrastRatio(Qt::white, Qt::black), 21.0, 0.01);
    EXPECT_NEAR(Style::contrastRatio(QColor(0x77, 0x77, 0x77), Qt::white), 4.48, 0.01);
    // Identical colours give the lowest possible ratio, 1.
    EXPECT_NEAR(Style::contrastRatio(Qt::red, Qt::red), 1.0, 0.001);
}

// `fill` painted over `under`.
QColor over(const QColor &fill, const QColor &under)
{
    // Standard source-over blending per channel: for example, black at alpha 0.5 over white gives
    // 0.5 grey. The result is always opaque.
    const qreal alpha = fill.alphaF();
    return QColor::fromRgbF(float(fill.redF() * alpha + under.redF() * (1 - alpha)),
                            float(fill.greenF() * alpha + under.greenF() * (1 - alpha)),
                            float(fill.blueF() * alpha + under.blueF() * (1 - alpha)));
}

struct PaletteCase
{
    // The name becomes the parameter's suffix in the test name.
    const char *name;
    QPalette (*make)();
};

class StyleColoursTest : public ::testing::TestWithParam<PaletteCase>
{};

// Texts at 4.5:1 and outlines at 3:1 on what they are drawn on.
TEST_P(StyleColoursTest, TextsAndOutlinesAreLegible)
{
    const QPalette palette = GetParam().make();
    const QColor window = palette.color(QPalette::Window);
    // The card colour can be translucent, so it is blended onto the window before contrast is
    // measured.
    const QColor card = over(Style::cardColor(palette), window);
    for (const auto status :
         {Style::Status::Positive, Style::Status::Busy, Style::Status::Negative}) {
        // Each status colour must be readable both on the bare window and on a card.
        for (const QColor &ground : {window, card}) {
            EXPECT_GE(Style::contrastRatio(Style::statusColor(status, palette), ground), 4.5)
                << int(status) << ' ' << ground.name().toStdString();
        }
    }
    EXPECT_GE(Style::contrastRatio(Style::secondaryColor(palette), window), 4.5);
    EXPECT_GE(Style::contrastRatio(Style::outlineColor(palette), window), 3.0);
    const QColor text = palette.color(QPalette::HighlightedText);
    // readableFill adjusts the highlight until highlighted text on it reaches 4.5:1.
    EXPECT_GE(
        Style::contrastRatio(Style::readableFill(palette.color(QPalette::Highlight), text), text),
        4.5);
}

INSTANTIATE_TEST_SUITE_P(
    Palettes,
    StyleColoursTest,
    ::testing::Values(PaletteCase{"light", [] { return QApplication::style()->standardPalette(); }},
                      PaletteCase{"dark", testing::darkPalette}),
    [](const ::testing::TestParamInfo<PaletteCase> &testCase) {
        return std::string(testCase.param.name);
    });

TEST(StyleTest, ProminentButtonsAreAsTallAsOrdinaryOnes)
{
    // The empty symbol checks a button with no icon; for "plus", the ordinary button gets the same
    // icon so that the heights compare fairly.
    for (const QString &symbol : {QString(), QStringLiteral("plus")}) {
        QPushButton ordinary(QStringLiteral("Cancel"));
        QPushButton prominent(QStringLiteral("Create"));
        SidebarStyle::makeProminent(&prominent, symbol);
        if (!symbol.isEmpty()) {
            ordinary.setIcon(prominent.icon());
        }
        EXPECT_EQ(prominent.sizeHint().height(), ordinary.sizeHint().height())
            << symbol.toStdString();
    }
}

TEST(StyleTest, FormLabelsSitOnTheMiddleOfTheirFields)
{
    QWidget form;
    auto *layout = new FormLayout(&form);
    auto *padded = new QLineEdit;
    padded->setStyleSheet(QStringLiteral("QLineEdit { padding: 7px 9px; }"));
    auto *tall = new QWidget;
    tall->setFixedHeight(120);
    layout->addRow(QStringLiteral("Name"), padded);
    layout->addRow(QStringLiteral("Picker"), new QComboBox);
    layout->addRow(QStringLiteral("Notes"), tall);
    form.resize(400, 300);
    form.show();
    // activate() applies the geometry at once, so the rows can be measured without waiting for the
    // event loop.
    layout->activate();
    // The middle is kept as a double, so odd heights are not rounded away before the 1-pixel
    // comparison.
    const auto middle = [](const QRect &area) { return area.top() + area.height() / 2.0; };
    for (int row = 0; row < 2; ++row) {
        const QRect label = layout->itemAt(row, QFormLayout::LabelRole)->geometry();
        const QRect field = layout->itemAt(row, QFormLayout::FieldRole)->geometry();
        EXPECT_NEAR(middle(label), middle(field), 1.0) << row;
    }
    // A field many lines tall keeps its label at the top.
    EXPECT_EQ(layout->itemAt(2, QFormLayout::LabelRole)->geometry().top(), tall->geometry().top());
}

} // namespace
} // namespace tavolen::ui
