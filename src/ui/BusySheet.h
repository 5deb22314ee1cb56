#pragma once

#include <QDialog>

namespace tavolen::ui {

// A sheet that cannot be dismissed (Cancel, Escape or the window's close button) while the
// operation it started runs.
class BusySheet : public QDialog
{
    Q_OBJECT

public:
    using QDialog::QDialog;

    [[nodiscard]] bool isBusy() const { return m_busy; }
    void reject() override;

protected:
    void setBusy(bool busy) { m_busy = busy; }
    void closeEvent(QCloseEvent *event) override;

private:
    bool m_busy = false;
};

} // namespace tavolen::ui
