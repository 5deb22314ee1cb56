#pragma once

#include <QList>
#include <QString>
#include <QStringView>

#include <optional>

namespace tavolen::app {

// The pages of the main window, in sidebar order; its identity is its text.
enum class SidebarDestination { Projects, Environments, Settings };

// "projects", "environments", "settings".
[[nodiscard]] QString toText(SidebarDestination destination);
[[nodiscard]] std::optional<SidebarDestination> sidebarDestinationFromText(QStringView text);
[[nodiscard]] QList<SidebarDestination> allSidebarDestinations();

// "sidebar." followed by the destination's text.
[[nodiscard]] QString titleKey(SidebarDestination destination);
// The symbol of the sidebar row and the tray menu entry.
[[nodiscard]] QString symbolName(SidebarDestination destination);

} // namespace tavolen::app
