/*
 * Implements the base sheet. Its busy and closable flags decide whether Cancel, Escape or the
 * close button may dismiss it. Each operation runs as a coroutine that nothing awaits; when the
 * operation returns, the coroutine either accepts the sheet, hands the failure back to the sheet,
 * or, once the sheet has closed, passes the failure to the after-closing handler. runClosable
 * resets the per-operation flags before marking the sheet busy, and done() records the closing so
 * the coroutine can tell. The same class also builds the title, form area, divider and footer
 * buttons that sheets are laid out from.
 */
#include "ui/BusySheet.h"

#include "ui/SidebarStyle.h"
#include "ui/Style.h"

#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tavolen::ui {

void BusySheet::reject()
{
    // Dismissal goes through when idle, or while a closable operation runs; otherwise Cancel and
    // Escape do nothing.
    if (!m_busy || m_closable) {
        QDialog::reject();
    }
}

void BusySheet::closeEvent(QCloseEvent *event)
{
    // Ignoring the event keeps the window open when its close button is pressed during a
    // non-closable operation.
    if (m_busy && !m_closable) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void BusySheet::done(int result)
{
    // Set before closing so that a running operation still sees the sheet as closed if the sheet
    // is hidden but not deleted.
    m_closed = true;
    QDialog::done(result);
}

QLabel *BusySheet::makeSheetTitle(const QString &text, TitleMargins margins)
{
    auto *title = new QLabel(text, this);
    title->setFont(Style::scaledFont(font(), 5, true));
    if (margins == TitleMargins::Inset) {
        title->setContentsMargins(20, 16, 20, 4);
    }
    return title;
}

QVBoxLayout *BusySheet::makeFormAreaLayout(QWidget *area)
{
    auto *layout = new QVBoxLayout(area);
    layout->setContentsMargins(20, 12, 20, 16);
    layout->setSpacing(12);
    return layout;
}

void BusySheet::layOutSheet(const QString &title, QWidget *formArea, QLayout *footer)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(makeSheetTitle(title));
    layout->addWidget(formArea);
    layout->addWidget(makeDivider());
    layout->addLayout(footer);
}

QFrame *BusySheet::makeDivider()
{
    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    return divider;
}

void BusySheet::addButtons(QHBoxLayout *footer,
                           QPushButton *cancel,
                           QPushButton *action,
                           const QString &name)
{
    cancel->setObjectName(QStringLiteral("cancel"));
    action->setObjectName(name);
    cancel->setAutoDefault(false);
    action->setDefault(true);
    SidebarStyle::makeProminent(action);
    footer->addWidget(cancel);
    footer->addWidget(action);
}

void BusySheet::setBusy(bool busy)
{
    // Only a real change reaches busyChanged(), so setting the same value twice does not update
    // the footer twice.
    if (busy != m_busy) {
        m_busy = busy;
        busyChanged();
    }
}

void BusySheet::run(Operation operation)
{
    runClosable(std::move(operation), nullptr);
}

void BusySheet::runClosable(Operation operation, ClosedFailure afterClosing)
{
    // A null handler means the operation is not closable; run() relies on this.
    m_closable = afterClosing != nullptr;
    // Both flags belong to the operation now starting, so a close before this run must not count
    // against it.
    m_closed = false;
    setBusy(true);
    runOperation(QPointer(this), std::move(operation), std::move(afterClosing));
}

QCoro::Task<void>
BusySheet::runOperation(QPointer<BusySheet> sheet, Operation operation, ClosedFailure afterClosing)
{
    // Nobody awaits this task, so every failure is caught here.
    std::exception_ptr failure;
    try {
        co_await operation();
    } catch (...) {
        failure = std::current_exception();
    }
    // The QPointer is null once the sheet is deleted; m_closed covers a sheet that still exists
    // but was closed.
    const bool open = sheet && !sheet->m_closed;
    if (!open) {
        // Without a handler, a failure after closing is dropped; a success after closing needs
        // nothing further.
        if (failure && afterClosing) {
            deliver(failure, afterClosing);
        }
        co_return;
    }
    if (!failure) {
        // Closed while still busy: nothing can be edited on the way out.
        sheet->done(QDialog::Accepted);
        co_return;
    }
    // Clearing busy first lets failed() run with the controls already enabled, as the header
    // promises.
    sheet->setBusy(false);
    deliver(failure, [&sheet](const std::exception *error) { sheet->failed(error); });
}

void BusySheet::deliver(const std::exception_ptr &failure,
                        const std::function<void(const std::exception *)> &to)
{
    try {
        // Rethrowing recovers the object's type: a std::exception reaches `to` as itself, and
        // anything else arrives as null.
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        to(&error);
    } catch (...) {
        to(nullptr);
    }
}

} // namespace tavolen::ui
