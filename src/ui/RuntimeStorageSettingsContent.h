#pragma once

#include "app/RuntimeStorageViewModel.h"

#include <QPointer>
#include <QWidget>

#include <memory>

QT_BEGIN_NAMESPACE
class QLabel;
class QMessageBox;
class QPushButton;
class QStackedWidget;
QT_END_NAMESPACE

namespace tavolen::ui {

// The settings screen's runtime storage sections: the total and the runtime folder, the five
// categories, and the two clean-ups with their descriptions and the last error. Measures again
// each time it is shown.
class RuntimeStorageSettingsContent : public QWidget
{
    Q_OBJECT

public:
    explicit RuntimeStorageSettingsContent(std::shared_ptr<app::RuntimeStorageViewModel> viewModel,
                                           QWidget *parent = nullptr);

    [[nodiscard]] app::RuntimeStorageViewModel &viewModel() const { return *m_viewModel; }
    // Asks before removing the reusable cache.
    void confirmCacheRemoval();

protected:
    void showEvent(QShowEvent *event) override;

private:
    static QCoro::Task<void> run(std::shared_ptr<app::RuntimeStorageViewModel> viewModel,
                                 QCoro::Task<void> (app::RuntimeStorageViewModel::*operation)());

    void update();

    std::shared_ptr<app::RuntimeStorageViewModel> m_viewModel;
    QStackedWidget *m_total;
    QLabel *m_totalText;
    QList<QLabel *> m_categories;
    QPushButton *m_removeLeftovers;
    QPushButton *m_removeCache;
    QLabel *m_cacheInUse;
    QLabel *m_error;
    QPointer<QMessageBox> m_confirmation;
};

} // namespace tavolen::ui
