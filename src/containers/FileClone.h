#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace tavolen::containers {

// How a file was cloned.
enum class CloneMethod {
    Reflink,    // a copy-on-write clone sharing all blocks with the source (FICLONE)
    SparseCopy, // a copy of the source's data only: holes and zero blocks stay unallocated
};

// Copies files as large as containers' root file systems at the cost of the blocks they use.
class FileClone
{
public:
    // Clones the regular file `source` to `destination` on a worker thread: a copy-on-write
    // clone where the file system can, else a copy that skips holes and blocks of zeros, so a
    // mostly empty multi-gigabyte file costs only its data. The copy is made in a temporary file
    // beside `destination`, gets the source's mode, is flushed and then renamed into place,
    // replacing a file there. Throws core::FileError; a failed clone leaves no temporary file
    // behind and any file at `destination` untouched.
    static QCoro::Task<CloneMethod> clone(QString source, QString destination);

    // The same, on the calling thread.
    static CloneMethod cloneBlocking(const QString &source, const QString &destination);

    // Clones the regular file `source` into the existing regular file `destination` (an unnamed
    // file's descriptor path, say), empty or reading as zeros (its room allocated beforehand,
    // which a copy writes into), and flushes it; its owner and mode stay. Throws core::FileError;
    // the destination may then hold part of the data.
    static QCoro::Task<CloneMethod> cloneInto(QString source, QString destination);
};

} // namespace tavolen::containers
