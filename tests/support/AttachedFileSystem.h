#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>

namespace tavolen::testing {

// A file system made in an image file of the test's, attached to a loop device and mounted
// nosuid,nodev, as udisks attaches and mounts an image file of a user's (or a stick made
// elsewhere): whoever made it wrote every owner and mode on it. An ext4 unless `type` says
// otherwise ("ext3"), made with mke2fs's `options` besides. Unmounted and detached when it goes,
// on every path.
class AttachedFileSystem
{
public:
    AttachedFileSystem(const QString &imageFile,
                       const QString &mountPoint,
                       qint64 size,
                       const QString &type = QStringLiteral("ext4"),
                       const QStringList &options = {})
        : m_mountPoint(mountPoint)
    {
        QFile file(imageFile);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(size)) {
            m_failure = QStringLiteral("the image file cannot be made");
            return;
        }
        file.close();
        QByteArray device;
        if (!run(QStringLiteral("mke2fs"),
                 QStringList{QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-t"), type}
                     + options + QStringList{imageFile})
            || !run(QStringLiteral("losetup"),
                    {QStringLiteral("-f"), QStringLiteral("--show"), imageFile},
                    &device)) {
            m_failure = QStringLiteral("mke2fs or losetup failed");
            return;
        }
        m_device = QString::fromLatin1(device);
        m_type = type;
        if (!QDir().mkpath(mountPoint)) {
            m_failure = QStringLiteral("the mount point cannot be made");
            return;
        }
        mountIt();
    }
    ~AttachedFileSystem()
    {
        if (m_mounted) {
            ::umount2(QFile::encodeName(m_mountPoint).constData(), MNT_DETACH);
        }
        if (!m_device.isEmpty()) {
            run(QStringLiteral("losetup"), {QStringLiteral("-d"), m_device});
        }
    }
    AttachedFileSystem(const AttachedFileSystem &) = delete;
    AttachedFileSystem &operator=(const AttachedFileSystem &) = delete;

    // Empty when it is mounted; what went wrong otherwise.
    [[nodiscard]] const QString &failure() const { return m_failure; }
    [[nodiscard]] const QString &device() const { return m_device; }
    [[nodiscard]] const QString &mountPoint() const { return m_mountPoint; }

    // Unmounts it, runs tune2fs with `arguments` on it (the kernel refuses writes to a mounted
    // device) and mounts it again. Whether all of it went; failure() says what did not.
    bool tune(const QStringList &arguments)
    {
        if (!m_mounted || ::umount2(QFile::encodeName(m_mountPoint).constData(), 0) != 0) {
            m_failure
                = QStringLiteral("umount: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        m_mounted = false;
        if (!run(QStringLiteral("tune2fs"), arguments + QStringList{m_device})) {
            m_failure = QStringLiteral("tune2fs failed");
        }
        mountIt();
        return m_failure.isEmpty();
    }

private:
    void mountIt()
    {
        if (::mount(QFile::encodeName(m_device).constData(),
                    QFile::encodeName(m_mountPoint).constData(),
                    QFile::encodeName(m_type).constData(),
                    MS_NOSUID | MS_NODEV,
                    nullptr)
            != 0) {
            m_failure
                = QStringLiteral("mount: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
        m_mounted = true;
    }

    static bool
    run(const QString &program, const QStringList &arguments, QByteArray *output = nullptr)
    {
        QProcess process;
        process.start(program, arguments);
        process.waitForFinished(60'000);
        if (output != nullptr) {
            *output = process.readAllStandardOutput().trimmed();
        }
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    QString m_mountPoint;
    QString m_device;
    QString m_type;
    QString m_failure;
    bool m_mounted = false;
};

} // namespace tavolen::testing
