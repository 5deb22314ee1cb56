/*
 * Shows a project's logs in a dialog and keeps them fresh. The view model owns the text, the
 * loading flag, the error and the chosen service; the dialog forwards picker, refresh and copy
 * clicks to it and redraws through updateText, updateArea and updateButtons on its signals. From
 * the first show on, a coroutine refreshes the model, waits the interval and repeats; its stop
 * source is replaced whenever the service changes and asked to stop when the dialog finishes or is
 * destroyed. A refresh click starts a separate single refresh.
 */
#include "ui/ProjectLogsView.h"

#include "app/ProjectsPageRules.h"
#include "runtime/Cancellation.h"
#include "ui/EmptyStateView.h"
#include "ui/Icons.h"
#include "ui/ProjectPresentation.h"
#include "ui/Spinner.h"
#include "ui/Style.h"

#include <QButtonGroup>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace tavolen::ui {

namespace {

// Paths have no blanks to wrap at: a zero-width space after each "/" lets them wrap there.
QString breakableAtSeparators(QString text)
{
    return text.replace(u'/', QStringLiteral("/\u200B"));
}

// Icon at 16 px beside the text, with the same text as tooltip, for the refresh and copy buttons.
void setUpToolButton(QToolButton *button,
                     const QString &name,
                     const QString &symbol,
                     const QString &text)
{
    button->setObjectName(name);
    button->setText(text);
    button->setToolTip(text);
    button->setIcon(Icons::symbol(symbol));
    button->setIconSize(QSize(16, 16));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setAutoRaise(true);
}

// Segments framed in a faint line, rounded at both ends, the chosen one filled.
QString segmentStyleSheet(const QPalette &palette)
{
    QColor frame = palette.color(QPalette::WindowText);
    // A quarter-opaque window-text colour, written with two decimals: black becomes rgba(0, 0, 0,
    // 0.25).
    frame.setAlphaF(0.25);
    const QString frameColour = QStringLiteral("rgba(%1, %2, %3, %4)")
                                    .arg(frame.red())
                                    .arg(frame.green())
                                    .arg(frame.blue())
                                    .arg(frame.alphaF(), 0, 'f', 2);
    // Each segment drops its left border and only the first draws one, so neighbours share a
    // single line instead of two. The first and last properties, set per button, pick the rounded
    // corners, and the checked fill comes from Style::readableFill of the highlight and
    // highlighted-text colours.
    return QStringLiteral("QToolButton { border: 1px solid %1; border-left: none; padding: "
                          "3px 10px; "
                          "background: palette(button); color: palette(button-text); }"
                          "QToolButton[first=\"true\"] { border-left: 1px solid %1; "
                          "border-top-left-radius: 6px; border-bottom-left-radius: 6px; }"
                          "QToolButton[last=\"true\"] { border-top-right-radius: 6px; "
                          "border-bottom-right-radius: 6px; }"
                          "QToolButton:checked { background: %2; "
                          "color: palette(highlighted-text); }")
        .arg(frameColour,
             Style::readableFill(palette.color(QPalette::Highlight),
                                 palette.color(QPalette::HighlightedText))
                 .name());
}

} // namespace

// m_services lists the log services offered for the environment; its order sets both the button
// ids and the order of the segments.
ProjectLogsView::ProjectLogsView(const std::optional<core::Environment> &environment,
                                 std::shared_ptr<app::ProjectLogsViewModel> viewModel,
                                 std::chrono::milliseconds interval,
                                 QWidget *parent)
    : QDialog(parent)
    , m_viewModel(std::move(viewModel))
    , m_interval(interval)
    , m_services(app::ProjectsPageRules::logServices(environment))
    , m_picker(new QButtonGroup(this))
    , m_refresh(new QToolButton(this))
    , m_copy(new QToolButton(this))
    , m_area(new QStackedWidget(this))
    , m_loading(new QWidget(m_area))
    , m_error(new QWidget(m_area))
    , m_errorText(new QLabel(m_error))
    , m_empty(new EmptyStateView(QStringLiteral("doc.text.magnifyingglass"),
                                 qtTrId("project.logs.empty.title"),
                                 QString(),
                                 m_area))
    , m_text(new QPlainTextEdit(m_area))
{
    setObjectName(QStringLiteral("project-logs"));
    setWindowTitle(m_viewModel->project().name);
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_DeleteOnClose);
    setMinimumSize(720, 480);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 16);
    layout->setSpacing(12);
    layout->addLayout(makeHeader());
    layout->addLayout(makeServicePicker());
    layout->addWidget(makeArea(), 1);
    connectControls();
    connectViewModel();

    // The initial state is drawn from the model now; the refresh loop waits for the first show.
    updateText();
    updateArea();
    updateButtons();
}

