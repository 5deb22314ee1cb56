#pragma once

#include "app/EnvironmentsViewModel.h"
#include "ui/CreateEnvironmentView.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

QT_BEGIN_NAMESPACE
class QListWidget;
class QMessageBox;
class QPushButton;
class QVBoxLayout;
QT_END_NAMESPACE

namespace tavolen::ui {

// The environments page: the ready environments in a list, the selected one's detail, and the
// button that opens the create-environment sheet. It reloads each time it comes on screen and
// whenever the application becomes active, keeping the selection when it still exists.
class EnvironmentsView : public QWidget
{
    Q_OBJECT

public:
    EnvironmentsView(std::shared_ptr<app::EnvironmentsViewModel> viewModel,
                     CreateEnvironmentView::CatalogLoader loadCatalog,
                     QWidget *parent = nullptr);
    ~EnvironmentsView() override;

    [[nodiscard]] const std::optional<QString> &selection() const { return m_selection; }
    void setSelection(std::optional<QString> selection);
    [[nodiscard]] app::EnvironmentsViewModel &viewModel() const { return *m_viewModel; }

    // Reloads the list and keeps the selection, or selects the first environment.
    QCoro::Task<void> reloadPreservingSelection();
    // Opens the create-environment sheet.
    void showCreateEnvironment();

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    static QCoro::Task<void> reload(QPointer<EnvironmentsView> view,
                                    std::shared_ptr<app::EnvironmentsViewModel> viewModel);
    static QCoro::Task<QString>
    createAndSelect(QPointer<EnvironmentsView> view,
                    std::shared_ptr<app::EnvironmentsViewModel> viewModel,
                    core::EnvironmentBuildDraft draft);

    void applySelectionRule();
    void rebuildList();
    void updateRowHeights();
    void rebuildDetail();
    void updateHeader();
    void showErrorIfNeeded();

    std::shared_ptr<app::EnvironmentsViewModel> m_viewModel;
    CreateEnvironmentView::CatalogLoader m_loadCatalog;
    std::optional<QString> m_selection;
    bool m_wasShown = false;
    QPointer<QMessageBox> m_alert;
    QPointer<CreateEnvironmentView> m_sheet;

    QPushButton *m_newEnvironment;
    QListWidget *m_list;
    QWidget *m_detailHost;
    QVBoxLayout *m_detailLayout;
    QWidget *m_detail = nullptr;
};

} // namespace tavolen::ui
