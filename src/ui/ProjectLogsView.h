#pragma once

#include "app/ProjectLogsViewModel.h"
#include "core/Environment.h"

#include <QDialog>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

QT_BEGIN_NAMESPACE
class QButtonGroup;
class QHBoxLayout;
class QLabel;
class QPlainTextEdit;
class QStackedWidget;
class QToolButton;
QT_END_NAMESPACE

namespace tavolen::ui {

// The sheet with the last lines of one of a project's container logs: a choice of the services
// the environment has, the log text (or a spinner, the read's error, or an empty state), and
// refresh, copy and done. While it is open the log is read again every interval; a new choice
// starts the loop anew, and closing the sheet ends it. A read in flight finishes into the view
// model, which the loop keeps alive.
class ProjectLogsView : public QDialog
{
    Q_OBJECT

public:
    ProjectLogsView(const std::optional<core::Environment> &environment,
                    std::shared_ptr<app::ProjectLogsViewModel> viewModel,
                    std::chrono::milliseconds interval,
                    QWidget *parent);
    ~ProjectLogsView() override;

    [[nodiscard]] app::ProjectLogsViewModel &viewModel() const { return *m_viewModel; }
    [[nodiscard]] const QList<core::ProjectLogService> &services() const { return m_services; }

protected:
    void showEvent(QShowEvent *event) override;
    void done(int result) override;

private:
    static QCoro::Task<void> refreshContinuously(std::shared_ptr<app::ProjectLogsViewModel> model,
                                                 std::chrono::milliseconds interval,
                                                 std::stop_token stop);
    static QCoro::Task<void> refreshOnce(std::shared_ptr<app::ProjectLogsViewModel> model);

    QHBoxLayout *makeHeader();
    QHBoxLayout *makeServicePicker();
    QStackedWidget *makeArea();
    void setUpErrorPage();
    void setUpLogText();
    void connectControls();
    void connectViewModel();

    void restartLoop();
    void stopLoop();
    void updateArea();
    void updateText();
    void updateButtons();

    std::shared_ptr<app::ProjectLogsViewModel> m_viewModel;
    std::chrono::milliseconds m_interval;
    QList<core::ProjectLogService> m_services;
    std::optional<std::stop_source> m_loop;
    bool m_wasShown = false;

    QButtonGroup *m_picker;
    QToolButton *m_refresh;
    QToolButton *m_copy;
    QStackedWidget *m_area;
    QWidget *m_loading;
    QWidget *m_error;
    QLabel *m_errorText;
    QWidget *m_empty;
    QPlainTextEdit *m_text;
};

} // namespace tavolen::ui
