#pragma once

#include <QtGlobal>

namespace tavolen::app {

// Where the application stands as a login item of the current user.
enum class LaunchAtLoginStatus { NotRegistered, Enabled, RequiresApproval, NotFound };

// Registers the application to start when the user logs in. Implementations are shared objects.
class LaunchAtLoginServicing
{
public:
    virtual ~LaunchAtLoginServicing() = default;

    // The registration at the moment of the call; reading it never fails.
    [[nodiscard]] virtual LaunchAtLoginStatus status() const = 0;
    // Makes the application a login item (`register` is a keyword). Throws core::Error.
    virtual void registerLoginItem() = 0;
    // Stops starting the application at login. Throws core::Error.
    virtual void unregister() = 0;
    // Shows the system's own list of login items, where there is one; reports nothing.
    virtual void openSystemSettingsLoginItems() = 0;

protected:
    LaunchAtLoginServicing() = default;
    LaunchAtLoginServicing(const LaunchAtLoginServicing &) = default;
    LaunchAtLoginServicing &operator=(const LaunchAtLoginServicing &) = default;
};

} // namespace tavolen::app
