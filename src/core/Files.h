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
// Throws FileError; on failure the old file is untouched and no temporary file is left.
void writeFileAtomically(const QString &path, const QByteArray &bytes);

// Reads a whole file; throws FileError when it cannot (missing file, a folder, no permission).
[[nodiscard]] QByteArray readFile(const QString &path);

// Reads a file that someone else may control: only a regular file of at most `largestSize` bytes,
// and a link at `path` itself is not followed. Throws FileError for anything else.
[[nodiscard]] QByteArray readRegularFile(const QString &path, qint64 largestSize);

// When this process runs as root, gives `path` (not following links) the owner and group of
// `reference`, so that files the root service creates in a user's folders stay that user's.
// Does nothing otherwise. Throws FileError when the change fails.
void matchOwner(const QString &path, const QString &reference);

} // namespace tavolen::core
