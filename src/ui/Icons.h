#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

namespace tavolen::ui {

// Icons for the symbol names the screens use ("folder", "square.stack.3d.up", ...). The icon
// theme's stand-in is used when the theme has it; otherwise a bundled monochrome drawing in the
// palette's text colour, so that no button is blank on a desktop without the theme.
struct Icons
{
    Icons() = delete;

    [[nodiscard]] static QIcon symbol(const QString &name);
    // Always the bundled drawing, in `tint` (theme icons cannot be tinted); disabled, in
    // `disabledTint`, or the tint faded when that is invalid.
    [[nodiscard]] static QIcon
    symbol(const QString &name, const QColor &tint, const QColor &disabledTint = QColor());
    // The freedesktop icon name that stands in for a symbol; empty when there is none.
    [[nodiscard]] static QString themeName(const QString &name);
    // Whether a drawing of the symbol is bundled.
    [[nodiscard]] static bool hasBundledSymbol(const QString &name);
    // The application's own icon.
    [[nodiscard]] static QIcon applicationIcon();
    // The icon for the panel's tray: the installed monochrome "tavolen-symbolic", which the tray
    // host can recolour to its panel, or the application's icon where it is not installed.
    [[nodiscard]] static QIcon trayIcon();
};

} // namespace tavolen::ui
