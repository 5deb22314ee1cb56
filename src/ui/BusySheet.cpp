#include "ui/BusySheet.h"

#include <QCloseEvent>

namespace tavolen::ui {

void BusySheet::reject()
{
    if (!m_busy) {
        QDialog::reject();
    }
}

void BusySheet::closeEvent(QCloseEvent *event)
{
    if (m_busy) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void BusySheet::run(Operation operation)
{
    m_busy = true;
    busyChanged();
    runOperation(QPointer(this), std::move(operation));
}

QCoro::Task<void> BusySheet::runOperation(QPointer<BusySheet> sheet, Operation operation)
{
    // Nobody awaits this task, so every failure is caught here.
    std::exception_ptr failure;
    try {
        co_await operation();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!sheet) {
        co_return;
    }
    if (!failure) {
        // Closed while still busy: nothing can be edited on the way out.
        sheet->done(QDialog::Accepted);
        co_return;
    }
    sheet->m_busy = false;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        sheet->failed(&error);
    } catch (...) {
        sheet->failed(nullptr);
    }
}

} // namespace tavolen::ui
