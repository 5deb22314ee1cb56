#pragma once

#include "app/ProjectSettingsInput.h"
#include "app/ProjectSettingsRules.h"
#include "core/Environment.h"
#include "core/Project.h"
#include "ui/BusySheet.h"

#include <QDialog>
#include <QMessageBox>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

QT_BEGIN_NAMESPACE
class QCheckBox;
class QComboBox;
class QGroupBox;
class QHBoxLayout;
class QLayout;
class QLabel;
class QLineEdit;
class QPushButton;
QT_END_NAMESPACE

namespace tavolen::ui {

class ElidedLabel;
class Spinner;

// The sheet in which the user edits a project's name, domain, environment and network sharing.
// The fields are set once when it opens; setProject() follows the project's later states (the
// state row, the hint, the save button and what may be edited). While a save runs nothing can be
// edited and the sheet cannot be closed; it closes when the save succeeds and shows the error,
// with the user's values kept, when it fails.
class ProjectSettingsView : public BusySheet
{
    Q_OBJECT

public:
    // Saves the project; throws when it was not saved.
    using SaveCallback = std::function<QCoro::Task<void>(app::ProjectSettingsInput)>;

    ProjectSettingsView(core::Project project,
                        QList<core::Environment> environments,
                        QList<core::EnvironmentDefinition> customDefinitions,
                        SaveCallback onSave,
                        QWidget *parent);

    void setProject(core::Project project);
    [[nodiscard]] const core::Project &project() const { return m_project; }
    [[nodiscard]] const app::ProjectSettingsForm &form() const { return m_form; }
    [[nodiscard]] bool isSaving() const { return isBusy(); }
    [[nodiscard]] const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    [[nodiscard]] app::ProjectSettingsRules rules() const;

    // Refused while a save runs.
    void save();

protected:
private:
    QLayout *makeFacts();
    QWidget *makeForm();
    QGroupBox *makeDetails();
    QGroupBox *makeEnvironmentSection();
    QWidget *makeHint();
    QHBoxLayout *makeFooter();
    void connectControls();

    void busyChanged() override;
    void failed(const std::exception *error) override;

    void refreshControls();

    core::Project m_project;
    QList<core::Environment> m_environments;
    QList<core::EnvironmentDefinition> m_customDefinitions;
    SaveCallback m_onSave;
    app::ProjectSettingsForm m_form;
    std::optional<QString> m_errorMessage;

    QLabel *m_state;
    ElidedLabel *m_folder;
    QWidget *m_formArea;
    QLineEdit *m_name;
    QLineEdit *m_domain;
    QCheckBox *m_lanAccess;
    QComboBox *m_environment;
    QLabel *m_hint;
    Spinner *m_spinner;
    QPushButton *m_cancel;
    QPushButton *m_save;
    QPointer<QMessageBox> m_alert;
};

} // namespace tavolen::ui
