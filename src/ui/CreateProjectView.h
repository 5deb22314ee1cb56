#pragma once

#include "app/ProjectCreationInput.h"
#include "app/ProjectCreationRules.h"
#include "core/Environment.h"
#include "ui/BusySheet.h"
#include "ui/CreateEnvironmentView.h"

#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <functional>

QT_BEGIN_NAMESPACE
class QComboBox;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
QT_END_NAMESPACE

namespace tavolen::ui {

class ElidedLabel;

// The sheet in which the user creates a project: a name (the domain follows it until the user
// types one), a folder, and an environment, which may be composed on the spot in the
// create-environment sheet. It hands the input to its callback and closes when the project
// exists; a failure shows its message and keeps the values. Cancel closes the sheet at any time:
// a creation under way goes on, and its failure is then handed on to be shown elsewhere.
class CreateProjectView : public BusySheet
{
    Q_OBJECT

public:
    // Creates the project; throws when it was not created.
    using CreateCallback = std::function<QCoro::Task<void>(app::ProjectCreationInput)>;
    // Creates (and prepares) an environment; throws when it was not created.
    using CreateEnvironmentCallback
        = std::function<QCoro::Task<core::EnvironmentDefinition>(core::EnvironmentBuildDraft)>;
    // Shows the message of a creation that failed after the sheet had closed; never reaches
    // into the sheet.
    using ClosedFailureCallback = std::function<void(const QString &message)>;

    CreateProjectView(QList<core::Environment> environments,
                      QList<core::EnvironmentDefinition> customDefinitions,
                      CreateCallback onCreate,
                      CreateEnvironmentCallback onCreateEnvironment,
                      ClosedFailureCallback onClosedFailure,
                      CreateEnvironmentView::CatalogLoader loadCatalog,
                      QWidget *parent);

    [[nodiscard]] const app::ProjectCreationForm &form() const { return m_form; }
    [[nodiscard]] bool isCreating() const { return isBusy(); }
    [[nodiscard]] const char *errorMessageKey() const { return m_errorMessageKey; }

    // Opens the folder chooser; a cancelled choice keeps the folder chosen before.
    void chooseFolder();
    void showCreateEnvironment();
    // Refused while a creation runs.
    void create();

private:
    QWidget *makeForm();
    QGroupBox *makeDetails(QWidget *form);
    QGroupBox *makeEnvironmentSection(QWidget *form);
    QHBoxLayout *makeFooter();
    void connectControls();

    void busyChanged() override;
    void failed(const std::exception *error) override;
    // The key of the message this sheet shows for a failed creation.
    [[nodiscard]] static const char *messageKey(const std::exception *error);
    static QCoro::Task<QString> createEnvironment(QPointer<CreateProjectView> view,
                                                  CreateEnvironmentCallback onCreateEnvironment,
                                                  core::EnvironmentBuildDraft draft);

    void environmentCreated(const core::EnvironmentDefinition &definition);
    void setFolder(const QString &path);
    void rebuildPicker();
    void refreshControls();

    QList<core::Environment> m_environments;
    QList<core::EnvironmentDefinition> m_customDefinitions;
    CreateCallback m_onCreate;
    CreateEnvironmentCallback m_onCreateEnvironment;
    ClosedFailureCallback m_onClosedFailure;
    CreateEnvironmentView::CatalogLoader m_loadCatalog;
    app::ProjectCreationForm m_form;
    const char *m_errorMessageKey = nullptr;

    QLineEdit *m_name;
    QLineEdit *m_domain;
    ElidedLabel *m_folder;
    QLabel *m_noFolder;
    QPushButton *m_chooseFolder;
    QPushButton *m_newEnvironment;
    QStackedWidget *m_environmentArea;
    QComboBox *m_environment;
    QWidget *m_noEnvironment;
    QPushButton *m_cancel;
    QPushButton *m_create;
    QPointer<QFileDialog> m_folderDialog;
    QPointer<CreateEnvironmentView> m_environmentSheet;
    QPointer<QMessageBox> m_alert;
};

} // namespace tavolen::ui
