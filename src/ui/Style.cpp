/*
 * Derives shared colours and fonts from a widget palette and applies them to widgets. Contrast
 * checks follow the WCAG 2 formulas: relativeLuminance linearises sRGB channels, and contrastRatio
 * compares two luminances. readableFill uses that ratio to step a fill colour until text on it
 * reaches 4.5:1. The blended colours mix the palette's text and window colours. The widget helpers
 * write the chosen colour into every palette group, so active, inactive and disabled states all
 * change together.
 */
#include "ui/Style.h"

#include <QAbstractButton>
#include <QFontDatabase>
#include <QLabel>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace tavolen::ui {

bool Style::isDark(const QPalette &palette)
{
    // Lightness below one half counts as dark, whatever the text colour.
    return palette.color(QPalette::Window).lightnessF() < 0.5;
}

namespace {

qreal relativeLuminance(const QColor &colour)
{
    const auto linear = [](float channel) {
        // The sRGB transfer curve is undone, then the channels are weighted by the eye's
        // sensitivity to red, green and blue.
        return channel <= 0.04045F ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    };
    const QColor rgb = colour.toRgb();
    return 0.2126 * linear(rgb.redF()) + 0.7152 * linear(rgb.greenF())
           + 0.0722 * linear(rgb.blueF());
}

} // namespace

qreal Style::contrastRatio(const QColor &first, const QColor &second)
{
    const qreal a = relativeLuminance(first);
    const qreal b = relativeLuminance(second);
    // Black on white gives (1 + 0.05) / (0 + 0.05) = 21; equal colours give 1; the order of the
    // arguments does not matter.
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QColor Style::readableFill(const QColor &fill, const QColor &text)
{
    const bool lightText = relativeLuminance(text) > 0.5;
    QColor readable = fill;
    // Each step changes the fill by 4%; after 40 steps the colour reached is returned even if
    // still below 4.5:1.
    for (int step = 0; step < 40 && contrastRatio(readable, text) < 4.5; ++step) {
        readable = lightText ? readable.darker(104) : readable.lighter(104);
    }
    return readable;
}

QColor Style::statusColor(Status status, const QPalette &palette)
{
    const bool dark = isDark(palette);
    switch (status) {
    case Status::Positive:
        return dark ? QColor(0x6c, 0xdb, 0x88) : QColor(0x16, 0x6a, 0x2e);
    case Status::Busy:
        return dark ? QColor(0xff, 0xb3, 0x5e) : QColor(0x93, 0x4a, 0x00);
    case Status::Negative:
        return dark ? QColor(0xff, 0x9a, 0x95) : QColor(0xb0, 0x1b, 0x17);
    }
    // Reached only for a value outside the three enumerators.
    return palette.color(QPalette::WindowText);
}

namespace {

// The text colour blended towards the window's, `share` of the way to the text.
QColor towardsText(const QPalette &palette, qreal share)
{
    const QColor text = palette.color(QPalette::WindowText);
    const QColor window = palette.color(QPalette::Window);
    // A straight RGB mix that does not carry over alpha. Black text on a white window with share
    // 0.62 gives grey at 0.38 in each channel.
    return QColor::fromRgbF(text.redF() * share + window.redF() * (1 - share),
                            text.greenF() * share + window.greenF() * (1 - share),
                            text.blueF() * share + window.blueF() * (1 - share));
}

} // namespace

QColor Style::secondaryColor(const QPalette &palette)
{
    return towardsText(palette, 0.62);
}

QColor Style::outlineColor(const QPalette &palette)
{
    return towardsText(palette, 0.5);
}

QColor Style::cardColor(const QPalette &palette)
{
    QColor fill = palette.color(QPalette::WindowText);
    // The text colour is made translucent, so the card shade follows whatever background it lies
    // on.
    fill.setAlphaF(isDark(palette) ? 0.09 : 0.055);
    return fill;
}

QFont Style::scaledFont(const QFont &base, qreal delta, bool bold)
{
    QFont font = base;
    if (font.pointSizeF() > 0) {
        font.setPointSizeF(font.pointSizeF() + delta);
    } else {
        // Pixel-sized fonts take the delta at 4/3 pixels per point: a 13 px font with delta -1
        // becomes qRound(11.67) = 12 px.
        font.setPixelSize(qRound(font.pixelSize() + delta * 4 / 3));
    }
    font.setBold(bold);
    return font;
}

QFont Style::monospacedDigits(const QFont &base)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (base.pointSizeF() > 0) {
        // A pixel-sized base leaves the system font at its own size.
        font.setPointSizeF(base.pointSizeF());
    }
    return font;
}

void Style::setTextColor(QWidget *widget, const QColor &colour)
{
    QPalette palette = widget->palette();
    QColor faded = colour;
    // Disabled text keeps 45% of the colour's own alpha.
    faded.setAlphaF(colour.alphaF() * 0.45);
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const QColor &used = group == QPalette::Disabled ? faded : colour;
        palette.setColor(group, QPalette::WindowText, used);
        palette.setColor(group, QPalette::Text, used);
        palette.setColor(group, QPalette::ButtonText, used);
    }
    widget->setPalette(palette);
}

void Style::makeDestructive(QAbstractButton *button)
{
    QPalette palette = button->palette();
    // Red text reads on a face drawn from the window colour; the lighter default face of a dark
    // palette would take it below legibility.
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Button, palette.color(group, QPalette::Window));
    }
    button->setPalette(palette);
    // isDark looks only at the window colour, which the loop left as it was, so this picks the
    // same red as elsewhere.
    setTextColor(button, statusColor(Status::Negative, palette));
}

void Style::makeSecondary(QLabel *label)
{
    setTextColor(label, secondaryColor(label->palette()));
}

void Style::makeCaption(QLabel *label)
{
    label->setFont(scaledFont(label->font(), -1));
    makeSecondary(label);
}

} // namespace tavolen::ui
