/*
 * Style sheets for sidebar lists and for prominent buttons. The literal colours are taken from the
 * widget's palette at the time of the call and are fixed after that. apply makes an item view
 * frameless and single-selection, with rounded hover and selection backgrounds. makeProminent
 * fills a push button with an accent colour and pads it so that it stands as tall as an ordinary
 * button of the desktop style.
 */
#include "ui/SidebarStyle.h"

#include "ui/Icons.h"
#include "ui/Style.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>

#include <algorithm>

namespace tavolen::ui {

namespace {

// Writes a colour in CSS rgba form with alpha from 0 to 1 at two decimals, for example "rgba(255,
// 0, 0, 0.50)" for half-transparent red.
QString rgba(const QColor &colour)
{
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(colour.alphaF(), 0, 'f', 2);
}

} // namespace

void SidebarStyle::apply(QAbstractItemView *list, bool paddedItems)
{
    list->setFrameShape(QFrame::NoFrame);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    const QPalette palette = list->palette();
    QColor selected = palette.color(QPalette::Highlight);
    // Dark palettes get a stronger selection tint (0.38) than light ones (0.2).
    selected.setAlphaF(Style::isDark(palette) ? 0.38 : 0.2);
    QColor hover = palette.color(QPalette::WindowText);
    hover.setAlphaF(0.06);
    // %1 is the hover tint and %2 the selection tint. %3 and %4 are the item padding and margin,
    // both zero when paddedItems is false.
    list->setStyleSheet(
        QStringLiteral("QListView { background: palette(window); padding: 6px; outline: 0; }"
                       "QListView::item { border-radius: 6px; padding: %3; margin: %4; "
                       "color: palette(window-text); }"
                       "QListView::item:hover { background: %1; }"
                       "QListView::item:selected { background: %2; color: palette(window-text); }")
            .arg(rgba(hover),
                 rgba(selected),
                 paddedItems ? QStringLiteral("4px 6px") : QStringLiteral("0"),
                 paddedItems ? QStringLiteral("1px 0") : QStringLiteral("0")));
}

void SidebarStyle::makeProminent(QPushButton *button, const QString &symbol, Padding padding)
{
    const QPalette palette = button->palette();
    const QColor text = palette.color(QPalette::HighlightedText);
    const QColor accent = Style::readableFill(palette.color(QPalette::Highlight), text);
    const QColor disabledText = Style::secondaryColor(palette);
    if (!symbol.isEmpty()) {
        button->setIcon(Icons::symbol(symbol, text, disabledText));
    }
    // As tall as an ordinary button with the same content, which the desktop's style sizes.
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    option.icon = button->icon();
    option.iconSize = button->iconSize();
    // The content height is the taller of the font's line and the icon, or the line alone when the
    // button has no icon.
    const int content = std::max(button->fontMetrics().height(),
                                 button->icon().isNull() ? 0 : button->iconSize().height());
    const int height
        = QApplication::style()
              ->sizeFromContents(QStyle::CT_PushButton, &option, QSize(0, content), nullptr)
              .height();
    const int border = 1;
    // The style's height, less the content and a 1-pixel border on each side, is split into top
    // and bottom padding. For example, 32 - 16 - 2 = 14 gives 7 and 7, and an odd 15 gives 7 on
    // top and 8 below.
    const int vertical = std::max(0, height - content - 2 * border);
    const int horizontal = padding == Padding::Narrow ? 5 : 14;
    // Disabled, it keeps its shape as an outline and its text and icon stay legible.
    button->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: %9px solid %1; "
                       "border-radius: 6px; padding: %7px %11px %8px %11px; }"
                       "QPushButton:hover { background: %3; border-color: %3; }"
                       "QPushButton:pressed { background: %4; border-color: %4; }"
                       "QPushButton:disabled { background: %5; color: %6; border-color: %10; }")
            .arg(accent.name(),
                 text.name(),
                 accent.darker(108).name(),
                 accent.darker(118).name(),
                 QStringLiteral("transparent"),
                 disabledText.name(),
                 QString::number(vertical / 2),
                 QString::number(vertical - vertical / 2),
                 QString::number(border))
            .arg(Style::outlineColor(palette).name(), QString::number(horizontal)));
}

} // namespace tavolen::ui
