#pragma once

#include "app/LaunchAtLoginSettingsModel.h"

#include <QGroupBox>

#include <memory>

QT_BEGIN_NAMESPACE
class QCheckBox;
class QLabel;
QT_END_NAMESPACE

namespace tavolen::ui {

// The settings' start-up section: whether the application opens at login, the wait for the
// user's approval where the system asks for one, and the last failed change in red. The toggle
// shows the state read back after each change, never the click alone.
class LaunchAtLoginSection : public QGroupBox
{
    Q_OBJECT

public:
    explicit LaunchAtLoginSection(std::shared_ptr<app::LaunchAtLoginSettingsModel> model,
                                  QWidget *parent = nullptr);

    [[nodiscard]] app::LaunchAtLoginSettingsModel &model() const { return *m_model; }

protected:
    // Reads the status again each time the section comes on screen.
    void showEvent(QShowEvent *event) override;

private:
    void update();

    std::shared_ptr<app::LaunchAtLoginSettingsModel> m_model;
    QCheckBox *m_toggle;
    QWidget *m_approval;
    QLabel *m_error;
};

} // namespace tavolen::ui
