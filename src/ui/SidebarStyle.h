#pragma once

#include <QString>

QT_BEGIN_NAMESPACE
class QAbstractItemView;
class QPushButton;
QT_END_NAMESPACE

namespace tavolen::ui {

// The look of lists in the sidebar style (no frame, rounded, faintly tinted selection that keeps
// coloured texts readable) and of prominent buttons (filled with the accent colour, as tall as
// ordinary buttons, outlined when disabled).
struct SidebarStyle
{
    SidebarStyle() = delete;

    // Items that hold their own widgets get no padding: the widget keeps its own margins.
    static void apply(QAbstractItemView *list, bool paddedItems = true);
    // Narrow side padding lets a prominent button fit a tight column.
    enum class Padding { Regular, Narrow };

    // `symbol` names the button's icon, drawn in the button's text colours.
    static void makeProminent(QPushButton *button,
                              const QString &symbol = QString(),
                              Padding padding = Padding::Regular);
};

} // namespace tavolen::ui
