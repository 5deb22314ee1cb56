#pragma once

#include "ui/ShellServices.h"

#include <QWidget>

namespace tavolen::ui {

class SettingsView;

// The Settings window: the settings screen on its own, reached from the menu and the tray.
class SettingsWindow : public QWidget
{
    Q_OBJECT

public:
    explicit SettingsWindow(ShellServices services, QWidget *parent = nullptr);

    [[nodiscard]] SettingsView *settings() const { return m_settings; }
    // New content in the current interface language.
    void rebuildContent();

private:
    ShellServices m_services;
    SettingsView *m_settings = nullptr;
};

} // namespace tavolen::ui
