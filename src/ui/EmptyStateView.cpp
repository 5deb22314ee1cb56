/*
 * Shows a vertically centred placeholder made of a 64 px symbol tinted in the secondary colour, an
 * enlarged bold title and an optional secondary description.
 */
#include "ui/EmptyStateView.h"

#include "ui/Icons.h"
#include "ui/Style.h"

#include <QLabel>
#include <QVBoxLayout>

namespace tavolen::ui {

EmptyStateView::EmptyStateView(const QString &symbol,
                               const QString &title,
                               const QString &description,
                               QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(10);
    // Equal stretches above and below keep the content centred vertically.
    layout->addStretch(1);

    auto *icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("empty-state-icon"));
    icon->setPixmap(Icons::symbol(symbol, Style::secondaryColor(palette())).pixmap(QSize(64, 64)));
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);

    auto *titleLabel = new QLabel(title, this);
    titleLabel->setObjectName(QStringLiteral("empty-state-title"));
    titleLabel->setFont(Style::scaledFont(font(), 4, true));
    titleLabel->setAlignment(Qt::AlignCenter);
    titleLabel->setWordWrap(true);
    layout->addWidget(titleLabel);

    auto *descriptionLabel = new QLabel(description, this);
    descriptionLabel->setObjectName(QStringLiteral("empty-state-description"));
    descriptionLabel->setAlignment(Qt::AlignCenter);
    descriptionLabel->setWordWrap(true);
    Style::makeSecondary(descriptionLabel);
    // An empty description is hidden so it takes no space between the title and the lower stretch.
    descriptionLabel->setVisible(!description.isEmpty());
    layout->addWidget(descriptionLabel);

    layout->addStretch(1);
}

} // namespace tavolen::ui
