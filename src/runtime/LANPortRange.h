#pragma once

#include "core/Error.h"
#include "core/Project.h"

#include <QString>

namespace tavolen::runtime {

// A project's LAN port that the served user could not listen on alone; the description names the
// port and the range the host allows.
class LANPortRefusal : public core::Error
{
public:
    LANPortRefusal(qint64 port, qint64 first, qint64 last);

    [[nodiscard]] qint64 port() const noexcept { return m_port; }

private:
    qint64 m_port;
};

// The ports that LAN access, which listens as root on every address, may take: those the served
// user could listen on alone, from the host's first unprivileged port (read at each check, never
// remembered) to 65535. Port 0, which would pick any free port, is never taken.
class LANPortRange
{
public:
    static constexpr qint64 lastPort = 65535;
    // What kernels without the setting keep for root.
    static constexpr qint64 firstPortWithoutSetting = 1024;

    // `settingPath` is the file that holds the host's first unprivileged port.
    explicit LANPortRange(QString settingPath = defaultSettingPath());

    // /proc/sys/net/ipv4/ip_unprivileged_port_start
    [[nodiscard]] static QString defaultSettingPath();

    // The first port taken now. Throws core::FileError when the setting is there but cannot be
    // read or holds no port number.
    [[nodiscard]] qint64 first() const;

    // Throws LANPortRefusal for a port outside the range, and what first() throws.
    void check(qint64 port) const;

    // The port the project's LAN access listens on: its HTTPS port, 8443 when it names none.
    [[nodiscard]] static qint64 portOf(const core::Project &project);

private:
    QString m_settingPath;
};

} // namespace tavolen::runtime
