#pragma once

#include "core/Error.h"

#include <QString>
#include <QStringList>

namespace tavolen::containers {

// A failure of the container network: the bridge, a container's namespace or its address lease.
class NetworkError : public core::Error
{
public:
    enum class Case {
        InvalidContainerIdentifier,
        InvalidConfiguration,
        SubnetCollides,
        NoFreeSubnet,
        NotABridge,
        NotSetUp,
        ForwardingFailed,
        InvalidMacAddress,
        AddressOutsideSubnet,
        AddressesExhausted,
        ContainerDirectoryMissing,
        // The kernel did not tell the host's routes, addresses or links.
        HostUnreadable,
    };

    NetworkError(Case errorCase, QString description);

    [[nodiscard]] Case errorCase() const noexcept { return m_case; }

private:
    Case m_case;
};

// An `ip` or `iptables` command that could not start or ended with a failure; the description
// names the command and what it wrote to its error output.
class NetworkCommandError : public core::Error
{
public:
    NetworkCommandError(QString program, QStringList arguments, QString reason);

    [[nodiscard]] const QString &program() const noexcept { return m_program; }
    [[nodiscard]] const QStringList &arguments() const noexcept { return m_arguments; }
    [[nodiscard]] const QString &reason() const noexcept { return m_reason; }

private:
    QString m_program;
    QStringList m_arguments;
    QString m_reason;
};

} // namespace tavolen::containers
