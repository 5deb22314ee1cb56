#pragma once

#include "core/Error.h"

#include <QByteArray>
#include <QString>

namespace tavolen::core {

// A file operation that failed; the description names the path and the system's reason.
class FileError : public Error
{
public:
    FileError(QString path, const QString &reason);

    [[nodiscard]] const QString &path() const noexcept { return m_path; }

private:
    QString m_path;
};

// Writes bytes to a temporary file beside `path`, flushes it to disk and renames it over `path`,
// so readers see the whole old file or the whole new one. Creates missing parent folders.
// Throws FileError; on failure the old file is untouched and no temporary file is left. Temporary
// files that earlier writes of `path` left when they were killed are removed.
void writeFileAtomically(const QString &path, const QByteArray &bytes);

// Reads a whole regular file; throws FileError when it cannot (missing file, no permission, a
// folder, a FIFO or a device: those are refused without waiting or reading).
[[nodiscard]] QByteArray readFile(const QString &path);

// When this process runs as root, gives `path` (not following links) the owner and group of
// `reference`, so that files the root service creates in a user's folders stay that user's.
// Does nothing otherwise. Throws FileError when the change fails.
void matchOwner(const QString &path, const QString &reference);

} // namespace tavolen::core
