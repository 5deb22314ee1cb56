#include "containers/RootFilesystem.h"

#include "core/Files.h"

#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPromise>
#include <QStandardPaths>

#include <qcoro/qcorofuture.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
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

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString findMke2fs()
{
    const QString name = QStringLiteral("mke2fs");
    QString found = QStandardPaths::findExecutable(name);
    if (found.isEmpty()) {
        found = QStandardPaths::findExecutable(
            name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    }
    return found;
}

// Removes a temporary file unless it was renamed into place.
class TemporaryFile
{
public:
    explicit TemporaryFile(QByteArray path)
        : m_path(std::move(path))
    {}
    ~TemporaryFile()
    {
        if (!m_path.isEmpty()) {
            ::unlink(m_path.constData());
        }
    }
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;

    [[nodiscard]] const QByteArray &path() const noexcept { return m_path; }
    void release() { m_path.clear(); }

private:
    QByteArray m_path;
};

void syncFolder(const QString &folder)
{
    const int fd
        = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

RootFilesystemError::RootFilesystemError(Reason reason, QString imageFile, const QString &detail)
    : Error(describe(reason, imageFile, detail))
    , m_reason(reason)
    , m_imageFile(std::move(imageFile))
{}

RootFilesystem::RootFilesystem(QString mke2fsProgram)
    : m_mke2fsProgram(mke2fsProgram.isEmpty() ? findMke2fs() : std::move(mke2fsProgram))
{}

QCoro::Task<void> RootFilesystem::make(QString sourceFolder,
                                       QString imageFile,
                                       qint64 sizeInBytes,
                                       QString ownerReference) const
{
    const QString program = m_mke2fsProgram;
    if (sizeInBytes <= 0) {
        throw RootFilesystemError(
            RootFilesystemError::Reason::InvalidSize, imageFile, QString::number(sizeInBytes));
    }
    if (!QFileInfo(sourceFolder).isDir()) {
        throw RootFilesystemError(
            RootFilesystemError::Reason::MissingFolder, imageFile, sourceFolder);
    }
    if (program.isEmpty()) {
        throw RootFilesystemError(
            RootFilesystemError::Reason::ProgramMissing, imageFile, QStringLiteral("not found"));
    }

    // A sparse file of exactly the size asked for; mke2fs fills the file system into it.
    const QFileInfo target(imageFile);
    const QString folder = target.absolutePath();
    QByteArray pattern = QFile::encodeName(folder + QStringLiteral("/.") + target.fileName()
                                           + QStringLiteral(".XXXXXX"));
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        throw core::FileError(imageFile, systemReason(errno));
    }
    TemporaryFile temporary(pattern);
    const int sized = ::ftruncate(fd, sizeInBytes) == 0 ? 0 : errno;
    ::close(fd);
    if (sized != 0) {
        throw core::FileError(imageFile, systemReason(sized));
    }

    QProcess process;
    process.setProgram(program);
    // 4 KiB blocks whatever the size; no blocks reserved for root, who is the only user of a
    // container's root file system anyway. The file is new and sparse, so the journal already
    // reads as zeros: writing them would allocate it (64 MiB of a 4 GiB file) for nothing.
    process.setArguments({QStringLiteral("-t"),
                          QStringLiteral("ext4"),
                          QStringLiteral("-b"),
                          QStringLiteral("4096"),
                          QStringLiteral("-m"),
                          QStringLiteral("0"),
                          QStringLiteral("-E"),
                          QStringLiteral("root_owner=0:0,lazy_journal_init=1"),
                          QStringLiteral("-F"),
                          QStringLiteral("-q"),
                          QStringLiteral("-d"),
                          sourceFolder,
                          QFile::decodeName(temporary.path())});
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    process.setProcessEnvironment(environment);
    process.setStandardInputFile(QProcess::nullDevice());
    // A program that fails to start never emits finished(): await whichever comes first.
    const auto ended = std::make_shared<QPromise<void>>();
    QFuture<void> endedFuture = ended->future();
    ended->start();
    QObject::connect(&process, &QProcess::finished, &process, [ended] { ended->finish(); });
    QObject::connect(
        &process, &QProcess::errorOccurred, &process, [ended](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart) {
                ended->finish();
            }
        });
    process.start(QIODevice::ReadOnly);
    co_await endedFuture;
    if (process.error() == QProcess::FailedToStart) {
        throw RootFilesystemError(
            RootFilesystemError::Reason::ProgramMissing, imageFile, process.errorString());
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        QString output = QString::fromLocal8Bit(process.readAllStandardError()).simplified();
        if (output.isEmpty()) {
            output = QStringLiteral("mke2fs stopped with exit code %1.").arg(process.exitCode());
        }
        throw RootFilesystemError(RootFilesystemError::Reason::ProgramFailed, imageFile, output);
    }

    const QString temporaryPath = QFile::decodeName(temporary.path());
    if (!ownerReference.isEmpty()) {
        core::matchOwner(temporaryPath, ownerReference);
    }
    if (::rename(temporary.path().constData(), QFile::encodeName(imageFile).constData()) != 0) {
        throw core::FileError(imageFile, systemReason(errno));
    }
    temporary.release();
    syncFolder(folder);
}

quint64 RootFilesystem::allocatedSize(const QString &path)
{
    struct stat info
    {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        throw core::FileError(path, systemReason(errno));
    }
    return static_cast<quint64>(info.st_blocks) * 512U;
}

} // namespace tavolen::containers
