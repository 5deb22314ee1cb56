#pragma once

#include <QByteArray>
#include <QString>

namespace tavolen::testing {

// Builds a small root file system folder from the static busybox of Debian's busybox-static:
// busybox in /bin with a link for every applet where a Debian system has the program,
// /etc/passwd and /etc/group with root and www-data (uid and gid 33), empty /tmp, /proc, /sys
// and /dev, and an httpd document root /www holding index.html. Tests that run containers
// use it as their image.
class BusyboxRootfs
{
public:
    static constexpr const char *busyboxPath = "/bin/busybox";

    // Whether this machine has the static busybox.
    [[nodiscard]] static bool available();

    // Fills `folder` (created when missing); returns false and adds a test failure on error.
    static bool build(const QString &folder,
                      const QByteArray &indexPage = QByteArrayLiteral("Tavolen test page\n"));
};

} // namespace tavolen::testing
