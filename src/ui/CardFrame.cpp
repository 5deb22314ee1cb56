/*
 * Draws the card as a 10-pixel rounded rectangle over the whole widget, filled with the style's
 * card colour for the current palette.
 */
#include "ui/CardFrame.h"

#include "ui/Style.h"

#include <QPainter>
#include <QPainterPath>

namespace tavolen::ui {

CardFrame::CardFrame(QWidget *parent)
    : QFrame(parent)
{
    // No frame, so none of the widget's area is reserved for a border that the painting below
    // never draws.
    setFrameShape(QFrame::NoFrame);
}

void CardFrame::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 10, 10);
    painter.fillPath(shape, Style::cardColor(palette()));
}

} // namespace tavolen::ui
