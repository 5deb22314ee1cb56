/*
 * Builds a scrollable, read-only page describing a runtime environment image, made of a header,
 * its services, the local disk image and its capabilities, stacked in one column. Each section is
 * a member function that returns a new widget, which the column's layout adopts. The sections are
 * assembled from small helpers in the anonymous namespace that create rows of symbols, captions,
 * byte counts and paths with a reveal button. Nothing is updated after construction; a changed
 * image or creation state needs a new view.
 */
#include "ui/EnvironmentDetailView.h"

#include "ui/ByteCountFormat.h"
#include "ui/CardFrame.h"
#include "ui/ElidedLabel.h"
#include "ui/EnvironmentPresentation.h"
#include "ui/FileManagerReveal.h"
#include "ui/Icons.h"
#include "ui/InterfaceTranslator.h"
#include "ui/Style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace tavolen::ui {

namespace {

// Installs a vertical layout with no margins on the widget, so a section's spacing comes only from
// the given value.
QVBoxLayout *part(QWidget *widget, int spacing)
{
    auto *layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

QLabel *heading(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setFont(Style::scaledFont(parent->font(), 5, true));
    return label;
}

// An invalid colour keeps the icon's own tint; the label is fixed to the pixmap's side so symbols
// line up.
QLabel *symbolLabel(const QString &symbol, const QColor &colour, int side, QWidget *parent)
{
    auto *label = new QLabel(parent);
    const QIcon icon = colour.isValid() ? Icons::symbol(symbol, colour) : Icons::symbol(symbol);
    label->setPixmap(icon.pixmap(QSize(side, side)));
    label->setFixedSize(side, side);
    return label;
}

// A symbol followed by a text, both in `colour` when one is given.
QWidget *iconText(const QString &symbol, const QString &text, const QColor &colour, QWidget *parent)
{
    // The text wraps and takes the remaining width, so a long status grows the row in height
    // rather than width.
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(symbolLabel(symbol, colour, 16, row));
    auto *label = new QLabel(text, row);
    label->setWordWrap(true);
    if (colour.isValid()) {
        Style::setTextColor(label, colour);
    }
    layout->addWidget(label, 1);
    return row;
}

// A label on the leading edge and its value on the trailing edge.
QWidget *
labelledValue(const QString &label, QWidget *value, QWidget *parent, bool secondary = false)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    auto *caption = new QLabel(label, row);
    if (secondary) {
        Style::makeSecondary(caption);
    }
    layout->addWidget(caption);
    layout->addStretch(1);
    // The value is reparented into the row, so callers may create it under any parent.
    value->setParent(row);
    layout->addWidget(value);
    return row;
}

QLabel *byteCount(qint64 bytes, QWidget *parent, bool secondary = false)
{
    auto *label = new QLabel(ByteCountFormat::format(bytes), parent);
    // Monospaced digits keep byte counts of equal length equally wide, so the values line up.
    label->setFont(Style::monospacedDigits(parent->font()));
    if (secondary) {
        Style::makeSecondary(label);
    }
    return label;
}

// The path, shortened in the middle and selectable, with the button that shows it.
QWidget *pathWithReveal(const QString &path, QWidget *parent, bool caption)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto *label = new ElidedLabel(path, row);
    // The path can be selected and copied; the label elides it to fit the row.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (caption) {
        Style::makeCaption(label);
    }
    layout->addWidget(label, 1);
    auto *reveal = new QToolButton(row);
    reveal->setObjectName(QStringLiteral("reveal"));
    reveal->setAutoRaise(true);
    reveal->setIcon(Icons::symbol(QStringLiteral("folder")));
    reveal->setToolTip(qtTrId("environment.image.reveal"));
    // The path is captured by value and the row is the connection's context, so the connection
    // ends when the row is deleted.
    QObject::connect(reveal, &QToolButton::clicked, row, [path] { revealInFileManager(path); });
    layout->addWidget(reveal);
    return row;
}

} // namespace

