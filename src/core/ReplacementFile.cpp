#include "core/ReplacementFile.h"

#include "core/Files.h"
#include "core/FolderDescriptor.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavolen::core {

ReplacementFile::ReplacementFile(QString target,
                                 const QString &temporaryFolder,
                                 std::shared_ptr<const UserIdentity> rights)
    : m_target(std::move(target))
    , m_rights(std::move(rights))
{
    const ActingAsUser acting(m_rights);
    const QFileInfo info(m_target);
    const QString folder = temporaryFolder.isEmpty() ? info.absolutePath() : temporaryFolder;
    // The temporary file is locked while it lives, so that a writer that clears away the
    // temporary files of killed writes never takes it for one of those. Another writer may
    // remove a new file in the instant before it is locked; then it takes another name.
    constexpr int attempts = 5;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        QByteArray pattern = QFile::encodeName(folder + QStringLiteral("/.") + info.fileName()
                                               + QStringLiteral(".XXXXXX"));
        FileDescriptor file(::mkostemp(pattern.data(), O_CLOEXEC));
        if (!file.valid()) {
            throw FileError(m_target, systemReason(errno));
        }
        if (::flock(file.get(), LOCK_EX) != 0) {
            const int error = errno;
            ::unlink(pattern.constData());
            throw FileError(m_target, systemReason(error));
        }
        struct stat open
        {};
        struct stat named
        {};
        if (::fstat(file.get(), &open) == 0 && ::lstat(pattern.constData(), &named) == 0
            && open.st_dev == named.st_dev && open.st_ino == named.st_ino) {
            m_file = std::move(file);
            m_temporaryPath = pattern;
            return;
        }
    }
    throw FileError(m_target,
                    QStringLiteral("The temporary file was removed while it was written."));
}

ReplacementFile::~ReplacementFile()
{
    discard();
}

QString ReplacementFile::path() const
{
    return QFile::decodeName(m_temporaryPath);
}

void ReplacementFile::write(QByteArrayView bytes)
{
    const ActingAsUser acting(m_rights);
    const char *data = bytes.data();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(m_file.get(), data, static_cast<size_t>(left));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw FileError(m_target, systemReason(errno));
        }
        data += written;
        left -= written;
    }
}

void ReplacementFile::matchOwner(const QString &reference)
{
    if (::geteuid() != 0 || m_rights) {
        return;
    }
    FolderDescriptor::open(reference, std::nullopt, FolderDescriptor::Links::Follow)
        .giveMade(m_file.get(), m_target);
}

void ReplacementFile::commit(mode_t mode)
{
    const ActingAsUser acting(m_rights);
    int failure = 0;
    if (::fchmod(m_file.get(), mode) != 0 || ::fsync(m_file.get()) != 0) {
        failure = errno;
    }
    // Renamed while still open and locked, so that no other write takes it for a stale one.
    if (failure == 0
        && ::rename(m_temporaryPath.constData(), QFile::encodeName(m_target).constData()) != 0) {
        failure = errno;
    }
    if (failure != 0) {
        discard();
        throw FileError(m_target, systemReason(failure));
    }
    m_temporaryPath.clear();
    m_file.close(); // what it wrote is on disk already
    // The rename lasts only once the folder that records it is on disk.
    const FileDescriptor folder(
        ::open(QFile::encodeName(QFileInfo(m_target).absolutePath()).constData(),
               O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid()) {
        ::fsync(folder.get());
    }
}

void ReplacementFile::discard() noexcept
{
    m_file.close();
    // Once only: mkostemp may give the same name to a later file.
    if (m_temporaryPath.isEmpty()) {
        return;
    }
    try {
        const ActingAsUser acting(m_rights);
        ::unlink(m_temporaryPath.constData());
    } catch (const UserRightsError &) {
        // Never removed with root's rights; cleared with the stale temporary files.
    }
    m_temporaryPath.clear();
}

} // namespace tavolen::core
