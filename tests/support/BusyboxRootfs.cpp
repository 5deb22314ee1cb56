/*
 * Builds the root folder in a fixed order: the directories, a copy of the host's busybox in bin,
 * one link per applet path that busybox lists, then the account files and the index page. Every
 * step stops the build at its first error and reports it as a GoogleTest failure, so callers only
 * check the returned bool.
 */
#include "support/BusyboxRootfs.h"

#include "support/Polling.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tavolen::testing {

namespace {

// Creates the parent folders first, so paths such as www/index.html work in a fresh root.
bool writeRootfsFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    const bool written = file.open(QIODevice::WriteOnly | QIODevice::Truncate)
                         && file.write(bytes) == bytes.size();
    EXPECT_TRUE(written) << "cannot write " << path.toStdString();
    return written;
}

} // namespace

bool BusyboxRootfs::available()
{
    return QFileInfo(QString::fromLatin1(busyboxPath)).isExecutable();
}

bool BusyboxRootfs::build(const QString &folder, const QByteArray &indexPage)
{
    const QDir root(folder);
    for (const char *name : {"bin",
                             "sbin",
                             "usr/bin",
                             "usr/sbin",
                             "etc",
                             "tmp",
                             "proc",
                             "sys",
                             "dev",
                             "www",
                             "root"}) {
        if (!root.mkpath(QString::fromLatin1(name))) {
            ADD_FAILURE() << "cannot create " << name << " in " << folder.toStdString();
            return false;
        }
    }
    ::chmod(QFile::encodeName(root.filePath(QStringLiteral("tmp"))).constData(), 01777);
    const QString busybox = root.filePath(QStringLiteral("bin/busybox"));
    // QFile::copy does not overwrite an existing file, so this removal lets the same folder be
    // built again.
    QFile::remove(busybox);
    if (!QFile::copy(QString::fromLatin1(busyboxPath), busybox)) {
        ADD_FAILURE() << "cannot copy " << busyboxPath;
        return false;
    }
    ::chmod(QFile::encodeName(busybox).constData(), 0755);

    QProcess list;
    list.start(QString::fromLatin1(busyboxPath), {QStringLiteral("--list-full")});
    // A run that times out or exits non-zero fails the build before any links are made.
    if (!list.waitForFinished(int(generousDeadline.count())) || list.exitCode() != 0) {
        ADD_FAILURE() << "busybox --list-full failed";
        return false;
    }
    const QList<QByteArray> applets = list.readAllStandardOutput().split('\n');
    for (const QByteArray &applet : applets) {
        const QString path = QString::fromUtf8(applet.trimmed());
        // Paths come relative to the root, such as bin/sh; bin/busybox is the copied binary
        // itself, and linking it would replace it.
        if (path.isEmpty() || path == QStringLiteral("bin/busybox")) {
            continue;
        }
        const QString link = root.filePath(path);
        QDir().mkpath(QFileInfo(link).absolutePath());
        // Removed first for the same reason as the binary: QFile::link fails on an existing path.
        QFile::remove(link);
        // The absolute target resolves against whatever root the container sees, so it reaches the
        // copy made above.
        if (!QFile::link(QStringLiteral("/bin/busybox"), link)) {
            ADD_FAILURE() << "cannot link " << path.toStdString();
            return false;
        }
    }

    // The files are written in order and stop at the first one that fails.
    return writeRootfsFile(root.filePath(QStringLiteral("etc/passwd")),
                           "root:x:0:0:root:/root:/bin/sh\n"
                           "www-data:x:33:33:www-data:/www:/bin/false\n"
                           "nobody:x:65534:65534:nobody:/nonexistent:/bin/false\n")
           && writeRootfsFile(root.filePath(QStringLiteral("etc/group")),
                              "root:x:0:\nwww-data:x:33:\nnogroup:x:65534:\n")
           && writeRootfsFile(root.filePath(QStringLiteral("www/index.html")), indexPage);
}

} // namespace tavolen::testing
