#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>

QT_BEGIN_NAMESPACE
class QAbstractButton;
class QLabel;
class QWidget;
QT_END_NAMESPACE

namespace tavolen::ui {

// Colours and fonts the screens share, derived from the palette so that they read well in light
// and dark themes alike.
struct Style
{
    Style() = delete;

    enum class Status { Positive, Busy, Negative };

    // Green, orange or red, at 4.5:1 or better on the window, cards and selected rows.
    [[nodiscard]] static QColor statusColor(Status status, const QPalette &palette);
    // Text of lesser importance: the text colour blended towards the background.
    [[nodiscard]] static QColor secondaryColor(const QPalette &palette);
    // Outlines of controls: at least 3:1 against the window.
    [[nodiscard]] static QColor outlineColor(const QPalette &palette);
    // The faint fill of cards.
    [[nodiscard]] static QColor cardColor(const QPalette &palette);
    [[nodiscard]] static bool isDark(const QPalette &palette);
    // The contrast of two colours as WCAG 2 defines it: 1 (none) to 21 (black on white).
    [[nodiscard]] static qreal contrastRatio(const QColor &first, const QColor &second);
    // `fill` darkened (or, under dark text, lightened) until `text` on it reads at 4.5:1.
    [[nodiscard]] static QColor readableFill(const QColor &fill, const QColor &text);

    // A font `delta` points larger than the widget's (negative: smaller), optionally bold.
    [[nodiscard]] static QFont scaledFont(const QFont &base, qreal delta, bool bold = false);
    // The system's fixed-width font at the base font's size.
    [[nodiscard]] static QFont monospacedDigits(const QFont &base);

    // Paints a widget's text in `colour`, faded when disabled.
    static void setTextColor(QWidget *widget, const QColor &colour);
    // Red text on a face that keeps it legible, for buttons that destroy something.
    static void makeDestructive(QAbstractButton *button);
    static void makeSecondary(QLabel *label);
    static void makeCaption(QLabel *label);
};

} // namespace tavolen::ui
