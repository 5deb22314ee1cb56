/*
 * A card that tells why the development runtime cannot be used, with a Try Again button. setStatus
 * decides whether the card is visible and what reason it gives. setChecking turns the button off
 * while a status query runs, and a click on the button is passed on as retryRequested. The card
 * starts hidden.
 */
#include "ui/RuntimeUnavailableBanner.h"

#include "ui/Icons.h"
#include "ui/Style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tavolen::ui {

RuntimeUnavailableBanner::RuntimeUnavailableBanner(QWidget *parent)
    : CardFrame(parent)
    , m_reason(new QLabel(this))
    , m_retry(new QPushButton(qtTrId("project.runtime.tryAgain"), this))
{
    setObjectName(QStringLiteral("runtime-unavailable"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 10, 14, 10);
    layout->setSpacing(12);

    auto *icon = new QLabel(this);
    // A warning triangle in the Busy status colour, drawn at 24 by 24 pixels.
    icon->setPixmap(Icons::symbol(QStringLiteral("exclamationmark.triangle"),
                                  Style::statusColor(Style::Status::Busy, palette()))
                        .pixmap(QSize(24, 24)));
    layout->addWidget(icon, 0, Qt::AlignTop);

    auto *text = new QVBoxLayout;
    text->setSpacing(2);
    auto *title = new QLabel(qtTrId("project.runtime.unavailable.title"), this);
    title->setObjectName(QStringLiteral("runtime-unavailable-title"));
    title->setFont(Style::scaledFont(font(), 0, true));
    title->setWordWrap(true);
    text->addWidget(title);
    m_reason->setObjectName(QStringLiteral("runtime-unavailable-reason"));
    m_reason->setTextFormat(Qt::PlainText);
    m_reason->setWordWrap(true);
    // The reason can be selected, so its message can be copied.
    m_reason->setTextInteractionFlags(Qt::TextSelectableByMouse);
    Style::makeSecondary(m_reason);
    text->addWidget(m_reason);
    layout->addLayout(text, 1);

    m_retry->setObjectName(QStringLiteral("runtime-try-again"));
    m_retry->setAccessibleName(qtTrId("project.runtime.tryAgain"));
    layout->addWidget(m_retry, 0, Qt::AlignVCenter);
    connect(m_retry, &QPushButton::clicked, this, &RuntimeUnavailableBanner::retryRequested);

    // The title is the card's accessible name; setStatus adds the reason as its accessible
    // description.
    setAccessibleName(title->text());
    hide();
}

void RuntimeUnavailableBanner::setStatus(
    const std::optional<core::DevelopmentRuntimeStatus> &status)
{
    // No status, or a Ready one, hides the card; every other case shows it.
    if (!status || status->kind() == core::DevelopmentRuntimeStatus::Case::Ready) {
        hide();
        return;
    }
    // NotInstalled gives a fixed translated text. Every other case that is not ready gives the
    // status's own message, or an empty reason when it has none.
    const QString reason = status->kind() == core::DevelopmentRuntimeStatus::Case::NotInstalled
                               ? qtTrId("runtime.tavolen.error.notInstalled")
                               : status->message().value_or(QString());
    m_reason->setText(reason);
    // An empty reason hides its label, so only the title shows.
    m_reason->setVisible(!reason.isEmpty());
    setAccessibleDescription(reason);
    show();
}

void RuntimeUnavailableBanner::setChecking(bool checking)
{
    m_retry->setEnabled(!checking);
}

} // namespace tavolen::ui