// The project's name, then refresh, copy and done.
QHBoxLayout *ProjectLogsView::makeHeader()
{
    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    auto *title = new QLabel(m_viewModel->project().name, this);
    title->setObjectName(QStringLiteral("title"));
    title->setTextFormat(Qt::PlainText);
    title->setFont(Style::scaledFont(font(), 3, true));
    header->addWidget(title);
    header->addStretch(1);
    setUpToolButton(m_refresh,
                    QStringLiteral("refresh"),
                    QStringLiteral("arrow.clockwise"),
                    qtTrId("project.logs.refresh"));
    setUpToolButton(
        m_copy, QStringLiteral("copy"), QStringLiteral("doc.on.doc"), qtTrId("project.logs.copy"));
    header->addWidget(m_refresh);
    header->addWidget(m_copy);
    auto *buttons = new QDialogButtonBox(this);
    QPushButton *doneButton
        = buttons->addButton(qtTrId("common.done"), QDialogButtonBox::AcceptRole);
    doneButton->setObjectName(QStringLiteral("done"));
    doneButton->setDefault(true);
    header->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    return header;
}

// The choice of service, as a row of segments at most 320 wide.
QHBoxLayout *ProjectLogsView::makeServicePicker()
{
    auto *choice = new QHBoxLayout;
    choice->setSpacing(8);
    auto *choiceLabel = new QLabel(qtTrId("project.logs.service"), this);
    choice->addWidget(choiceLabel);
    auto *segments = new QWidget(this);
    segments->setObjectName(QStringLiteral("service-picker"));
    segments->setMaximumWidth(320);
    auto *segmentLayout = new QHBoxLayout(segments);
    segmentLayout->setContentsMargins(0, 0, 0, 0);
    segmentLayout->setSpacing(0);
    m_picker->setExclusive(true);
    segments->setStyleSheet(segmentStyleSheet(palette()));
    // Button ids are indices into m_services, so a clicked id maps straight back to its service.
    for (qsizetype index = 0; index < m_services.size(); ++index) {
        auto *segment = new QToolButton(segments);
        const core::ProjectLogService service = m_services.at(index);
        segment->setObjectName(QStringLiteral("service-") + core::toText(service));
        segment->setText(ProjectPresentation::logServiceText(service));
        segment->setCheckable(true);
        // If the model's service is not in the list, no segment starts checked.
        segment->setChecked(service == m_viewModel->selectedService());
        segment->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        segment->setProperty("first", index == 0);
        // With a single service it is both first and last, so it gets all four rounded corners and
        // both side borders.
        segment->setProperty("last", index == m_services.size() - 1);
        m_picker->addButton(segment, int(index));
        segmentLayout->addWidget(segment);
    }
    choiceLabel->setBuddy(segments);
    // At most 320 wide, unless the labels need more: a segment is never cut.
    segments->setMaximumWidth(std::max(320, segmentLayout->sizeHint().width()));
    choice->addWidget(segments);
    choice->addStretch(1);
    return choice;
}

// One page each for loading, the read's error, no lines and the log text.
QStackedWidget *ProjectLogsView::makeArea()
{
    setUpErrorPage();
    auto *loadingLayout = new QVBoxLayout(m_loading);
    loadingLayout->addWidget(new Spinner(24, m_loading), 0, Qt::AlignCenter);
    m_loading->setObjectName(QStringLiteral("loading"));
    m_empty->setObjectName(QStringLiteral("empty"));
    setUpLogText();
    // The order of the pages does not matter: updateArea switches by widget, not by index.
    m_area->addWidget(m_loading);
    m_area->addWidget(m_error);
    m_area->addWidget(m_empty);
    m_area->addWidget(m_text);
    return m_area;
}

