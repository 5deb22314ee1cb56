/*
 * Turns symbol names into QIcons. A name listed in the fixed table uses the desktop theme's icon
 * when the theme has it; otherwise the SVG bundled under :/symbols/ is drawn by SymbolIconEngine.
 * The engine reads the SVG again on every paint, swaps its currentColor for a colour chosen from
 * the icon mode and the application palette at that moment, and caches rasterised pixmaps in
 * QPixmapCache. Because the cache key includes that colour, a palette change produces new pixmaps.
 * The application icon is rasterised from its own SVG at a fixed set of sizes.
 */
#include "ui/Icons.h"

#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QPixmapCache>
#include <QSvgRenderer>

namespace tavolen::ui {

namespace {

QString bundledPath(const QString &name)
{
    // For example, "plus" maps to ":/symbols/plus.svg".
    return QStringLiteral(":/symbols/") + name + QStringLiteral(".svg");
}

// Draws a bundled symbol in one colour: the tint, or the palette's text colour of the mode.
class SymbolIconEngine final : public QIconEngine
{
public:
    SymbolIconEngine(QString name, QColor tint, QColor disabledTint)
        : m_name(std::move(name))
        , m_tint(tint)
        , m_disabledTint(disabledTint)
    {}

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State) override
    {
        // The drawing's colour goes in opaque; its transparency becomes the painter's opacity.
        const QColor drawn = colour(mode);
        // If the file cannot be read, the source is empty and the renderer has nothing to draw.
        QByteArray document = source();
        // Every occurrence of the text is replaced. Colours written literally in the SVG keep
        // their own values.
        document.replace("currentColor", drawn.name(QColor::HexRgb).toLatin1());
        QSvgRenderer renderer(document);
        // save and restore keep the opacity change from leaking into the caller's painter.
        painter->save();
        if (drawn.alphaF() < 1.0) {
            painter->setOpacity(painter->opacity() * drawn.alphaF());
        }
        renderer.render(painter, QRectF(rect));
        painter->restore();
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        // Unscaled requests use scale 1.0, so they share the same cache as scaled ones.
        return scaledPixmap(size, mode, state, 1.0);
    }

    QPixmap
    scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        // Sizes are in device pixels. A 16×16 request at scale 2 renders 32×32 and is tagged with
        // ratio 2, so it lays out as 16×16.
        const QSize device = size * scale;
        // The key holds the name, the colour with its alpha, the device size and the mode, so
        // different tints or modes of one symbol never share a pixmap.
        const QString key = QStringLiteral("tavolen-symbol:%1:%2:%3x%4:%5")
                                .arg(m_name, colour(mode).name(QColor::HexArgb))
                                .arg(device.width())
                                .arg(device.height())
                                .arg(int(mode));
        QPixmap cached;
        if (QPixmapCache::find(key, &cached)) {
            return cached;
        }
        QPixmap image(device);
        image.fill(Qt::transparent);
        {
            // The painter is scoped so it ends before the pixmap is tagged and cached.
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            paint(&painter, QRect(QPoint(), device), mode, state);
        }
        image.setDevicePixelRatio(scale);
        QPixmapCache::insert(key, image);
        return image;
    }

    // The symbol is scalable, so any requested size is returned unchanged.
    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override { return size; }

    QIconEngine *clone() const override
    {
        // The copy keeps the tints as they were given, so it still falls back to the palette when
        // it paints.
        return new SymbolIconEngine(m_name, m_tint, m_disabledTint);
    }

