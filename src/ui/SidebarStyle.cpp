#include "ui/SidebarStyle.h"

#include "ui/Style.h"

#include <QAbstractItemView>
#include <QPushButton>

namespace tavolen::ui {

namespace {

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
    selected.setAlphaF(Style::isDark(palette) ? 0.38 : 0.2);
    QColor hover = palette.color(QPalette::WindowText);
    hover.setAlphaF(0.06);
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

void SidebarStyle::makeProminent(QPushButton *button)
{
    const QPalette palette = button->palette();
    const QColor accent = palette.color(QPalette::Highlight);
    const QColor text = palette.color(QPalette::HighlightedText);
    button->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 6px; "
                       "padding: 6px 14px; }"
                       "QPushButton:hover { background: %3; }"
                       "QPushButton:pressed { background: %4; }"
                       "QPushButton:disabled { background: %5; color: %6; }")
            .arg(accent.name(),
                 text.name(),
                 accent.lighter(112).name(),
                 accent.darker(112).name(),
                 palette.color(QPalette::Disabled, QPalette::Button).name(),
                 palette.color(QPalette::Disabled, QPalette::ButtonText).name()));
}

} // namespace tavolen::ui