// Why the read failed: a symbol, the title and the reason, which wraps in full.
void ProjectLogsView::setUpErrorPage()
{
    m_error->setObjectName(QStringLiteral("error"));
    auto *errorLayout = new QVBoxLayout(m_error);
    errorLayout->setContentsMargins(60, 24, 60, 24);
    errorLayout->setSpacing(10);
    errorLayout->addStretch(1);
    auto *errorIcon = new QLabel(m_error);
    errorIcon->setPixmap(
        Icons::symbol(QStringLiteral("exclamationmark.triangle"), Style::secondaryColor(palette()))
            .pixmap(QSize(64, 64)));
    errorIcon->setAlignment(Qt::AlignCenter);
    errorLayout->addWidget(errorIcon);
    auto *errorTitle = new QLabel(qtTrId("project.logs.error.title"), m_error);
    errorTitle->setFont(Style::scaledFont(font(), 4, true));
    errorTitle->setAlignment(Qt::AlignCenter);
    errorTitle->setWordWrap(true);
    errorLayout->addWidget(errorTitle);
    m_errorText->setObjectName(QStringLiteral("error-text"));
    m_errorText->setAlignment(Qt::AlignCenter);
    m_errorText->setWordWrap(true);
    m_errorText->setTextFormat(Qt::PlainText);
    Style::makeSecondary(m_errorText);
    errorLayout->addWidget(m_errorText);
    errorLayout->addStretch(1);
}

// Light monospaced text on a dark rounded ground, selectable and never wrapped.
void ProjectLogsView::setUpLogText()
{
    m_text->setObjectName(QStringLiteral("log-text"));
    m_text->setReadOnly(true);
    m_text->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // One point smaller than the dialog font and never below 7: 13 pt gives 12 pt, 7.5 pt gives 7
    // pt.
    mono.setPointSizeF(std::max(7.0, font().pointSizeF() - 1));
    m_text->setFont(mono);
    m_text->document()->setDocumentMargin(12);
    m_text->setFrameShape(QFrame::NoFrame);
    m_text->setStyleSheet(QStringLiteral("QPlainTextEdit { background: rgba(0, 0, 0, 224); color: "
                                         "white; border: none; "
                                         "border-radius: 8px; selection-background-color: "
                                         "rgba(255, 255, 255, 70); "
                                         "selection-color: white; }"));
}

void ProjectLogsView::connectControls()
{
    connect(m_picker, &QButtonGroup::idClicked, this, [this](int index) {
        // An id outside the list falls back to the App service.
        m_viewModel->setSelectedService(m_services.value(index, core::ProjectLogService::App));
    });
    // refreshOnce is not awaited; it holds its own shared_ptr, so the model stays alive until that
    // refresh ends.
    connect(m_refresh, &QToolButton::clicked, this, [this] { refreshOnce(m_viewModel); });
    connect(m_copy, &QToolButton::clicked, this, [this] {
        QGuiApplication::clipboard()->setText(m_viewModel->contents());
    });
}

void ProjectLogsView::connectViewModel()
{
    app::ProjectLogsViewModel *model = m_viewModel.get();
    // New contents can change the page between empty and text and whether copy is enabled, so all
    // three redraws run.
    connect(model, &app::ProjectLogsViewModel::contentsChanged, this, [this] {
        updateText();
        updateArea();
        updateButtons();
    });
    connect(
        model, &app::ProjectLogsViewModel::errorMessageChanged, this, &ProjectLogsView::updateArea);
    connect(model, &app::ProjectLogsViewModel::isLoadingChanged, this, [this] {
        updateArea();
        updateButtons();
    });
    connect(model, &app::ProjectLogsViewModel::selectedServiceChanged, this, [this] {
        // The segment follows the model even when the change came from elsewhere; an index of -1
        // finds no button, since ids start at 0.
        const auto index = m_services.indexOf(m_viewModel->selectedService());
        if (QAbstractButton *segment = m_picker->button(int(index))) {
            segment->setChecked(true);
        }
        // Before the first show no loop runs, so there is nothing to restart; showEvent will start
        // one for the service chosen by then.
        if (m_wasShown) {
            restartLoop();
        }
    });
}