EnvironmentDetailView::EnvironmentDetailView(const app::RuntimeEnvironmentImage &image,
                                             bool isCreating,
                                             QWidget *parent)
    : QScrollArea(parent)
{
    setObjectName(QStringLiteral("environment-detail"));
    setFrameShape(QFrame::NoFrame);
    // The content follows the viewport's width; with horizontal scrolling turned off, paths elide
    // instead of widening the page.
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    auto *content = new QWidget;
    auto *outer = new QHBoxLayout(content);
    outer->setContentsMargins(28, 28, 28, 28);
    auto *column = new QWidget(content);
    // The column grows with the view up to 680 px; beyond that the extra width goes to the
    // zero-stretch spacer after it, so the column stays at the leading edge.
    column->setMaximumWidth(680);
    auto *layout = part(column, 24);
    layout->addWidget(header(image, isCreating));
    layout->addWidget(services(image));
    layout->addWidget(localImage(image));
    layout->addWidget(capabilities(image));
    layout->addStretch(1);
    outer->addWidget(column, 1);
    outer->addStretch(0);
    setWidget(content);
}

QWidget *EnvironmentDetailView::header(const app::RuntimeEnvironmentImage &image, bool isCreating)
{
    // Created without a parent; adding it to the column's layout reparents it.
    auto *widget = new QWidget;
    widget->setObjectName(QStringLiteral("environment-header"));
    auto *layout = part(widget, 10);
    layout->addWidget(symbolLabel(QStringLiteral("square.stack.3d.up.fill"),
                                  palette().color(QPalette::Highlight),
                                  40,
                                  widget));
    auto *title = new QLabel(EnvironmentPresentation::title(image.environment), widget);
    title->setObjectName(QStringLiteral("environment-title"));
    // Versions come from a registry.
    title->setTextFormat(Qt::PlainText);
    title->setFont(Style::scaledFont(font(), 12, true));
    title->setWordWrap(true);
    title->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(title);
    // While the environment is being created the header shows the busy status; otherwise it shows
    // it as available.
    if (isCreating) {
        layout->addWidget(iconText(QStringLiteral("arrow.triangle.2.circlepath"),
                                   qtTrId("environment.create.progress"),
                                   Style::statusColor(Style::Status::Busy, palette()),
                                   widget));
    } else {
        layout->addWidget(iconText(QStringLiteral("checkmark.circle.fill"),
                                   qtTrId("environment.status.availableDescription"),
                                   Style::statusColor(Style::Status::Positive, palette()),
                                   widget));
    }
    return widget;
}

QWidget *EnvironmentDetailView::services(const app::RuntimeEnvironmentImage &image)
{
    auto *widget = new QWidget;
    widget->setObjectName(QStringLiteral("environment-services"));
    auto *layout = part(widget, 12);
    layout->addWidget(heading(qtTrId("environment.services.title"), widget));
    // One card per service, named "service-" plus the service id; the version column is added only
    // when the service has one.
    for (const core::EnvironmentService &service : image.environment.services) {
        auto *card = new CardFrame(widget);
        card->setObjectName(QStringLiteral("service-") + service.id);
        auto *row = new QHBoxLayout(card);
        row->setContentsMargins(12, 12, 12, 12);
        row->setSpacing(12);
        auto *symbol = symbolLabel(EnvironmentPresentation::kindSymbol(service.kind),
                                   Style::secondaryColor(palette()),
                                   20,
                                   card);
        symbol->setFixedWidth(24);
        symbol->setAlignment(Qt::AlignCenter);
        row->addWidget(symbol);
        row->addWidget(new QLabel(localizedText(service.nameLocalizationKey), card));
        row->addStretch(1);
        if (service.version) {
            auto *version = new QLabel(*service.version, card);
            version->setObjectName(QStringLiteral("version"));
            version->setTextFormat(Qt::PlainText);
            version->setFont(Style::monospacedDigits(font()));
            Style::makeSecondary(version);
            row->addWidget(version);
        }
        layout->addWidget(card);
    }
    return widget;
}

