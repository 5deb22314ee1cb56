/*
 * Builds OCI image layouts for tests out of folders on this machine. Each builder fills a root
 * folder under `workFolder` from a busybox root file system, or, for caddy, from nothing but the
 * host binary. It then adds executable scripts through writeImageFile and host programs, with the
 * libraries `ldd` reports, through copyInto. Finally it passes the folder and an OciImageConfig to
 * buildOciLayout. Root and layout folders are named after the image, so several images can be
 * built into one work folder. Every failure goes through failToBuild and throws std::runtime_error
 * with a "TestImages: " prefix.
 */
#include "support/TestImages.h"

#include "support/BusyboxRootfs.h"
#include "support/Polling.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <stdexcept>
#include <sys/stat.h>
#include <utility>

namespace tavolen::testing {

namespace {

// Marked [[noreturn]], so callers need no return or fallback after calling it.
[[noreturn]] void failToBuild(const QString &message)
{
    throw std::runtime_error(("TestImages: " + message).toStdString());
}

// Parent folders are made first, so a deep path such as /usr/local/bin/serve can be written into a
// fresh root. Scripts pass 0755; other files keep 0644.
void writeImageFile(const QString &path, const QByteArray &bytes, mode_t mode = 0644)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // A short write fails the build just as a failed open does.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(bytes) != bytes.size()) {
        failToBuild(QStringLiteral("cannot write %1").arg(path));
    }
    file.close();
    ::chmod(QFile::encodeName(path).constData(), mode);
}

// Copies a host file (following links) to the same path below `root`.
void copyInto(const QString &root, const QString &path)
{
    // `path` must be absolute: "/usr/bin/php" lands at root + "/usr/bin/php".
    const QString target = root + path;
    QDir().mkpath(QFileInfo(target).absolutePath());
    // QFile::copy does not overwrite an existing file. Removing the target first lets a library
    // shared by several programs be copied again without failing.
    QFile::remove(target);
    // The canonical path resolves links, so the link's target content is written under the link's
    // own name. A path that does not exist yields an empty source, and the build fails.
    if (!QFile::copy(QFileInfo(path).canonicalFilePath(), target)) {
        failToBuild(QStringLiteral("cannot copy %1").arg(path));
    }
    ::chmod(QFile::encodeName(target).constData(), 0755);
}

// The libraries the dynamic loader would load for `program`, with the loader itself.
QStringList librariesOf(const QString &program)
{
    QProcess ldd;
    ldd.start(QStringLiteral("ldd"), {program});
    // A timeout or a nonzero exit from ldd both abort the build.
    if (!ldd.waitForFinished(int(generousDeadline.count())) || ldd.exitCode() != 0) {
        failToBuild(QStringLiteral("ldd %1 failed").arg(program));
    }
    QStringList libraries;
    // Takes an absolute path that is followed by whitespace and "(0x". "x.so => /lib/x.so (0x…)"
    // yields /lib/x.so, and the loader's own line yields its path. A line with no path before the
    // address, or with "not found", yields nothing.
    static const QRegularExpression path(QStringLiteral("(^|\\s)(/\\S+)\\s+\\(0x"));
    const QList<QByteArray> lines = ldd.readAllStandardOutput().split('\n');
    for (const QByteArray &line : lines) {
        const QRegularExpressionMatch match = path.match(QString::fromUtf8(line));
        if (match.hasMatch()) {
            libraries.append(match.captured(2));
        }
    }
    return libraries;
}

// A busybox root file system with `scripts` (path inside the image -> text) as executables and
// `hostPrograms` copied at their paths with the libraries they load.
OciLayout busyboxImage(const QString &workFolder,
                       const QString &name,
                       const QList<std::pair<QString, QByteArray>> &scripts,
                       const OciImageConfig &config,
                       const QStringList &hostPrograms = {})
{
    // The folder names carry `name`, so the PHP and database images can share one work folder.
    const QString root = workFolder + u'/' + name + QStringLiteral("-rootfs");
    if (!BusyboxRootfs::build(root)) {
        failToBuild(QStringLiteral("the busybox root file system could not be built"));
    }
    // Scripts are written after busybox is laid down, so they replace any file at the same path.
    for (const auto &[path, text] : scripts) {
        writeImageFile(root + path, text, 0755);
    }
    // Programs are looked up and copied by their host paths, so the image holds them where `ldd`
    // and the scripts expect them.
    for (const QString &program : hostPrograms) {
        copyInto(root, program);
        for (const QString &library : librariesOf(program)) {
            copyInto(root, library);
        }
    }
    return buildOciLayout({root}, config, workFolder + u'/' + name + QStringLiteral("-layout"));
}

