#include "containers/RootFilesystem.h"

#include "core/Files.h"
#include "core/FreeSpace.h"
#include "core/ReplacementFile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavolen::containers {

namespace {

QString
describe(RootFilesystemError::Reason reason, const QString &imageFile, const QString &detail)
{
    switch (reason) {
    case RootFilesystemError::Reason::InvalidSize:
        return QStringLiteral("The root file system %1 cannot be made with a size of %2 bytes.")
            .arg(imageFile, detail);
    case RootFilesystemError::Reason::MissingFolder:
        return QStringLiteral("The root file system %1 cannot be made: the folder %2 does not "
                              "exist.")
            .arg(imageFile, detail);
    case RootFilesystemError::Reason::ProgramMissing:
        return QStringLiteral("The root file system %1 cannot be made: mke2fs could not be "
                              "started (%2). Install the e2fsprogs package.")
            .arg(imageFile, detail);
    case RootFilesystemError::Reason::ProgramFailed:
        break;
    }
    return QStringLiteral("The root file system %1 could not be made: %2").arg(imageFile, detail);
}

void checkSize(const QString &imageFile, qint64 sizeInBytes)
{
    if (sizeInBytes <= 0) {
        throw RootFilesystemError(
            RootFilesystemError::Reason::InvalidSize, imageFile, QString::number(sizeInBytes));
    }
}

// Makes the new image file `file` a sparse file of exactly `sizeInBytes` bytes, for mke2fs.
void setLength(int file, const QString &shownFile, qint64 sizeInBytes)
{
    if (::ftruncate(file, sizeInBytes) != 0) {
        throw core::FileError(shownFile, core::systemReason(errno));
    }
}

} // namespace

RootFilesystemError::RootFilesystemError(Reason reason, QString imageFile, const QString &detail)
    : Error(describe(reason, imageFile, detail))
    , m_reason(reason)
    , m_imageFile(std::move(imageFile))
{}

RootFilesystem::RootFilesystem(std::shared_ptr<core::CommandRunning> commandRunner,
                               QString mke2fsProgram)
    : m_commandRunner(std::move(commandRunner))
    , m_mke2fsProgram(mke2fsProgram.isEmpty() ? core::findProgram(QStringLiteral("mke2fs"))
                                              : std::move(mke2fsProgram))
{}

QCoro::Task<void>
RootFilesystem::make(QString sourceFolder, QString imageFile, qint64 sizeInBytes) const
{
    checkSize(imageFile, sizeInBytes);
    const auto file = std::make_shared<core::ReplacementFile>(imageFile);
    setLength(file->descriptor(), imageFile, sizeInBytes);
    co_await fill(std::move(sourceFolder), imageFile, file->descriptor(), 0, 0);
    file->commit(0600);
}

QCoro::Task<void> RootFilesystem::make(core::FolderDescriptor folder,
                                       QString fileName,
                                       qint64 sizeInBytes,
                                       uid_t rootUser,
                                       gid_t rootGroup,
                                       Filling filling,
                                       std::function<void()> beforeLinking) const
{
    const QString shown = folder.pathOf(fileName);
    checkSize(shown, sizeInBytes);
    const auto image = std::make_shared<core::FileDescriptor>(folder.makeUnnamedFile(0600));
    setLength(image->get(), shown, sizeInBytes);
    // mke2fs and the filling write as root: the room is the user's, taken with their rights.
    core::FreeSpace::allocate(image->get(),
                              folder.rights().get(),
                              shown,
                              QStringLiteral("The root file system %1").arg(shown));
    co_await fill(std::nullopt, shown, image->get(), rootUser, rootGroup);
    co_await filling(image);
    // The filling's loop device has let go: what it did not write goes back.
    core::FreeSpace::giveBack(image->get(), shown);
    if (beforeLinking) {
        beforeLinking();
    }
    folder.linkUnnamed(image->get(), fileName);
}