QWidget *EnvironmentDetailView::localImage(const app::RuntimeEnvironmentImage &image)
{
    auto *widget = new QWidget;
    widget->setObjectName(QStringLiteral("environment-image"));
    auto *layout = part(widget, 12);
    layout->addWidget(heading(qtTrId("environment.image.title"), widget));
    // The overall size and capacity come from EnvironmentPresentation, while each disk's card
    // below shows its own figures from the disk record.
    auto *size = byteCount(EnvironmentPresentation::allocatedSize(image), widget);
    size->setObjectName(QStringLiteral("image-size"));
    layout->addWidget(labelledValue(qtTrId("environment.image.size"), size, widget));
    auto *capacity = byteCount(EnvironmentPresentation::virtualCapacity(image), widget);
    capacity->setObjectName(QStringLiteral("image-capacity"));
    layout->addWidget(labelledValue(qtTrId("environment.image.capacity"), capacity, widget));

    auto *pathRow = new QWidget(widget);
    auto *pathLayout = new QHBoxLayout(pathRow);
    pathLayout->setContentsMargins(0, 0, 0, 0);
    pathLayout->setSpacing(12);
    pathLayout->addWidget(new QLabel(qtTrId("environment.image.path"), pathRow));
    // The path takes all width left after its caption, so it is shortened only by what the caption
    // uses.
    pathLayout->addWidget(pathWithReveal(image.packageURL.toLocalFile(), pathRow, false), 1);
    layout->addWidget(pathRow);

    // One card per stored disk image, named "disk-" plus its role as text, with the role's title,
    // its size, capacity and path all styled as secondary.
    for (const app::StoredEnvironmentDiskImage &disk : image.diskImages) {
        auto *card = new CardFrame(widget);
        card->setObjectName(QStringLiteral("disk-") + core::toText(disk.role));
        auto *lines = new QVBoxLayout(card);
        lines->setContentsMargins(12, 12, 12, 12);
        lines->setSpacing(6);
        auto *title
            = new QLabel(EnvironmentPresentation::roleTitle(disk.role, image.environment), card);
        title->setObjectName(QStringLiteral("disk-title"));
        title->setFont(Style::scaledFont(font(), 0, true));
        Style::makeSecondary(title);
        lines->addWidget(title);
        lines->addWidget(labelledValue(qtTrId("environment.image.size"),
                                       byteCount(disk.allocatedSize, card, true),
                                       card,
                                       true));
        lines->addWidget(labelledValue(qtTrId("environment.image.capacity"),
                                       byteCount(disk.virtualCapacity, card, true),
                                       card,
                                       true));
        lines->addWidget(pathWithReveal(disk.fileURL.toLocalFile(), card, true));
        layout->addWidget(card);
    }
    return widget;
}

QWidget *EnvironmentDetailView::capabilities(const app::RuntimeEnvironmentImage &image)
{
    auto *widget = new QWidget;
    widget->setObjectName(QStringLiteral("environment-capabilities"));
    auto *layout = part(widget, 12);
    layout->addWidget(heading(qtTrId("environment.capabilities.title"), widget));
    // The line's text is the same either way; only the symbol and the object name show whether
    // HTTPS is supported.
    auto *https = iconText(image.environment.supportsHTTPS ? QStringLiteral("lock.fill")
                                                           : QStringLiteral("lock.slash"),
                           qtTrId("environment.capabilities.https"),
                           QColor(),
                           widget);
    https->setObjectName(image.environment.supportsHTTPS ? QStringLiteral("https-supported")
                                                         : QStringLiteral("https-unsupported"));
    layout->addWidget(https);
    // The isolation line is shown for every environment; an invalid QColor keeps the default
    // colours for both lines.
    layout->addWidget(iconText(QStringLiteral("shippingbox.fill"),
                               qtTrId("environment.capabilities.isolated"),
                               QColor(),
                               widget));
    return widget;
}

} // namespace tavolen::ui
