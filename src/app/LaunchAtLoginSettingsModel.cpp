/*
 * Mirrors the login-item registration for the settings screen. Every read of the service's status
 * goes through refresh, which turns it into the two flags, and each setter emits only when its
 * value really changes. setEnabled clears the old error, asks the service, keeps any failure as
 * text, and then re-reads the status.
 */
#include "app/LaunchAtLoginSettingsModel.h"

#include "core/Error.h"

#include <exception>

namespace tavolen::app {

LaunchAtLoginSettingsModel::LaunchAtLoginSettingsModel(
    std::shared_ptr<LaunchAtLoginServicing> service, QObject *parent)
    : QObject(parent)
    , m_service(std::move(service))
{
    // Reads once during construction so that the flags are correct before any screen binds to
    // them.
    refresh();
}

void LaunchAtLoginSettingsModel::refresh()
{
    const LaunchAtLoginStatus status = m_service->status();
    setIsEnabled(status == LaunchAtLoginStatus::Enabled);
    setRequiresApproval(status == LaunchAtLoginStatus::RequiresApproval);
}

void LaunchAtLoginSettingsModel::setEnabled(bool enabled)
{
    setErrorMessage(std::nullopt);
    try {
        if (enabled) {
            m_service->registerLoginItem();
        } else {
            m_service->unregister();
        }
    } catch (const core::Error &error) {
        setErrorMessage(error.description());
    } catch (const std::exception &error) {
        setErrorMessage(QString::fromLocal8Bit(error.what()));
    }
    // The toggle shows what the system holds now, not what was asked for.
    refresh();
}

void LaunchAtLoginSettingsModel::openSystemSettingsLoginItems()
{
    m_service->openSystemSettingsLoginItems();
}

void LaunchAtLoginSettingsModel::setIsEnabled(bool value)
{
    if (m_isEnabled != value) {
        m_isEnabled = value;
        emit isEnabledChanged(value);
    }
}

void LaunchAtLoginSettingsModel::setRequiresApproval(bool value)
{
    if (m_requiresApproval != value) {
        m_requiresApproval = value;
        emit requiresApprovalChanged(value);
    }
}

void LaunchAtLoginSettingsModel::setErrorMessage(std::optional<QString> value)
{
    if (m_errorMessage != value) {
        m_errorMessage = std::move(value);
        emit errorMessageChanged();
    }
}

} // namespace tavolen::app
