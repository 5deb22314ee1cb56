#pragma once

#include "core/Error.h"

#include <QString>

namespace tavolen::containers {

// Raised when the container runtime program may not be run as root.
class UntrustedProgramError : public core::Error
{
public:
    enum class Reason {
        Missing,          // nothing at the path, or a dangling link
        NotRegularFile,   // a folder, device or other special file
        NotOwnedByRoot,   // the file, or a folder above it, belongs to another user
        WritableByOthers, // users other than root can change or replace it
    };

    UntrustedProgramError(QString path, Reason reason);

    [[nodiscard]] const QString &path() const noexcept { return m_path; }
    [[nodiscard]] Reason reason() const noexcept { return m_reason; }

private:
    QString m_path;
    Reason m_reason;
};

// The runc program that runs containers as root, as root's own configuration or PATH names it
// (never a file of the user's). It is run only when the file it resolves to is one that nobody
// but root can change: a regular file owned by root, writable by nobody else, in folders likewise
// owned by root and not writable by others (unless sticky).
class RuncProgram
{
public:
    // Follows symbolic links from `path` and checks what it reaches; throws
    // UntrustedProgramError. The program is then always run by its resolved path.
    [[nodiscard]] static RuncProgram resolve(const QString &path);

    [[nodiscard]] const QString &path() const noexcept { return m_path; }

private:
    explicit RuncProgram(QString path);

    QString m_path;
};

} // namespace tavolen::containers
