// Renders an SVG icon into a square PNG of the given side, for the icon theme's fixed sizes.
#include <QImage>
#include <QPainter>
#include <QString>
#include <QSvgRenderer>
#include <QTextStream>

#include <cstdlib>

// Checks the three arguments, paints the SVG scaled to fill a transparent square of the given side
// with antialiasing, and saves it as PNG. A missing argument, an invalid SVG or side, or a failed
// write ends it with EXIT_FAILURE and a message on stderr.
int main(int argc, char **argv)
{
    if (argc != 4) {
        QTextStream(stderr) << "usage: tavolen-render-icon SVG PNG SIDE\n";
        return EXIT_FAILURE;
    }
    QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
    bool isNumber = false;
    const int side = QString::fromLocal8Bit(argv[3]).toInt(&isNumber);
    // A side that is not a number, or is zero or negative, is refused before any image is made.
    if (!renderer.isValid() || !isNumber || side <= 0) {
        QTextStream(stderr) << "tavolen-render-icon: cannot render " << argv[1] << " at " << argv[3]
                            << '\n';
        return EXIT_FAILURE;
    }
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, side, side));
    // Ending the painter finishes all painting before the image is saved.
    painter.end();
    if (!image.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        QTextStream(stderr) << "tavolen-render-icon: cannot write " << argv[2] << '\n';
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
