#include "containers/FileClone.h"

#include "containers/BlockingWork.h"
#include "core/FileDescriptor.h"
#include "core/Files.h"
#include "core/ReplacementFile.h"

#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tavolen::containers {

namespace {

constexpr off_t copyChunk = 1 << 20;
constexpr size_t zeroBlock = 4096;

bool allZero(const char *data, size_t size)
{
    return std::all_of(data, data + size, [](char c) { return c == 0; });
}

// Writes the non-zero 4 KiB blocks of `data` (read from `offset`); returns 0 or an errno.
int writeData(int fd, const char *data, size_t size, off_t offset)
{
    size_t start = 0;
    while (start < size) {
        const size_t length = std::min(zeroBlock, size - start);
        if (allZero(data + start, length)) {
            start += length;
            continue;
        }
        // Gathers the run of non-zero blocks and writes it at once.
        size_t end = start + length;
        while (end < size) {
            const size_t next = std::min(zeroBlock, size - end);
            if (allZero(data + end, next)) {
                break;
            }
            end += next;
        }
        size_t done = start;
        while (done < end) {
            const ssize_t written
                = ::pwrite(fd, data + done, end - done, offset + static_cast<off_t>(done));
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errno;
            }
            done += static_cast<size_t>(written);
        }
        start = end;
    }
    return 0;
}

// Copies [begin, end) of `source` into `target`; returns 0 or an errno.
int copyRange(int source, int target, off_t begin, off_t end, std::vector<char> &buffer)
{
    off_t offset = begin;
    while (offset < end) {
        const size_t wanted = static_cast<size_t>(std::min<off_t>(copyChunk, end - offset));
        const ssize_t got = ::pread(source, buffer.data(), wanted, offset);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (got == 0) {
            break; // the source shrank meanwhile; its new length is what is copied
        }
        if (const int failure
            = writeData(target, buffer.data(), static_cast<size_t>(got), offset)) {
            return failure;
        }
        offset += got;
    }
    return 0;
}

// Copies the data regions of `source` (found with SEEK_DATA and SEEK_HOLE) into the empty file
// `target` and gives it the source's length; returns 0 or an errno.
int sparseCopy(int source, int target, off_t length)
{
    std::vector<char> buffer(static_cast<size_t>(copyChunk));
    off_t offset = 0;
    while (offset < length) {
        const off_t data = ::lseek(source, offset, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) {
                break; // only a hole is left
            }
            if (errno == EINVAL || errno == EOPNOTSUPP) {
                // No hole reporting here: read everything, the zero blocks stay holes.
                if (const int failure = copyRange(source, target, offset, length, buffer)) {
                    return failure;
                }
                break;
            }
            return errno;
        }
        off_t hole = ::lseek(source, data, SEEK_HOLE);
        if (hole < 0) {
            hole = length;
        }
        if (const int failure = copyRange(source, target, data, std::min(hole, length), buffer)) {
            return failure;
        }
        offset = hole;
    }
    return ::ftruncate(target, length) == 0 ? 0 : errno;
}

// The regular file `source`, open for reading, and its status.
core::FileDescriptor openSource(const QString &source, struct stat *info)
{
    core::FileDescriptor file(::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        throw core::FileError(source, core::systemReason(errno));
    }
    if (::fstat(file.get(), info) != 0) {
        throw core::FileError(source, core::systemReason(errno));
    }
    if (!S_ISREG(info->st_mode)) {
        throw core::FileError(source, QStringLiteral("Is not a regular file."));
    }
    return file;
}

// Clones the source open as `input` into the file open as `output` (named `destination` in
// errors), empty or reading as zeros, or copies its data where the file system cannot clone.
CloneMethod cloneData(int input, const struct stat &info, int output, const QString &destination)
{
    if (::ioctl(output, FICLONE, input) == 0) {
        return CloneMethod::Reflink;
    }
    // The file system cannot clone (or not between these two files): copy the data. A failed
    // clone changed nothing, and the room allocated to the file beforehand is kept for the copy.
    if (const int failure = sparseCopy(input, output, info.st_size)) {
        throw core::FileError(destination, core::systemReason(failure));
    }
    return CloneMethod::SparseCopy;
}

} // namespace

QCoro::Task<CloneMethod> FileClone::clone(QString source, QString destination)
{
    auto work = [source = std::move(source), destination = std::move(destination)] {
        return cloneBlocking(source, destination);
    };
    co_return co_await detail::runBlocking(std::move(work));
}

CloneMethod FileClone::cloneBlocking(const QString &source, const QString &destination)
{
    struct stat info
    {};
    const core::FileDescriptor input = openSource(source, &info);
    core::ReplacementFile copy(destination);
    const CloneMethod method = cloneData(input.get(), info, copy.descriptor(), destination);
    copy.commit(info.st_mode & 07777);
    return method;
}

QCoro::Task<CloneMethod> FileClone::cloneInto(QString source, QString destination)
{
    auto work = [source = std::move(source), destination = std::move(destination)] {
        struct stat info
        {};
        const core::FileDescriptor input = openSource(source, &info);
        const core::FileDescriptor output(
            ::open(QFile::encodeName(destination).constData(), O_WRONLY | O_CLOEXEC));
        struct stat target
        {};
        if (!output.valid() || ::fstat(output.get(), &target) != 0) {
            throw core::FileError(destination, core::systemReason(errno));
        }
        if (!S_ISREG(target.st_mode)) {
            throw core::FileError(destination, QStringLiteral("Is not a regular file."));
        }
        const CloneMethod method = cloneData(input.get(), info, output.get(), destination);
        if (::fsync(output.get()) != 0) {
            throw core::FileError(destination, core::systemReason(errno));
        }
        return method;
    };
    co_return co_await detail::runBlocking(std::move(work));
}

} // namespace tavolen::containers
