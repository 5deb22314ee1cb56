/*
 * Reads a file's size and modification time with stat(2) and fills both optional fields, throwing
 * core::FileError when the call fails.
 */
#include "servicelink/FileAttributeReading.h"

#include "core/Files.h"

#include <QFile>

#include <cerrno>
#include <sys/stat.h>

namespace tavolen::servicelink {

FileAttributes StatFileAttributeReader::attributesOfItem(const QString &path) const
{
    struct stat info
    {};
    // errno is read straight after the failed call, before anything else can overwrite it.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        throw core::FileError(path, core::systemReason(errno));
    }
    FileAttributes attributes;
    attributes.size = static_cast<quint64>(info.st_size);
    // Whole seconds plus nanoseconds as a fraction: tv_sec 12 and tv_nsec 500000000 give 12.5.
    attributes.modificationDate = static_cast<double>(info.st_mtim.tv_sec)
                                  + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
    return attributes;
}

} // namespace tavolen::servicelink
