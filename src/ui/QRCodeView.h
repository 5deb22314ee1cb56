#pragma once

#include <QImage>
#include <QWidget>

namespace tavolen::ui {

// A QR code of a text (error correction M): one pixel per module, black on white, with the quiet
// zone of four modules the standard asks for. A null image when the text cannot be encoded.
[[nodiscard]] QImage qrCodeImage(const QString &text);

// Shows a QR code in a square of a fixed side, each module a sharp square of whole pixels,
// centred on white whatever the palette, so that a phone can read it in a dark theme too.
class QRCodeView : public QWidget
{
    Q_OBJECT

public:
    explicit QRCodeView(int side, QWidget *parent = nullptr);

    void setText(const QString &text);
    [[nodiscard]] const QImage &image() const { return m_image; }

    [[nodiscard]] QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_side;
    QImage m_image;
};

} // namespace tavolen::ui
