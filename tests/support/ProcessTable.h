#pragma once

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>

#include <algorithm>
#include <sys/mount.h>

namespace tavolen::testing {

// Whether a socket of this network namespace listens at `path`: the file appears at bind, before
// the socket accepts.
inline bool unixSocketListens(const QString &path)
{
    QFile table(QStringLiteral("/proc/net/unix"));
    if (!table.open(QIODevice::ReadOnly)) {
        return QFileInfo::exists(path);
    }
    // Columns: Num RefCount Protocol Flags Type St Inode Path; flag 0x10000 is "accepts".
    const QByteArray encoded = QFile::encodeName(path);
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> columns = line.simplified().split(' ');
        if (columns.size() == 8 && columns.at(7) == encoded) {
            return (columns.at(3).toUInt(nullptr, 16) & 0x10000U) != 0;
        }
    }
    return false;
}

// Detaches what is mounted below `folder`, deepest first: a service ended by its signal does not
// let go of the mounts its runtime holds.
inline void unmountBelow(const QString &folder)
{
    QFile mounts(QStringLiteral("/proc/self/mountinfo"));
    if (!mounts.open(QIODevice::ReadOnly)) {
        return;
    }
    const QByteArray prefix = QFile::encodeName(folder) + '/';
    QList<QByteArray> points;
    for (const QByteArray &line : mounts.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() > 4 && fields[4].startsWith(prefix)) {
            points.append(fields[4]);
        }
    }
    std::sort(points.begin(), points.end(), [](const QByteArray &a, const QByteArray &b) {
        return a.size() > b.size();
    });
    for (const QByteArray &point : std::as_const(points)) {
        ::umount2(point.constData(), MNT_DETACH | UMOUNT_NOFOLLOW);
    }
}

} // namespace tavolen::testing
