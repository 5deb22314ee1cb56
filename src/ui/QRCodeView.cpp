/*
 * Encodes a text as a QR symbol with libqrencode and turns it into a grayscale image, one pixel
 * per module, inside a white border four modules wide. QRCodeView keeps that image: setText
 * replaces it and asks for a repaint, and paintEvent scales it by a whole factor and centres it. A
 * text that cannot be encoded leaves a null image, and the widget then paints a plain white
 * square.
 */
#include "ui/QRCodeView.h"

#include <QPainter>

#include <qrencode.h>

#include <memory>

namespace tavolen::ui {

namespace {

constexpr int quietZone = 4;

struct QRcodeRelease
{
    void operator()(QRcode *code) const { QRcode_free(code); }
};

} // namespace

QImage qrCodeImage(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    // The unique_ptr frees the symbol with QRcode_free on every return path; version 0 lets the
    // library pick the smallest version that holds the bytes.
    const std::unique_ptr<QRcode, QRcodeRelease> code(
        QRcode_encodeString8bit(bytes.constData(), 0, QR_ECLEVEL_M));
    if (!code || code->width <= 0) {
        return {};
    }
    const int modules = code->width;
    // For example, a 21-module symbol gives a 29-pixel square image.
    const int side = modules + 2 * quietZone;
    QImage image(side, side, QImage::Format_Grayscale8);
    image.fill(Qt::white);
    for (int y = 0; y < modules; ++y) {
        uchar *line = image.scanLine(y + quietZone);
        for (int x = 0; x < modules; ++x) {
            // The lowest bit of each byte: the module is dark.
            if ((code->data[y * modules + x] & 1) != 0) {
                line[x + quietZone] = 0;
            }
        }
    }
    return image;
}

QRCodeView::QRCodeView(int side, QWidget *parent)
    : QWidget(parent)
    , m_side(side)
{
    setFixedSize(side, side);
}

void QRCodeView::setText(const QString &text)
{
    m_image = qrCodeImage(text);
    update();
}

QSize QRCodeView::sizeHint() const
{
    return {m_side, m_side};
}

void QRCodeView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    if (m_image.isNull()) {
        return;
    }
    // Whole pixels per module keep every module the same size and its edges sharp.
    const int scale = qMax(1, qMin(width(), height()) / m_image.width());
    const QSize drawn = m_image.size() * scale;
    const QRect target(QPoint((width() - drawn.width()) / 2, (height() - drawn.height()) / 2),
                       drawn);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(target, m_image);
}

} // namespace tavolen::ui
