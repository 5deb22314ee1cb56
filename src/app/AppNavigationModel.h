#pragma once

#include "app/SidebarDestination.h"

#include <QObject>

#include <optional>

namespace tavolen::app {

// The selected page of every main window: one process-wide model that the sidebars and the tray
// item all change, so every window follows. Notifies only when the selection really changes, so
// views bound to it both ways do not echo each other. Main thread only.
class AppNavigationModel : public QObject
{
    Q_OBJECT

public:
    explicit AppNavigationModel(QObject *parent = nullptr);

    // The application's one model, made on first use; it lives as long as the process.
    [[nodiscard]] static AppNavigationModel &shared();

    // Projects at first; none when a sidebar's selection was cleared.
    [[nodiscard]] std::optional<SidebarDestination> selection() const { return m_selection; }
    void setSelection(std::optional<SidebarDestination> selection);
    void select(SidebarDestination destination) { setSelection(destination); }

signals:
    void selectionChanged();

private:
    std::optional<SidebarDestination> m_selection = SidebarDestination::Projects;
};

} // namespace tavolen::app
