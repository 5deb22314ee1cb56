#pragma once

#include "core/EnvironmentVersionCatalogSnapshot.h"
#include "ui/BusySheet.h"
#include "ui/CreateEnvironmentState.h"

#include <QDialog>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

QT_BEGIN_NAMESPACE
class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
QT_END_NAMESPACE

namespace tavolen::ui {

class Spinner;

// The sheet in which the user composes a custom environment from compatible components. It hands
// the composition to its presenter's callback, shows progress while the callback works, closes
// when it succeeds and shows its error when it fails.
class CreateEnvironmentView : public BusySheet
{
    Q_OBJECT

public:
    // Creates the environment and returns its identifier; may throw.
    using CreateCallback = std::function<QCoro::Task<QString>(core::EnvironmentBuildDraft)>;
    // The version lists to offer; never fails.
    using CatalogLoader = std::function<QCoro::Task<core::EnvironmentVersionCatalogSnapshot>()>;

    CreateEnvironmentView(CreateCallback onCreate, CatalogLoader loadCatalog, QWidget *parent);

    [[nodiscard]] const CreateEnvironmentState &state() const { return m_state; }
    [[nodiscard]] bool isCreating() const { return isBusy(); }
    [[nodiscard]] const std::optional<QString> &errorMessage() const { return m_errorMessage; }

    // Refused while a creation runs.

protected:
    void showEvent(QShowEvent *event) override;

private:
    static QCoro::Task<void> loadVersionCatalog(QPointer<CreateEnvironmentView> view,
                                                CatalogLoader loader);

    void busyChanged() override;
    void failed(const std::exception *error) override;

    QWidget *makeForm();
    QWidget *makeConfiguration(QWidget *form);
    QWidget *makeNotice(QWidget *form);
    QHBoxLayout *makeFooter();
    void connectControls();

    void create();
    void updatePickers();
    void updateFooter();

    CreateCallback m_onCreate;
    CatalogLoader m_loadCatalog;
    CreateEnvironmentState m_state;
    bool m_catalogRequested = false;
    std::optional<QString> m_errorMessage;
    QList<DatabaseChoice> m_offeredDatabases;

    QComboBox *m_webServer;
    QComboBox *m_php;
    QComboBox *m_database;
    QCheckBox *m_node;
    Spinner *m_spinner;
    QLabel *m_progress;
    QPushButton *m_cancel;
    QPushButton *m_create;
};

} // namespace tavolen::ui
