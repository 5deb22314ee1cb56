#pragma once

#include "app/LaunchAtLoginServicing.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace tavolen::app {

// What the settings screen shows of the launch-at-login registration: the toggle's state, the
// wait for the user's approval, and the last failed change. Used on the main thread only.
class LaunchAtLoginSettingsModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isEnabled READ isEnabled NOTIFY isEnabledChanged)
    Q_PROPERTY(bool requiresApproval READ requiresApproval NOTIFY requiresApprovalChanged)
    // Empty while there is no error message.
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY errorMessageChanged)

public:
    // Reads the current status at once.
    explicit LaunchAtLoginSettingsModel(std::shared_ptr<LaunchAtLoginServicing> service,
                                        QObject *parent = nullptr);

    [[nodiscard]] bool isEnabled() const { return m_isEnabled; }
    [[nodiscard]] bool requiresApproval() const { return m_requiresApproval; }
    [[nodiscard]] const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    [[nodiscard]] QString errorMessageText() const { return m_errorMessage.value_or(QString()); }

    // Re-reads the status into the two flags; leaves the error message alone.
    void refresh();
    // Registers or unregisters; a failure's text becomes the error message. Never throws.
    void setEnabled(bool enabled);
    // Passes on to the service.
    void openSystemSettingsLoginItems();

signals:
    void isEnabledChanged(bool isEnabled);
    void requiresApprovalChanged(bool requiresApproval);
    void errorMessageChanged();

private:
    void setIsEnabled(bool value);
    void setRequiresApproval(bool value);
    void setErrorMessage(std::optional<QString> value);

    bool m_isEnabled = false;
    bool m_requiresApproval = false;
    std::optional<QString> m_errorMessage;
    std::shared_ptr<LaunchAtLoginServicing> m_service;
};

} // namespace tavolen::app
