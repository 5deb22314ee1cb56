#include "ui/Style.h"

#include <QFontDatabase>
#include <QLabel>
#include <QWidget>

namespace tavolen::ui {

bool Style::isDark(const QPalette &palette)
{
    return palette.color(QPalette::Window).lightnessF() < 0.5;
}

QColor Style::statusColor(Status status, const QPalette &palette)
{
    const bool dark = isDark(palette);
    switch (status) {
    case Status::Positive:
        return dark ? QColor(0x5e, 0xd3, 0x7a) : QColor(0x1c, 0x84, 0x3a);
    case Status::Busy:
        return dark ? QColor(0xff, 0xaa, 0x4c) : QColor(0xb8, 0x5c, 0x00);
    case Status::Negative:
        return dark ? QColor(0xff, 0x6b, 0x66) : QColor(0xc4, 0x1e, 0x1a);
    }
    return palette.color(QPalette::WindowText);
}

QColor Style::secondaryColor(const QPalette &palette)
{
    const QColor text = palette.color(QPalette::WindowText);
    const QColor window = palette.color(QPalette::Window);
    const qreal share = 0.62;
    return QColor::fromRgbF(text.redF() * share + window.redF() * (1 - share),
                            text.greenF() * share + window.greenF() * (1 - share),
                            text.blueF() * share + window.blueF() * (1 - share));
}

QColor Style::cardColor(const QPalette &palette)
{
    QColor fill = palette.color(QPalette::WindowText);
    fill.setAlphaF(isDark(palette) ? 0.09 : 0.055);
    return fill;
}

QFont Style::scaledFont(const QFont &base, qreal delta, bool bold)
{
    QFont font = base;
    if (font.pointSizeF() > 0) {
        font.setPointSizeF(font.pointSizeF() + delta);
    } else {
        font.setPixelSize(qRound(font.pixelSize() + delta * 4 / 3));
    }
    font.setBold(bold);
    return font;
}

QFont Style::monospacedDigits(const QFont &base)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (base.pointSizeF() > 0) {
        font.setPointSizeF(base.pointSizeF());
    }
    return font;
}

void Style::setTextColor(QWidget *widget, const QColor &colour)
{
    QPalette palette = widget->palette();
    QColor faded = colour;
    faded.setAlphaF(colour.alphaF() * 0.45);
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const QColor &used = group == QPalette::Disabled ? faded : colour;
        palette.setColor(group, QPalette::WindowText, used);
        palette.setColor(group, QPalette::Text, used);
        palette.setColor(group, QPalette::ButtonText, used);
    }
    widget->setPalette(palette);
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
