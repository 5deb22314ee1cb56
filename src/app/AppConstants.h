#pragma once

#include <QString>

namespace tavolen::app {

// Values that the application entry, the main window and the tray item share.
struct AppConstants
{
    AppConstants() = delete;

    // The window title, the sidebar title and the tray item's tooltip.
    [[nodiscard]] static QString productDisplayName() { return QStringLiteral("Tavolen"); }
    // The application's identity in the system log and the name of its single-instance socket;
    // a Linux application has no bundle, so this is always the fallback identity.
    [[nodiscard]] static QString bundleIdentifier()
    {
        return QStringLiteral("com.brelkand.pellwick");
    }
};

// How a main window is opened; every main window is opened with `Primary`.
enum class MainWindowPresentation { Primary };

[[nodiscard]] inline QString toText(MainWindowPresentation)
{
    return QStringLiteral("primary");
}

// The object name every main window carries, by which the tray item finds one.
[[nodiscard]] inline QString mainWindowIdentifier()
{
    return QStringLiteral("main-window");
}

} // namespace tavolen::app