QCoro::Task<void> RootFilesystem::fill(std::optional<QString> sourceFolder,
                                       QString shownFile,
                                       int file,
                                       uid_t rootUser,
                                       gid_t rootGroup) const
{
    const QString program = m_mke2fsProgram;
    const std::shared_ptr<core::CommandRunning> commandRunner = m_commandRunner;
    if (sourceFolder && !QFileInfo(*sourceFolder).isDir()) {
        throw RootFilesystemError(
            RootFilesystemError::Reason::MissingFolder, shownFile, *sourceFolder);
    }
    if (program.isEmpty() || !core::isExecutableFile(program)) {
        throw RootFilesystemError(
            RootFilesystemError::Reason::ProgramMissing,
            shownFile,
            program.isEmpty() ? QStringLiteral("not found")
                              : QStringLiteral("%1 is not an executable file").arg(program));
    }

    // 4 KiB blocks whatever the size; no blocks reserved for root, who is the only user of a
    // container's root file system anyway. An inode for every block: layers unpacked into it
    // count a block at least for every entry, so that the bound in bytes keeps them within the
    // inodes too. The file is new and sparse, so the journal already reads as zeros: writing
    // them would allocate it (64 MiB of a 4 GiB file) for nothing. No discard: mke2fs would
    // punch out the room allocated to the file before. mke2fs reaches the file through this
    // process's descriptor: the name of the temporary file lies in a folder someone else may
    // change.
    QStringList arguments{QStringLiteral("-t"),
                          QStringLiteral("ext4"),
                          QStringLiteral("-b"),
                          QStringLiteral("4096"),
                          QStringLiteral("-i"),
                          QStringLiteral("4096"),
                          QStringLiteral("-m"),
                          QStringLiteral("0"),
                          QStringLiteral("-E"),
                          QStringLiteral("root_owner=%1:%2,lazy_journal_init=1,nodiscard")
                              .arg(rootUser)
                              .arg(rootGroup),
                          QStringLiteral("-F"),
                          QStringLiteral("-q")};
    if (sourceFolder) {
        arguments << QStringLiteral("-d") << *sourceFolder;
    }
    arguments << core::programDescriptorPath(file);
    core::CommandOptions options;
    options.environment = core::environmentInCLocale();
    const core::CommandResult result
        = co_await commandRunner->run(program, arguments, std::move(options));
    if (!result.succeeded()) {
        throw RootFilesystemError(RootFilesystemError::Reason::ProgramFailed,
                                  shownFile,
                                  result.failureDescription().simplified());
    }
}

bool RootFilesystem::shiftOwners(const QString &root, const IdMapping &ids)
{
    const core::FolderDescriptor folder = core::FolderDescriptor::open(root);
    struct stat top
    {};
    if (::fstat(folder.get(), &top) != 0) {
        throw core::FileError(root, core::systemReason(errno));
    }
    if (ids.user == 0 || top.st_uid != 0) {
        return false;
    }
    // Ids already the host's (the user's, or in the subordinate ranges) are left: a walk cut
    // short is taken up again at the next start.
    const auto shifted = [](quint32 id, quint32 owner, quint32 first) {
        return id == owner || (id >= first && id - first < IdMapping::subordinateIds);
    };
    const auto shift = [&ids, &shifted](int parent, const char *name, const struct stat &status) {
        const uid_t user = shifted(status.st_uid, ids.user, ids.firstSubordinateUser)
                               ? status.st_uid
                               : ids.hostUserId(status.st_uid);
        const gid_t group = shifted(status.st_gid, ids.group, ids.firstSubordinateGroup)
                                ? status.st_gid
                                : ids.hostGroupId(status.st_gid);
        if (user == status.st_uid && group == status.st_gid) {
            return;
        }
        if (::fchownat(parent, name, user, group, AT_SYMLINK_NOFOLLOW) != 0) {
            throw core::FileError(QString::fromLocal8Bit(name), core::systemReason(errno));
        }
        // A change of owner drops the set-id bits.
        if (!S_ISLNK(status.st_mode) && (status.st_mode & (S_ISUID | S_ISGID)) != 0) {
            ::fchmodat(parent, name, status.st_mode & 07777, 0);
        }
    };
    folder.walk([&shift](int parent, const char *name, const struct stat &status) {
        shift(parent, name, status);
        return true;
    });
    // The root folder last, as the sign that the walk is done.
    if (::fchown(folder.get(), ids.user, ids.group) != 0) {
        throw core::FileError(root, core::systemReason(errno));
    }
    return true;
}

quint64 RootFilesystem::allocatedSize(const QString &path)
{
    struct stat info
    {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        throw core::FileError(path, core::systemReason(errno));
    }
    return static_cast<quint64>(info.st_blocks) * 512U;
}

} // namespace tavolen::containers
