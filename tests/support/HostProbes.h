#pragma once

#include "support/Polling.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <chrono>
#include <sys/types.h>

namespace tavolen::testing {

// Looks at what root tests leave on the host: processes, files and their owners, and answers of
// servers inside the test's network namespace.

// Whether the process is gone (or a zombie waiting for its parent, which runs nothing).
[[nodiscard]] bool processGone(qint64 pid);

// Runs the program to its end (killed after a minute); its exit code, -1 when it did not exit
// normally. Its standard output goes to `output` when given.
int runProgram(const QString &program, const QStringList &arguments, QByteArray *output = nullptr);

// Whether strace can run a program here: it is installed and tracing is allowed. Tests that hold
// a process between two system calls with it skip themselves otherwise.
[[nodiscard]] bool straceWorks();

// Polls until the file holds `text`; false when the deadline passes first.
[[nodiscard]] bool waitForFileToContain(const QString &path,
                                        const QByteArray &text,
                                        std::chrono::milliseconds deadline = generousDeadline);

// Every file and folder below `folder` whose owner or group is not the given one, but for the
// images root keeps for itself there (root's "*.ext4" files of mode 0600 with one name).
[[nodiscard]] QStringList entriesNotOwnedBy(const QString &folder, uid_t user, gid_t group);

// One HTTP/1.0 GET, retried until the server answers something or the generous deadline passes;
// the whole answer, empty when none came.
[[nodiscard]] QByteArray
httpGet(const QHostAddress &address, quint16 port, const QByteArray &path = "/");

// The uplink addUplink() gives the test's network namespace.
inline constexpr const char *uplinkName = "tvl-uplink";

// Gives the calling thread's network namespace an uplink: an interface with 192.0.2.1/24,
// whose gateway 192.0.2.2 addRouteViaUplink() sends routes through, as a VPN or a new Wi-Fi
// network would. Whether `ip` did all of it.
[[nodiscard]] bool addUplink();
// Adds the route `destination` ("a.b.c.d/n") via the uplink's gateway; whether `ip` did.
[[nodiscard]] bool addRouteViaUplink(const QString &destination);
// The device that the namespace sends traffic for `address` through, as `ip route get` says;
// empty when it cannot tell.
[[nodiscard]] QString routedThrough(const QHostAddress &address);

} // namespace tavolen::testing
