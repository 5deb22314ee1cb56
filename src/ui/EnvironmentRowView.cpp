/*
 * Builds one row of the environments list. It holds a bold, wrapping title beside a smaller state
 * label, with an elided secondary line of services below. The constructor lays out the labels and
 * finishes by calling setCreating, which writes the state text and then composes the accessible
 * name from the title and that text. setCreating can be called again later to switch the state in
 * place without rebuilding the row.
 */
#include "ui/EnvironmentRowView.h"

#include "ui/ElidedLabel.h"
#include "ui/EnvironmentPresentation.h"
#include "ui/Style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace tavolen::ui {

EnvironmentRowView::EnvironmentRowView(const app::RuntimeEnvironmentImage &image,
                                       bool isCreating,
                                       QWidget *parent)
    : QWidget(parent)
    , m_title(new QLabel(EnvironmentPresentation::title(image.environment), this))
    , m_state(new QLabel(this))
    , m_summary(new ElidedLabel(EnvironmentPresentation::serviceSummary(image.environment), this))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 5, 8, 5);
    layout->setSpacing(7);

    auto *firstLine = new QHBoxLayout;
    firstLine->setSpacing(8);
    m_title->setObjectName(QStringLiteral("environment-row-title"));
    // Versions come from a registry.
    m_title->setTextFormat(Qt::PlainText);
    m_title->setFont(Style::scaledFont(font(), 0, true));
    m_title->setWordWrap(true);
    // The row takes the list's width, whatever the title's words ask for.
    m_title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // With a zero minimum width, the title never forces the row wider than the list; it wraps
    // instead.
    m_title->setMinimumWidth(0);
    firstLine->addWidget(m_title, 1, Qt::AlignTop);
    m_state->setObjectName(QStringLiteral("environment-row-state"));
    m_state->setFont(Style::scaledFont(font(), -1));
    firstLine->addWidget(m_state, 0, Qt::AlignTop);
    layout->addLayout(firstLine);

    m_summary->setObjectName(QStringLiteral("environment-row-summary"));
    Style::makeSecondary(m_summary);
    layout->addWidget(m_summary);

    // A custom environment is titled with its services: they are read once.
    if (m_summary->fullText() != m_title->text()) {
        setAccessibleDescription(m_summary->fullText());
    }
    // This is called last, so the accessible name is built from the title text that is already set
    // above.
    setCreating(isCreating);
}

void EnvironmentRowView::setCreating(bool isCreating)
{
    m_state->setText(EnvironmentPresentation::stateText(isCreating));
    // The colour is Busy while the environment is being created and Positive once it is ready,
    // resolved against the row's own palette.
    Style::setTextColor(
        m_state,
        Style::statusColor(isCreating ? Style::Status::Busy : Style::Status::Positive, palette()));
    // The name is rebuilt on each call, so it always matches the current state text, e.g. "Web, "
    // followed by the creating text.
    setAccessibleName(m_title->text() + QStringLiteral(", ") + m_state->text());
}

} // namespace tavolen::ui
