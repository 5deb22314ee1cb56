/*
 * Starts the service program of a development build through the job control and restarts it only
 * when something has changed. registerIfNeeded checks the executable, builds its fingerprint and
 * the job, and asks the job control whether the job runs. A running job whose stored fingerprint
 * and job file both match is left alone. Otherwise the job is ended, the job file is rewritten and
 * the job is bootstrapped, and only after a successful start is the new fingerprint stored.
 */
#include "servicelink/TavolenRuntimeServiceDevelopmentRegistration.h"

#include "core/Files.h"
#include "core/TavolenRuntimePaths.h"
#include "protocol/RuntimeServiceAddress.h"
#include "servicelink/RuntimeServiceDevelopmentJob.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <charconv>
#include <optional>

namespace tavolen::servicelink {

namespace {

QString standardizedPath(const QString &path)
{
    // Makes the path absolute from the current directory and removes "." and ".." segments without
    // resolving symbolic links: "a/../b" run from "/x" gives "/x/b".
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

QString timeText(double seconds)
{
    // fixed format without a precision gives the shortest digits that read back to the same value.
    // A number that does not fit in 64 characters falls back to "0.0".
    char buffer[64];
    const auto [end, error]
        = std::to_chars(std::begin(buffer), std::end(buffer), seconds, std::chars_format::fixed);
    if (error != std::errc()) {
        return QStringLiteral("0.0");
    }
    QString text = QString::fromLatin1(buffer, end - std::begin(buffer));
    // A whole number comes out without a point, so 12.0 is written "12" and becomes "12.0" here.
    if (!text.contains(QLatin1Char('.'))) {
        text += QStringLiteral(".0");
    }
    return text;
}

void createFolder(const QString &folder)
{
    // mkpath also succeeds when the folder already exists, so repeated registrations do not fail
    // here.
    if (!QDir().mkpath(folder)) {
        throw core::FileError(folder, QStringLiteral("The folder could not be created."));
    }
}

std::optional<QByteArray> readIfPresent(const QString &path)
{
    try {
        return core::readFile(path);
    } catch (const core::FileError &) {
        return std::nullopt;
    }
}

// True when a job file is there and runs something else (another runtime directory, say); an
// unreadable one counts as another.
bool storedJobDiffers(const QString &jobFile, const RuntimeServiceDevelopmentJob &job)
{
    const std::optional<QByteArray> stored = readIfPresent(jobFile);
    if (!stored) {
        // With no stored job there is nothing to compare, and the fingerprint alone decides.
        return false;
    }
    try {
        return RuntimeServiceDevelopmentJob::decode(*stored) != job;
    } catch (const core::Error &) {
        // A job file that does not decode is treated as different, so the job gets rewritten.
        return true;
    }
}

} // namespace

QByteArray helperFingerprint(const QString &path, const FileAttributes &attributes)
{
    // An executable at "/x/svc" with 2048 bytes and modification time 12.0 gives
    // "/x/svc:2048:12.0".
    const QString text = standardizedPath(path) + QLatin1Char(':')
                         + QString::number(attributes.size.value_or(0)) + QLatin1Char(':')
                         + timeText(attributes.modificationDate.value_or(0.0));
    return text.toUtf8();
}

TavolenRuntimeServiceDevelopmentRegistration::Error::Error(Case errorCase,
                                                           QString detail,
                                                           const QString &description)
    : core::Error(description)
    , m_case(errorCase)
    , m_detail(std::move(detail))
{}

TavolenRuntimeServiceDevelopmentRegistration::Error
TavolenRuntimeServiceDevelopmentRegistration::Error::helperMissing(const QString &path)
{
    return Error(Case::HelperMissing,
                 path,
                 QStringLiteral("Tavolen Runtime Service executable is missing at %1.").arg(path));
}

TavolenRuntimeServiceDevelopmentRegistration::Error
TavolenRuntimeServiceDevelopmentRegistration::Error::bootstrapFailed(const QString &output)
{
    return Error(Case::BootstrapFailed,
                 output,
                 QStringLiteral("Could not start Tavolen Runtime Service: ") + output);
}

TavolenRuntimeServiceDevelopmentRegistration::TavolenRuntimeServiceDevelopmentRegistration(
    Collaborators collaborators)
    : m_collaborators(std::move(collaborators))
{}

QString TavolenRuntimeServiceDevelopmentRegistration::defaultServiceExecutable()
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/')
           + QLatin1String(runtimeServiceExecutableName);
}

QString TavolenRuntimeServiceDevelopmentRegistration::developmentFolder(
    const QString &applicationSupportFolder)
{
    return applicationSupportFolder + QLatin1Char('/')
           + QLatin1String(runtimeServiceDevelopmentFolderName);
}

QString TavolenRuntimeServiceDevelopmentRegistration::domain(uint userID)
{
    // User id 501 gives "user/501", and target then appends "/" and the service label.
    return QStringLiteral("user/%1").arg(userID);
}

QString TavolenRuntimeServiceDevelopmentRegistration::target(uint userID)
{
    return domain(userID) + QLatin1Char('/') + QLatin1String(protocol::runtimeServiceLabel);
}

QCoro::Task<void> TavolenRuntimeServiceDevelopmentRegistration::registerIfNeeded()
{
    // A copy, so the registration may go away while this runs.
    const Collaborators collaborators = m_collaborators;
    const QString jobDomain = domain(collaborators.userID);
    const QString jobTarget = target(collaborators.userID);

    const QString executable = standardizedPath(collaborators.serviceExecutable);
    const QFileInfo executableInfo(executable);
    // Checked before any folder is made or any job control is run, so a missing program leaves no
    // files behind.
    if (!executableInfo.isFile() || !executableInfo.isExecutable()) {
        throw Error::helperMissing(executable);
    }

    createFolder(collaborators.applicationSupportFolder);
    const QString folder = developmentFolder(collaborators.applicationSupportFolder);
    createFolder(folder);
    const QString fingerprintFile
        = folder + QLatin1Char('/') + QLatin1String(runtimeServiceFingerprintFileName);
    // A FileError from reading the attributes propagates before the job control is called.
    const QByteArray fingerprint
        = helperFingerprint(executable, collaborators.fileAttributes->attributesOfItem(executable));

    // The service uses the runtime directory it is told, so that both programs use the same.
    const QString runtimeDirectory = collaborators.runtimeDirectory.isEmpty()
                                         ? core::TavolenRuntimePaths::applicationDefault().root
                                         : collaborators.runtimeDirectory;
    const QString jobFile = folder + QLatin1Char('/') + QLatin1String(runtimeServiceJobFileName);
    const RuntimeServiceDevelopmentJob job{
        QLatin1String(protocol::runtimeServiceLabel),
        QStringList{executable, QStringLiteral("--runtime-directory"), runtimeDirectory}};

    // The fingerprint file is read only after the print completes.
    const JobControlResult printed = co_await collaborators.jobControl->print(jobTarget);
    const std::optional<QByteArray> storedFingerprint = readIfPresent(fingerprintFile);
    if (printed.status == 0) {
        // A missing fingerprint file is nullopt, which never equals the fingerprint, so the
        // running job is restarted.
        if (storedFingerprint == fingerprint && !storedJobDiffers(jobFile, job)) {
            co_return;
        }
        // The running job is ended before the job file is rewritten and bootstrapped again.
        const JobControlResult ended = co_await collaborators.jobControl->bootout(jobTarget);
        // If the job cannot be ended, the job file and the fingerprint are left as they were.
        if (ended.status != 0) {
            throw Error::bootstrapFailed(ended.message);
        }
    }

    // Written before the bootstrap, which is given the job file's path.
    core::writeFileAtomically(jobFile, job.encode());

    const JobControlResult started
        = co_await collaborators.jobControl->bootstrap(jobDomain, jobFile);
    // Status -1, when the command could not be run at all, fails here too.
    if (started.status != 0) {
        throw Error::bootstrapFailed(started.message);
    }
    // Only now: a failed start leaves the old fingerprint, so the next registration tries again.
    core::writeFileAtomically(fingerprintFile, fingerprint);
}

} // namespace tavolen::servicelink
