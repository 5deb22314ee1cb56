/*
 * Decides which ports LAN access may listen on by reading the kernel's first unprivileged port on
 * every call, and refuses ports outside that port up to 65535 with an error text that names the
 * range. check() calls first(), so each check reads the setting again.
 */
#include "runtime/LANPortRange.h"

#include "core/FileDescriptor.h"
#include "core/Files.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace tavolen::runtime {

namespace {

// The setting is one short number.
constexpr std::size_t largestSetting = 64;

} // namespace

// When first is greater than last, for a setting above 65535, the text says that users may listen
// on no port instead of naming an empty range.
LANPortRefusal::LANPortRefusal(qint64 port, qint64 first, qint64 last)
    : core::Error(first > last
                      ? QStringLiteral("LAN Access cannot listen on port %1: this computer lets "
                                       "users listen on no port.")
                            .arg(port)
                      : QStringLiteral("LAN Access cannot listen on port %1: it takes only the "
                                       "ports from %2 to %3, those you could listen on yourself. "
                                       "Choose an HTTPS port in that range.")
                            .arg(port)
                            .arg(first)
                            .arg(last))
    , m_port(port)
{}

LANPortRange::LANPortRange(QString settingPath)
    : m_settingPath(std::move(settingPath))
{}

QString LANPortRange::defaultSettingPath()
{
    return QStringLiteral("/proc/sys/net/ipv4/ip_unprivileged_port_start");
}

qint64 LANPortRange::first() const
{
    // A missing file counts as a kernel without the setting and gives 1024, while a file that is
    // there but cannot be read is an error.
    if (!QFileInfo::exists(m_settingPath)) {
        return firstPortWithoutSetting;
    }
    // In one read: a sysctl file reads as empty from any offset but the first.
    const core::FileDescriptor file(
        ::open(QFile::encodeName(m_settingPath).constData(), O_RDONLY | O_CLOEXEC));
    std::array<char, largestSetting> buffer{};
    // A failed open is handled as a failed read and thrown below with the current errno.
    const ssize_t got = file.valid() ? ::read(file.get(), buffer.data(), buffer.size()) : -1;
    if (got < 0) {
        throw core::FileError(m_settingPath, core::systemReason(errno));
    }
    const QByteArray text = QByteArray(buffer.data(), got).trimmed();
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok || value < 0) {
        throw core::FileError(m_settingPath, QStringLiteral("Holds no port number."));
    }
    // A setting of 0 becomes 1, so port 0 is never accepted; a setting of 80 stays 80.
    return std::max<qint64>(value, 1);
}

void LANPortRange::check(qint64 port) const
{
    const qint64 lowest = first();
    if (port < lowest || port > lastPort) {
        throw LANPortRefusal(port, lowest, lastPort);
    }
}

qint64 LANPortRange::portOf(const core::Project &project)
{
    return project.httpsPort.value_or(core::defaultProjectHTTPSPort);
}

} // namespace tavolen::runtime