    QString key() const override { return QStringLiteral("tavolen-symbol"); }

private:
    QByteArray source() const
    {
        QFile file(bundledPath(m_name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QColor colour(QIcon::Mode mode) const
    {
        // The palette is read on every call, so icons follow palette changes made after they were
        // created.
        const QPalette palette = QGuiApplication::palette();
        switch (mode) {
        case QIcon::Disabled:
            // For the disabled mode the order is: an explicit disabled tint, else the tint at 0.45
            // alpha, else the palette's disabled text colour.
            if (m_disabledTint.isValid()) {
                return m_disabledTint;
            }
            if (m_tint.isValid()) {
                QColor faded = m_tint;
                faded.setAlphaF(0.45);
                return faded;
            }
            return palette.color(QPalette::Disabled, QPalette::WindowText);
        // Lists select with a faint tint, so a selected row keeps the text colour.
        case QIcon::Selected:
        case QIcon::Normal:
        case QIcon::Active:
            break;
        }
        // Every other mode uses the tint, or the active window text colour when no tint is set.
        return m_tint.isValid() ? m_tint : palette.color(QPalette::Active, QPalette::WindowText);
    }

    QString m_name;
    QColor m_tint;
    QColor m_disabledTint;
};

// The table is a function-local static built once on first use. Names missing from it get no theme
// lookup.
const QHash<QString, QString> &themeNames()
{
    static const QHash<QString, QString> names{
        {QStringLiteral("plus"), QStringLiteral("list-add")},
        {QStringLiteral("folder.badge.plus"), QStringLiteral("folder-new")},
        {QStringLiteral("exclamationmark.triangle"), QStringLiteral("dialog-warning")},
        {QStringLiteral("doc.text.magnifyingglass"), QStringLiteral("edit-find")},
        {QStringLiteral("arrow.clockwise"), QStringLiteral("view-refresh")},
        {QStringLiteral("doc.on.doc"), QStringLiteral("edit-copy")},
        {QStringLiteral("folder.fill"), QStringLiteral("folder")},
        {QStringLiteral("folder"), QStringLiteral("folder")},
        {QStringLiteral("safari"), QStringLiteral("web-browser")},
        {QStringLiteral("terminal"), QStringLiteral("utilities-terminal")},
        {QStringLiteral("gearshape"), QStringLiteral("preferences-system")},
        {QStringLiteral("trash"), QStringLiteral("user-trash")},
        {QStringLiteral("square.stack.3d.up"), QStringLiteral("package-x-generic")},
        {QStringLiteral("square.stack.3d.up.fill"), QStringLiteral("package-x-generic")},
        {QStringLiteral("internaldrive"), QStringLiteral("drive-harddisk")},
        {QStringLiteral("network"), QStringLiteral("network-server")},
        {QStringLiteral("chevron.left.forwardslash.chevron.right"),
         QStringLiteral("text-x-script")},
        {QStringLiteral("envelope"), QStringLiteral("mail-unread")},
        {QStringLiteral("hammer"), QStringLiteral("applications-engineering")},
        {QStringLiteral("slider.horizontal.3"), QStringLiteral("preferences-other")},
        {QStringLiteral("magnifyingglass"), QStringLiteral("system-search")},
        {QStringLiteral("wifi.exclamationmark"), QStringLiteral("network-error")},
        {QStringLiteral("power"), QStringLiteral("application-exit")},
        {QStringLiteral("arrow.down.circle"), QStringLiteral("folder-download")},
        {QStringLiteral("arrow.triangle.2.circlepath"), QStringLiteral("emblem-synchronizing")},
        {QStringLiteral("checkmark.circle.fill"), QStringLiteral("emblem-default")},
        {QStringLiteral("lock.fill"), QStringLiteral("changes-prevent")},
        {QStringLiteral("lock.slash"), QStringLiteral("changes-allow")},
        {QStringLiteral("shippingbox.fill"), QStringLiteral("package-x-generic")},
    };
    return names;
}

} // namespace

QString Icons::themeName(const QString &name)
{
    // An unknown name returns an empty string, which is the QHash default value.
    return themeNames().value(name);
}

bool Icons::hasBundledSymbol(const QString &name)
{
    return QFile::exists(bundledPath(name));
}

QIcon Icons::symbol(const QString &name)
{
    const QString theme = themeName(name);
    // The theme wins only when it actually has the icon; otherwise the bundled symbol is used.
    if (!theme.isEmpty() && QIcon::hasThemeIcon(theme)) {
        return QIcon::fromTheme(theme);
    }
    // QColor() is invalid, and colour() reads an invalid tint as "follow the palette".
    return symbol(name, QColor());
}

QIcon Icons::symbol(const QString &name, const QColor &tint, const QColor &disabledTint)
{
    if (!hasBundledSymbol(name)) {
        // A name with no bundled file gives a null icon.
        return QIcon();
    }
    return QIcon(new SymbolIconEngine(name, tint, disabledTint));
}

QIcon Icons::trayIcon()
{
    // A theme may supply its own tray symbol; otherwise the application icon is used.
    return QIcon::fromTheme(QStringLiteral("tavolen-symbolic"), applicationIcon());
}

QIcon Icons::applicationIcon()
{
    // Drawn here rather than through the SVG icon plugin, which a system may lack.
    QSvgRenderer renderer(QStringLiteral(":/tavolen.svg"));
    QIcon icon;
    // Each size is added as a separate pixmap, so QIcon can pick an exact match instead of scaling
    // one image.
    for (const int side : {16, 22, 24, 32, 48, 64, 128, 256}) {
        QPixmap image(side, side);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, side, side));
        // The painter is ended before the pixmap is added to the icon.
        painter.end();
        icon.addPixmap(image);
    }
    return icon;
}

} // namespace tavolen::ui
