# The Debian package (`cpack -G DEB` in a build tree). It installs under the prefix the build was
# configured with, which the systemd unit, the polkit action and the service's program check
# carry: configure with CMAKE_INSTALL_PREFIX=/usr (the "package" preset) for a system package.
set(CPACK_PACKAGE_NAME tavolen)
set(CPACK_PACKAGE_VENDOR "Tavolen")
set(CPACK_PACKAGE_CONTACT "Tavolen developers <tavolen@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Local web development with containers and HTTPS")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Tavolen runs local web projects from ready-made environments (web server, PHP, database, "
    "Node.js) as containers behind an HTTPS proxy, each at a local domain. The package holds the "
    "desktop application, its per-user root runtime service with its systemd units, the hosts "
    "file helper with its polkit action, and the runtime installer.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs Tavolen runs: runc, the init file system's tini and mke2fs/debugfs, the bridge
# network's ip and iptables, certutil for the browsers' trust, pkexec for the hosts helper; and
# Qt's platform plugins, which the libraries alone do not bring.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "runc, tini, e2fsprogs, iproute2, iptables, libnss3-tools, pkexec | policykit-1, qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-translations-l10n, xdg-utils, systemd")
include(CPack)
