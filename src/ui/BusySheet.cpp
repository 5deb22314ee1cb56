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

} // namespace tavolen::ui
