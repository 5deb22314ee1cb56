#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QSet>
#include <QString>

#include <algorithm>
#include <array>
#include <sys/mount.h>
#include <unistd.h>

namespace tavolen::testing {

// Whether process `pid` holds a socket that listens at `path`: the file appears at bind, before
// the socket accepts. The kernel's table names a socket by the address it was bound to, which may
// be a /proc/self/fd/N/ path to its folder, so the socket is found by its inode among the
// process's descriptors and only its file name is compared.
inline bool unixSocketListens(qint64 pid, const QString &path)
{
    QSet<QByteArray> inodes;
    const QByteArray descriptors = "/proc/" + QByteArray::number(pid) + "/fd";
    QDir folder(QFile::decodeName(descriptors));
    for (const QString &entry : folder.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        std::array<char, 64> target{};
        const QByteArray link = descriptors + '/' + QFile::encodeName(entry);
        const ssize_t length = ::readlink(link.constData(), target.data(), target.size() - 1);
        const QByteArray text(target.data(), length > 0 ? length : 0);
        if (text.startsWith("socket:[") && text.endsWith(']')) {
            inodes.insert(text.mid(8, text.size() - 9));
        }
    }
    QFile table(QStringLiteral("/proc/net/unix"));
    if (inodes.isEmpty() || !table.open(QIODevice::ReadOnly)) {
        return false;
    }
    // Columns: Num RefCount Protocol Flags Type St Inode Path; flag 0x10000 is "accepts".
    const QByteArray name = '/' + QFile::encodeName(QFileInfo(path).fileName());
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> columns = line.simplified().split(' ');
        if (columns.size() == 8 && inodes.contains(columns.at(6)) && columns.at(7).endsWith(name)
            && (columns.at(3).toUInt(nullptr, 16) & 0x10000U) != 0) {
            return true;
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
