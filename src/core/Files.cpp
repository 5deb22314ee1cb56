#include "core/Files.h"

#include "core/FileDescriptor.h"
#include "core/ReplacementFile.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavolen::core {

FileError::FileError(QString path, const QString &reason)
    : Error(QStringLiteral("%1: %2").arg(path, reason))
    , m_path(std::move(path))
{}

void writeFileAtomically(const QString &path, const QByteArray &bytes)
{
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    if (!QDir().mkpath(folder)) {
        throw FileError(folder, QStringLiteral("The folder could not be created."));
    }
    if (info.isDir()) {
        throw FileError(path, QStringLiteral("Is a folder, not a file."));
    }
    ReplacementFile file(path);
    file.write(bytes);
    // Keep the mode of the file being replaced; new files get the usual 0644.
    struct stat previous
    {};
    file.commit(::stat(QFile::encodeName(path).constData(), &previous) == 0
                    ? (previous.st_mode & 07777)
                    : 0644);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (QFileInfo(path).isDir()) {
        throw FileError(path, QStringLiteral("Is a folder, not a file."));
    }
    if (!file.open(QIODevice::ReadOnly)) {
        throw FileError(path, file.errorString());
    }
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        throw FileError(path, file.errorString());
    }
    return bytes;
}

void matchOwner(const QString &path, const QString &reference)
{
    if (geteuid() != 0) {
        return;
    }
    struct stat owner
    {};
    const QByteArray referencePath = QFile::encodeName(reference);
    if (stat(referencePath.constData(), &owner) != 0) {
        throw FileError(reference, systemReason(errno));
    }
    const QByteArray target = QFile::encodeName(path);
    if (lchown(target.constData(), owner.st_uid, owner.st_gid) != 0) {
        throw FileError(path, systemReason(errno));
    }
}

namespace {

QString notAFolder(int error)
{
    return error == ELOOP ? QStringLiteral("Is a symbolic link, not a folder.")
                          : systemReason(error == EEXIST ? ENOTDIR : error);
}

// Opens a folder that may not be a symbolic link.
FileDescriptor openFolder(int parent, const QByteArray &name)
{
    return FileDescriptor(
        ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

} // namespace

void makeOwnedFolders(const QString &base, const QString &path, mode_t mode)
{
    const QString top = QDir::cleanPath(QDir(base).absolutePath());
    const QString wanted = QDir::cleanPath(QDir(path).absolutePath());
    const QString prefix = top.endsWith(QLatin1Char('/')) ? top : top + QLatin1Char('/');
    if (wanted != top && !wanted.startsWith(prefix)) {
        throw FileError(path, QStringLiteral("Is not inside %1.").arg(top));
    }
    FileDescriptor folder = openFolder(AT_FDCWD, QFile::encodeName(top));
    if (!folder.valid()) {
        throw FileError(top, notAFolder(errno));
    }
    struct stat owner
    {};
    if (::fstat(folder.get(), &owner) != 0) {
        throw FileError(top, systemReason(errno));
    }
    const bool giveAway = ::geteuid() == 0;
    QString reached = top;
    const QStringList names = wanted.mid(prefix.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &name : names) {
        reached = reached.endsWith(QLatin1Char('/')) ? reached + name : reached + u'/' + name;
        const QByteArray encoded = QFile::encodeName(name);
        const bool created = ::mkdirat(folder.get(), encoded.constData(), mode) == 0;
        if (!created && errno != EEXIST) {
            throw FileError(reached, systemReason(errno));
        }
        // Opened by name without following a link: what was made, or what already stood there.
        FileDescriptor next = openFolder(folder.get(), encoded);
        if (!next.valid()) {
            throw FileError(reached, notAFolder(errno));
        }
        if (created && giveAway && ::fchown(next.get(), owner.st_uid, owner.st_gid) != 0) {
            throw FileError(reached, systemReason(errno));
        }
        folder = std::move(next);
    }
}

void makeOwnedFolders(const QString &path)
{
    QString base = QDir::cleanPath(QDir(path).absolutePath());
    while (!QFileInfo::exists(base) && base != QStringLiteral("/")) {
        base = QFileInfo(base).absolutePath();
    }
    makeOwnedFolders(base, path);
}

} // namespace tavolen::core
