#include "containers/FileClone.h"

#include "containers/BlockingWork.h"
#include "core/Files.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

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

// Closes a descriptor and, when given a path, removes that temporary file unless released.
class ScopedFile
{
public:
    ScopedFile(int fd, QByteArray path)
        : m_fd(fd)
        , m_path(std::move(path))
    {}
    ~ScopedFile()
    {
        closeFile();
        if (!m_path.isEmpty()) {
            ::unlink(m_path.constData());
        }
    }
    ScopedFile(const ScopedFile &) = delete;
    ScopedFile &operator=(const ScopedFile &) = delete;

    [[nodiscard]] int fd() const noexcept { return m_fd; }
    [[nodiscard]] const QByteArray &path() const noexcept { return m_path; }
    int closeFile()
    {
        const int result = m_fd >= 0 ? ::close(m_fd) : 0;
        m_fd = -1;
        return result;
    }
    void release() { m_path.clear(); }

private:
    int m_fd;
    QByteArray m_path;
};

} // namespace

QCoro::Task<CloneMethod>
FileClone::clone(QString source, QString destination, QString ownerReference)
{
    auto work = [source = std::move(source),
                 destination = std::move(destination),
                 ownerReference = std::move(ownerReference)] {
        return cloneBlocking(source, destination, ownerReference);
    };
    co_return co_await detail::runBlocking(std::move(work));
}

CloneMethod FileClone::cloneBlocking(const QString &source,
                                     const QString &destination,
                                     const QString &ownerReference)
{
    const int input = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
    if (input < 0) {
        throw core::FileError(source, systemReason(errno));
    }
    const ScopedFile sourceFile(input, {});
    struct stat info
    {};
    if (::fstat(input, &info) != 0) {
        throw core::FileError(source, systemReason(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        throw core::FileError(source, QStringLiteral("Is not a regular file."));
    }

    const QFileInfo target(destination);
    const QString folder = target.absolutePath();
    QByteArray pattern = QFile::encodeName(folder + QStringLiteral("/.") + target.fileName()
                                           + QStringLiteral(".XXXXXX"));
    const int output = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (output < 0) {
        throw core::FileError(destination, systemReason(errno));
    }
    ScopedFile copy(output, pattern);

    CloneMethod method = CloneMethod::Reflink;
    if (::ioctl(output, FICLONE, input) != 0) {
        // The file system cannot clone (or not between these two files): copy the data.
        method = CloneMethod::SparseCopy;
        if (::ftruncate(output, 0) != 0) {
            throw core::FileError(destination, systemReason(errno));
        }
        if (const int failure = sparseCopy(input, output, info.st_size)) {
            throw core::FileError(destination, systemReason(failure));
        }
    }
    if (::fchmod(output, info.st_mode & 07777) != 0 || ::fsync(output) != 0
        || copy.closeFile() != 0) {
        throw core::FileError(destination, systemReason(errno));
    }
    if (!ownerReference.isEmpty()) {
        core::matchOwner(QFile::decodeName(copy.path()), ownerReference);
    }
    if (::rename(copy.path().constData(), QFile::encodeName(destination).constData()) != 0) {
        throw core::FileError(destination, systemReason(errno));
    }
    copy.release();
    const int folderFd
        = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
    return method;
}

} // namespace tavolen::containers
