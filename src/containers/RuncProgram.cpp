/*
 * Decides whether a runc path may be run as root. resolve follows links to a canonical path, then
 * checks the file and every folder above it up to "/" with lstat, throwing UntrustedProgramError
 * at the first failed check. reasonText supplies the ending of that error's message for each
 * Reason. RuncProgram's constructor is private, so a RuncProgram is made here only from a path
 * that passed every check.
 */
#include "containers/RuncProgram.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace tavolen::containers {

namespace {

QString reasonText(UntrustedProgramError::Reason reason)
{
    switch (reason) {
    case UntrustedProgramError::Reason::Missing:
        return QStringLiteral("it does not exist.");
    case UntrustedProgramError::Reason::NotRegularFile:
        return QStringLiteral("it is not a regular file.");
    case UntrustedProgramError::Reason::NotOwnedByRoot:
        return QStringLiteral("it, or a folder above it, is not owned by root.");
    case UntrustedProgramError::Reason::WritableByOthers:
        return QStringLiteral("users other than root can change it or a folder above it.");
    }
    // Reached only for a value outside the four listed reasons; the message then ends after the
    // colon.
    return {};
}

struct stat statOf(const QString &path)
{
    struct stat info
    {};
    // lstat looks at the entry itself, not at what a link leads to. Any failure, not only a
    // missing entry, is reported as Missing.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        throw UntrustedProgramError(path, UntrustedProgramError::Reason::Missing);
    }
    return info;
}

} // namespace

UntrustedProgramError::UntrustedProgramError(QString path, Reason reason)
    : Error(QStringLiteral("The container runtime program %1 cannot be used: %2")
                .arg(path, reasonText(reason)))
    , m_path(std::move(path))
    , m_reason(reason)
{}

RuncProgram::RuncProgram(QString path)
    : m_path(std::move(path))
{}

RuncProgram RuncProgram::resolve(const QString &path)
{
    // canonicalFilePath resolves every link and every "." and ".." segment. It is empty when
    // nothing exists at the end, a dangling link included, so every later check and the stored
    // path refer to the real file.
    const QString resolved = QFileInfo(path).canonicalFilePath();
    if (resolved.isEmpty()) {
        throw UntrustedProgramError(path, UntrustedProgramError::Reason::Missing);
    }
    const struct stat file = statOf(resolved);
    if (!S_ISREG(file.st_mode)) {
        throw UntrustedProgramError(resolved, UntrustedProgramError::Reason::NotRegularFile);
    }
    if (file.st_uid != 0) {
        throw UntrustedProgramError(resolved, UntrustedProgramError::Reason::NotOwnedByRoot);
    }
    if ((file.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throw UntrustedProgramError(resolved, UntrustedProgramError::Reason::WritableByOthers);
    }
    // Whoever can write a folder on the way can put another file in its place.
    QString folder = QFileInfo(resolved).path();
    while (true) {
        const struct stat info = statOf(folder);
        if (info.st_uid != 0) {
            throw UntrustedProgramError(resolved, UntrustedProgramError::Reason::NotOwnedByRoot);
        }
        // A sticky folder such as /tmp passes even when others can write it, because others cannot
        // remove or rename root's entries in it.
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
            throw UntrustedProgramError(resolved, UntrustedProgramError::Reason::WritableByOthers);
        }
        // QFileInfo("/").path() is "/" again, so this check ends the walk. For "/usr/sbin/runc"
        // the folders checked are "/usr/sbin", "/usr" and "/".
        if (folder == QStringLiteral("/")) {
            break;
        }
        folder = QFileInfo(folder).path();
    }
    return RuncProgram(resolved);
}

} // namespace tavolen::containers
