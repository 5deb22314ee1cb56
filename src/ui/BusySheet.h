#pragma once

#include <QDialog>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>

class QFrame;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tavolen::ui {

// A sheet that runs one operation at a time. Unless the operation was started closable, the sheet
// cannot be dismissed (Cancel, Escape or the window's close button) while it runs. It closes when
// the operation succeeds and hands a failure to the sheet, no longer busy, to show; a closable
// operation's failure that comes after the sheet has closed goes elsewhere.
class BusySheet : public QDialog
{
    Q_OBJECT

public:
    using QDialog::QDialog;

    [[nodiscard]] bool isBusy() const { return m_busy; }
    void reject() override;

protected:
    using Operation = std::function<QCoro::Task<void>()>;
    // Takes a failure that came after the sheet had closed; must not reach into the sheet. The
    // error is null when the failure was no std::exception.
    using ClosedFailure = std::function<void(const std::exception *error)>;

    // Marks the sheet busy and runs the operation; busyChanged() follows each change.
    void run(Operation operation);
    // The same, but the sheet may be closed meanwhile: the operation goes on, and its failure
    // goes to `afterClosing` once the sheet has closed.
    void runClosable(Operation operation, ClosedFailure afterClosing);
    // Called with the sheet no longer busy, after busyChanged(); shows what went wrong. The error
    // is null when the failure was no std::exception.
    virtual void failed(const std::exception *error) = 0;
    virtual void busyChanged() = 0;
    void closeEvent(QCloseEvent *event) override;
    void done(int result) override;

    // The parts the sheets are built of: the title at the top, the layout of the area that holds
    // the form's sections, the line above the buttons, and Cancel beside the sheet's action,
    // which is the default and prominent. A sheet whose layout keeps its own margins takes the
    // title without any.
    enum class TitleMargins { Inset, None };
    QLabel *makeSheetTitle(const QString &text, TitleMargins margins = TitleMargins::Inset);
    static QVBoxLayout *makeFormAreaLayout(QWidget *area);
    // Lays the sheet out edge to edge: the title, the form area, the divider and the footer.
    void layOutSheet(const QString &title, QWidget *formArea, QLayout *footer);
    static void
    addButtons(QHBoxLayout *footer, QPushButton *cancel, QPushButton *action, const QString &name);

    // Makes an operation of one whose result the sheet does not use.
    template<typename Result>
    static QCoro::Task<void> ignoringResult(QCoro::Task<Result> task)
    {
        co_await std::move(task);
    }

private:
    QFrame *makeDivider();
    static QCoro::Task<void>
    runOperation(QPointer<BusySheet> sheet, Operation operation, ClosedFailure afterClosing);
    // Hands the failure to `to` as the exception it holds.
    static void deliver(const std::exception_ptr &failure,
                        const std::function<void(const std::exception *)> &to);
    void setBusy(bool busy);

    bool m_busy = false;
    // The operation running now lets the sheet close.
    bool m_closable = false;
    // Closed since the operation running now began.
    bool m_closed = false;
};

} // namespace tavolen::ui