// /usr/local/bin comes first, so a bare command such as "apache2-foreground", "database" or "php"
// finds the scripts written there.
constexpr const char *searchPath = "PATH=/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

} // namespace

OciLayout TestImages::web(const QString &workFolder, const QByteArray &indexPage)
{
    const QString root = workFolder + QStringLiteral("/web-rootfs");
    // BusyboxRootfs::build gets the index page here; the other images call it without one.
    if (!BusyboxRootfs::build(root, indexPage)) {
        failToBuild(QStringLiteral("the busybox root file system could not be built"));
    }
    // /var is made so that serve can write /var/boots on the first boot.
    QDir().mkpath(root + QStringLiteral("/var"));
    // The count read from /var/boots falls back to 0 when the file is missing, so the first boot
    // prints "boot 1". A later boot over the same file system prints 2.
    writeImageFile(root + QStringLiteral("/usr/local/bin/serve"),
                   "#!/bin/sh\n"
                   "boots=$(( $(cat /var/boots 2>/dev/null || echo 0) + 1 ))\n"
                   "echo \"$boots\" > /var/boots\n"
                   "echo \"${GREETING:-hello}: boot $boots of $(hostname) in $(pwd)\"\n"
                   "if [ -d /srv/project ]; then date > /srv/project/started; fi\n"
                   "exec httpd -f -p 80 -h \"$DOCROOT\"\n",
                   0755);
    OciImageConfig config;
    config.env = QStringList{
        QStringLiteral("PATH=/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"),
        QStringLiteral("DOCROOT=/www"),
    };
    // The entry point is the shell, and the command is the script it runs.
    config.entrypoint = QStringList{QStringLiteral("/bin/sh")};
    config.cmd = QStringList{QStringLiteral("/usr/local/bin/serve")};
    config.workingDir = QStringLiteral("/www");
    config.exposedPorts = QStringList{QStringLiteral("80/tcp")};
    return buildOciLayout({root}, config, workFolder + QStringLiteral("/web-layout"));
}

OciLayout TestImages::phpApache(const QString &workFolder, PhpPages pages)
{
    // Interpreted runs the host's /usr/bin/php, with -n so no ini file is read. Static runs
    // busybox httpd in the foreground. The server is called by its full path, while a bare "php"
    // resolves to the /usr/local/bin/php script.
    const bool interpreted = pages == PhpPages::Interpreted;
    const QByteArray server
        = interpreted ? QByteArray("exec /usr/bin/php -n -S 0.0.0.0:80 -t /var/www/html\n")
                      : QByteArray("exec httpd -f -p 80 -h /var/www/html\n");
    const QList<std::pair<QString, QByteArray>> scripts{
        {QStringLiteral("/usr/local/bin/php"),
         "#!/bin/sh\n"
         "if [ \"$1\" != -m ]; then echo \"php: only -m is known here\" >&2; exit 1; fi\n"
         "printf '[PHP Modules]\\nCore\\nPDO\\n'\n"
         "for ini in /usr/local/etc/php/conf.d/docker-php-ext-*.ini; do\n"
         "  [ -f \"$ini\" ] && basename \"$ini\" .ini | sed 's/^docker-php-ext-//'\n"
         "done\n"
         "exit 0\n"},
        {QStringLiteral("/usr/local/bin/docker-php-ext-install"),
         "#!/bin/sh\n"
         "set -e\n"
         "mkdir -p /usr/local/etc/php/conf.d\n"
         "for extension in \"$@\"; do\n"
         "  echo \"installing $extension\"\n"
         "  echo \"extension=$extension\" > "
         "/usr/local/etc/php/conf.d/docker-php-ext-$extension.ini\n"
         "done\n"},
        {QStringLiteral("/usr/local/bin/apache2-foreground"),
         "#!/bin/sh\n"
         "echo \"serving /var/www/html\"\n"
             + server},
    };
    // No entry point is set, so the command itself runs through PATH and the script's shebang.
    OciImageConfig config;
    config.env = QStringList{QString::fromLatin1(searchPath)};
    config.cmd = QStringList{QStringLiteral("apache2-foreground")};
    config.workingDir = QStringLiteral("/var/www/html");
    config.exposedPorts = QStringList{QStringLiteral("80/tcp")};
    return busyboxImage(workFolder,
                        QStringLiteral("php-apache"),
                        scripts,
                        config,
                        interpreted ? QStringList{QStringLiteral("/usr/bin/php")} : QStringList{});
}

