/*
 * A top-level window holding a single SettingsView. rebuildContent throws away the current view
 * and builds a new one from the shell services, with a fresh storage view model, so every text is
 * read again in the current language.
 */
#include "ui/SettingsWindow.h"

#include "ui/Icons.h"
#include "ui/SettingsView.h"

#include <QVBoxLayout>

namespace tavolen::ui {

SettingsWindow::SettingsWindow(ShellServices services, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , m_services(std::move(services))
{
    setObjectName(QStringLiteral("settings-window"));
    setWindowIcon(Icons::applicationIcon());
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    rebuildContent();
    resize(560, 420);
}

void SettingsWindow::rebuildContent()
{
    setWindowTitle(qtTrId("sidebar.settings"));
    // On the first call m_settings is still null, and deleting it does nothing.
    delete m_settings;
    m_settings = new SettingsView(m_services.settings,
                                  m_services.makeRuntimeStorageViewModel(),
                                  m_services.makeStartupSection,
                                  this);
    layout()->addWidget(m_settings);
    // The window's minimum size follows the view's own, so the screen is never squeezed below it.
    setMinimumSize(m_settings->minimumSize());
}

} // namespace tavolen::ui