ProjectLogsView::~ProjectLogsView()
{
    // Stops the loop so the coroutine ends at its next check instead of running on after the
    // dialog.
    stopLoop();
}

void ProjectLogsView::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Only the first show starts the loop; later shows, such as after minimising, leave it
    // running.
    if (!m_wasShown) {
        m_wasShown = true;
        restartLoop();
    }
}

void ProjectLogsView::done(int result)
{
    // done covers accept, reject and Escape, so the loop stops before the dialog closes and
    // deletes itself.
    stopLoop();
    QDialog::done(result);
}

void ProjectLogsView::restartLoop()
{
    stopLoop();
    // Each run gets a new stop_source; the old one is asked to stop first, so at most one loop
    // keeps going past its current step.
    m_loop.emplace();
    // The task is not awaited; it runs on its own with a shared_ptr to the model and its own copy
    // of the token.
    refreshContinuously(m_viewModel, m_interval, m_loop->get_token());
}

void ProjectLogsView::stopLoop()
{
    if (m_loop) {
        m_loop->request_stop();
        m_loop.reset();
    }
}

QCoro::Task<void>
ProjectLogsView::refreshContinuously(std::shared_ptr<app::ProjectLogsViewModel> model,
                                     std::chrono::milliseconds interval,
                                     std::stop_token stop)
{
    try {
        while (!stop.stop_requested()) {
            // The model is refreshed first, so a new loop shows fresh text at once; the token is
            // only checked between rounds, so a refresh under way finishes.
            co_await model->refresh();
            // The pause is measured from the end of the refresh, so rounds are the interval plus
            // the refresh's own time apart, such as 2 s plus 300 ms.
            co_await runtime::sleepUntil(std::chrono::steady_clock::now() + interval, stop);
        }
    } catch (...) {
        // Stopped during the pause: the sheet closed or the choice changed.
    }
}

QCoro::Task<void> ProjectLogsView::refreshOnce(std::shared_ptr<app::ProjectLogsViewModel> model)
{
    co_await model->refresh();
}

void ProjectLogsView::updateArea()
{
    const app::ProjectLogsViewModel &model = *m_viewModel;
    // The spinner shows only while nothing has loaded yet; a refresh with text already there keeps
    // the text on screen.
    if (model.isLoading() && model.contents().isEmpty()) {
        m_area->setCurrentWidget(m_loading);
        return;
    }
    // An error outranks the text, even when older contents are still held.
    if (const std::optional<QString> &message = model.errorMessage()) {
        m_errorText->setText(breakableAtSeparators(*message));
        m_area->setCurrentWidget(m_error);
        return;
    }
    m_area->setCurrentWidget(model.contents().isEmpty() ? m_empty : m_text);
}

void ProjectLogsView::updateText()
{
    const QString &contents = m_viewModel->contents();
    // Unchanged text is not reset, so the selection and scroll position survive a refresh that
    // brought nothing new.
    if (m_text->toPlainText() == contents) {
        return;
    }
    // New text keeps the reader's place; a reader at the end follows the log's tail.
    QScrollBar *vertical = m_text->verticalScrollBar();
    QScrollBar *horizontal = m_text->horizontalScrollBar();
    // At the end means the bar is at its maximum; a text shorter than the view, with maximum 0 and
    // value 0, counts as at the end.
    const bool atEnd = vertical->value() >= vertical->maximum();
    const int top = vertical->value();
    const int left = horizontal->value();
    m_text->setPlainText(contents);
    // The maximum is read again after setPlainText, so a reader who was at the end lands at the
    // new text's end.
    vertical->setValue(atEnd ? vertical->maximum() : top);
    horizontal->setValue(left);
}

void ProjectLogsView::updateButtons()
{
    // Refresh is disabled while a load runs, and copy while there is nothing to copy.
    m_refresh->setEnabled(!m_viewModel->isLoading());
    m_copy->setEnabled(!m_viewModel->contents().isEmpty());
}

} // namespace tavolen::ui