OciLayout TestImages::database(const QString &workFolder)
{
    // Busybox httpd serves /srv/database on port 3306 and runs the programs in its cgi-bin. insert
    // appends the query string to /var/lib/mysql/rows; select prints that file, or nothing before
    // the first insert.
    const QList<std::pair<QString, QByteArray>> scripts{
        {QStringLiteral("/usr/local/bin/database"),
         "#!/bin/sh\n"
         "if [ ! -f /var/lib/mysql/initialized ]; then\n"
         "  echo \"initializing database ${MYSQL_DATABASE:-$MARIADB_DATABASE}\"\n"
         "  mkdir -p /var/lib/mysql && date > /var/lib/mysql/initialized\n"
         "fi\n"
         "echo \"ready for connections\"\n"
         "exec httpd -f -p 3306 -h /srv/database\n"},
        {QStringLiteral("/srv/database/cgi-bin/insert"),
         "#!/bin/sh\n"
         "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
         "echo \"$QUERY_STRING\" >> /var/lib/mysql/rows\n"
         "echo \"inserted $QUERY_STRING\"\n"},
        {QStringLiteral("/srv/database/cgi-bin/select"),
         "#!/bin/sh\n"
         "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
         "cat /var/lib/mysql/rows 2>/dev/null\n"},
    };
    OciImageConfig config;
    config.env = QStringList{QString::fromLatin1(searchPath)};
    config.cmd = QStringList{QStringLiteral("database")};
    config.exposedPorts = QStringList{QStringLiteral("3306/tcp")};
    return busyboxImage(workFolder, QStringLiteral("database"), scripts, config);
}

// No busybox here: the root holds only caddy, its libraries, a few folders, the account files and
// the Caddyfile, so the image has no shell.
OciLayout TestImages::caddy(const QString &workFolder)
{
    const QString root = workFolder + QStringLiteral("/caddy-rootfs");
    const QString program = QString::fromLatin1(caddyPath);
    copyInto(root, program);
    for (const QString &library : librariesOf(program)) {
        copyInto(root, library);
    }
    // data and config back XDG_DATA_HOME and XDG_CONFIG_HOME below. proc, sys and dev give the
    // runtime places to mount.
    for (const char *folder : {"tmp", "root", "data", "config", "proc", "sys", "dev"}) {
        QDir().mkpath(root + u'/' + QLatin1String(folder));
    }
    ::chmod(QFile::encodeName(root + QStringLiteral("/tmp")).constData(), 01777);
    writeImageFile(root + QStringLiteral("/etc/passwd"), "root:x:0:0:root:/root:/bin/sh\n");
    writeImageFile(root + QStringLiteral("/etc/group"), "root:x:0:\n");
    // Turns off the admin endpoint, keeps caddy from installing its authority into a trust store,
    // issues certificates from its local authority and adds no HTTP redirect. {$SITE} and
    // {$UPSTREAM} are read from the environment when the config loads.
    writeImageFile(root + QStringLiteral("/etc/caddy/Caddyfile"),
                   "{\n"
                   "\tadmin off\n"
                   "\tskip_install_trust\n"
                   "\tlocal_certs\n"
                   "\tauto_https disable_redirects\n"
                   "}\n"
                   "\n"
                   "https://{$SITE} {\n"
                   "\treverse_proxy {$UPSTREAM}\n"
                   "}\n");
    OciImageConfig config;
    config.env = QStringList{
        QStringLiteral("XDG_DATA_HOME=/data"),
        QStringLiteral("XDG_CONFIG_HOME=/config"),
        QStringLiteral("HOME=/root"),
    };
    // The entry point is caddy's absolute path, so no PATH is needed; the command supplies its
    // arguments.
    config.entrypoint = QStringList{program};
    config.cmd = QStringList{
        QStringLiteral("run"),
        QStringLiteral("--config"),
        QStringLiteral("/etc/caddy/Caddyfile"),
        QStringLiteral("--adapter"),
        QStringLiteral("caddyfile"),
    };
    config.exposedPorts = QStringList{QStringLiteral("443/tcp")};
    return buildOciLayout({root}, config, workFolder + QStringLiteral("/caddy-layout"));
}

} // namespace tavolen::testing
