/*
 * Draws a square indeterminate spinner while the widget is shown: a faint full ring with a
 * 100-degree arc over it. A 40 ms timer turns the arc by 30 degrees each tick, one full turn every
 * 480 ms.
 */
#include "ui/Spinner.h"

#include <QPainter>
#include <QTimerEvent>

namespace tavolen::ui {

Spinner::Spinner(int side, QWidget *parent)
    : QWidget(parent)
    , m_side(side)
{
    setFixedSize(side, side);
    setObjectName(QStringLiteral("spinner"));
}

QSize Spinner::sizeHint() const
{
    return {m_side, m_side};
}

void Spinner::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The pen width is a sixteenth of... rather side/8, at least 1.5: 2 for the default side of
    // 16; the rectangle is inset by it so the stroke stays inside the widget.
    const qreal width = qMax(1.5, m_side / 8.0);
    const QRectF bounds = QRectF(rect()).adjusted(width, width, -width, -width);
    QColor track = palette().color(QPalette::WindowText);
    track.setAlphaF(0.18);
    painter.setPen(QPen(track, width));
    painter.drawEllipse(bounds);
    painter.setPen(QPen(palette().color(QPalette::WindowText), width, Qt::SolidLine, Qt::RoundCap));
    // Qt measures arcs in sixteenths of a degree; the negated angle makes the start move
    // clockwise.
    painter.drawArc(bounds, -m_angle * 16, 100 * 16);
}

void Spinner::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Zero means no timer runs, so repeated shows start only one.
    if (m_timer == 0) {
        m_timer = startTimer(40);
    }
}

void Spinner::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    if (m_timer != 0) {
        killTimer(m_timer);
        m_timer = 0;
    }
}

void Spinner::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_timer) {
        m_angle = (m_angle + 30) % 360;
        update();
    }
}

} // namespace tavolen::ui
