/*
 * Makes the user's NSS databases trust the HTTPS proxy's local root certificate.
 * trustTavolenRuntimeCertificate first polls for the certificate file with the injected clock and
 * sleep. It then reads the first PEM certificate as DER, names it by fingerprint and writes a
 * private temporary copy. For each database, it creates the shared ones when they are missing and
 * runs certutil to verify, adding the certificate only when verification fails. Every certutil run
 * goes through the command runner with the runtime directory as working directory. Each database
 * is tried, and the first failure is rethrown at the end.
 */
#include "platform/linux/CaddyProjectCertificateTrustManager.h"

#include "core/Files.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cerrno>
#include <optional>
#include <sys/stat.h>

namespace tavolen::platform {

namespace {

using app::ProjectCertificateTrustError;

// Firefox profile folders below the home folder: the classic one, the snap's and the flatpak's.
const char *const firefoxProfileFolders[] = {
    ".mozilla/firefox",
    "snap/firefox/common/.mozilla/firefox",
    ".var/app/org.mozilla.firefox/.mozilla/firefox",
};

// Whether anything lies at `path`. An entry that cannot be reached (a folder the user may not
// search) counts as present, so that reading it reports why instead of a long wait.
bool entryPresent(const QString &path)
{
    // Zero-initialised so that no field is read uninitialised if lstat fails.
    struct stat info
    {};
    // lstat does not follow links, so a dangling symlink at the path counts as present.
    if (::lstat(QFile::encodeName(path).constData(), &info) == 0) {
        return true;
    }
    // Only ENOENT and ENOTDIR mean absent. EACCES or any other error counts as present, so the
    // wait ends at once and reading reports the error.
    return errno != ENOENT && errno != ENOTDIR;
}

// The DER bytes of the first PEM certificate in `text`.
std::optional<QByteArray> firstCertificate(const QByteArray &text)
{
    static const QByteArray begin = QByteArrayLiteral("-----BEGIN CERTIFICATE-----");
    static const QByteArray end = QByteArrayLiteral("-----END CERTIFICATE-----");
    // Without a begin marker, start is -1 and stop is forced to -1. The end marker is only
    // searched after the begin marker, so an end before it is ignored.
    const qsizetype start = text.indexOf(begin);
    const qsizetype stop = start < 0 ? -1 : text.indexOf(end, start + begin.size());
    if (stop < 0) {
        return std::nullopt;
    }
    QByteArray body;
    // Line breaks and blanks are dropped first because the aborting base64 decoder rejects them.
    for (const char character : text.mid(start + begin.size(), stop - start - begin.size())) {
        if (character != '\r' && character != '\n' && character != ' ' && character != '\t') {
            body.append(character);
        }
    }
    // AbortOnBase64DecodingErrors turns any stray character into a failed result rather than
    // skipped bytes.
    const QByteArray::FromBase64Result decoded
        = QByteArray::fromBase64Encoding(body, QByteArray::AbortOnBase64DecodingErrors);
    // A DER certificate is a SEQUENCE.
    if (!decoded || decoded.decoded.isEmpty() || decoded.decoded.at(0) != 0x30) {
        return std::nullopt;
    }
    return decoded.decoded;
}

// Creates each missing folder of `path` for the user alone, as browsers do for their databases.
bool makePrivateFolders(const QString &path)
{
    // Walks the path from the root one component at a time. "/home/u/.pki/nssdb" tries /home,
    // /home/u, /home/u/.pki, then /home/u/.pki/nssdb. Folders that already exist keep their own
    // mode, since EEXIST is ignored.
    QString partial;
    for (const QString &part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        partial += QLatin1Char('/') + part;
        if (::mkdir(QFile::encodeName(partial).constData(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
    }
    // EEXIST is also returned for a file of that name, so the last component is checked to be a
    // folder.
    return QFileInfo(path).isDir();
}

} // namespace

CaddyProjectCertificateTrustManager::CaddyProjectCertificateTrustManager(
    std::shared_ptr<core::CommandRunning> commandRunner,
    core::TavolenRuntimePaths runtimePaths,
    Settings settings)
    : m_commandRunner(std::move(commandRunner))
    , m_runtimePaths(std::move(runtimePaths))
    , m_settings(std::move(settings))
{}

QString CaddyProjectCertificateTrustManager::rootCertificatePath() const
{
    return m_runtimePaths.root
           + QStringLiteral("/volumes/https/caddy/caddy/pki/authorities/local/root.crt");
}

QStringList CaddyProjectCertificateTrustManager::sharedDatabases() const
{
    // ~/.pki/nssdb is always listed, even when absent, because createDatabaseIfMissing makes it.
    // The snap Chromium one is listed only when it already exists.
    QStringList databases{m_settings.homeDirectory + QStringLiteral("/.pki/nssdb")};
    // The snap's Chromium reads a database of its own inside its folder.
    const QString snapChromium
        = m_settings.homeDirectory + QStringLiteral("/snap/chromium/current/.pki/nssdb");
    if (QFileInfo(snapChromium).isDir()) {
        databases.append(snapChromium);
    }
    return databases;
}

QStringList CaddyProjectCertificateTrustManager::certificateDatabases() const
{
    QStringList databases = sharedDatabases();
    // A missing profile folder lists no entries, so each absent Firefox installation simply adds
    // nothing.
    for (const char *folder : firefoxProfileFolders) {
        const QDir profiles(m_settings.homeDirectory + QLatin1Char('/') + QLatin1String(folder));
        const QStringList names
            = profiles.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
        for (const QString &name : names) {
            const QString profile = profiles.filePath(name);
            // Only profiles that already hold cert9.db are listed; profiles with only the older
            // cert8.db are skipped.
            if (QFileInfo(profile + QStringLiteral("/cert9.db")).isFile()) {
                databases.append(profile);
            }
        }
    }
    return databases;
}

QString CaddyProjectCertificateTrustManager::nickname(const QByteArray &certificate)
{
    // Hex gives 64 digits for SHA-256; the first 16 are the first 8 bytes of the hash.
    const QByteArray fingerprint
        = QCryptographicHash::hash(certificate, QCryptographicHash::Sha256).toHex().left(16);
    return QStringLiteral("Tavolen Root CA ") + QString::fromLatin1(fingerprint);
}

QCoro::Task<void>
CaddyProjectCertificateTrustManager::trustTavolenRuntimeCertificate(std::stop_token cancellation)
{
    // The sleep may end with the cancellation error, which leaves this coroutine before anything
    // is read or written.
    co_await waitForCertificate(std::move(cancellation));
    const QByteArray certificate = readCertificate();
    const QString name = nickname(certificate);

    // certutil reads the bytes that were fingerprinted, from a private copy: the original may
    // be replaced by the proxy at any moment.
    QTemporaryFile copy(QDir::tempPath() + QStringLiteral("/tavolen-root-XXXXXX.der"));
    // The temporary file lives until this coroutine ends, so it outlasts every certutil run below
    // and is removed afterwards.
    if (!copy.open() || copy.write(certificate) != certificate.size() || !copy.flush()) {
        throw ProjectCertificateTrustError::commandFailed(
            QStringLiteral("The local root certificate could not be copied for certutil: %1")
                .arg(copy.errorString()));
    }

    // One database failing does not keep the certificate from the others; the first failure
    // is reported at the end.
    std::optional<ProjectCertificateTrustError> firstFailure;
    const QStringList shared = sharedDatabases();
    const QStringList databases = certificateDatabases();
    for (const QString &database : databases) {
        try {
            // Only the shared databases are created; every Firefox profile in the list already has
            // cert9.db.
            if (shared.contains(database)) {
                co_await createDatabaseIfMissing(database);
            }
            co_await trustIn(database, name, copy.fileName());
        } catch (const ProjectCertificateTrustError &failure) {
            if (!firstFailure) {
                firstFailure = failure;
            }
        }
    }
    if (firstFailure) {
        // Every database was tried before this throw, so one broken profile does not stop the
        // others from being updated.
        throw ProjectCertificateTrustError(*firstFailure);
    }
}

QCoro::Task<void>
CaddyProjectCertificateTrustManager::waitForCertificate(std::stop_token cancellation)
{
    const QString path = rootCertificatePath();
    // With the defaults, 15000 ms of waiting at 200 ms per poll gives about 75 sleeps. The
    // comparison is <=, so one more check runs at the deadline.
    const Clock::time_point deadline = m_settings.now() + m_settings.certificateWait;
    while (!entryPresent(path) && m_settings.now() <= deadline) {
        const Clock::time_point wakeUp = m_settings.now() + m_settings.pollInterval;
        co_await m_settings.sleepUntil(wakeUp, cancellation);
    }
    // Checked again because the loop also ends when the deadline passes.
    if (!entryPresent(path)) {
        throw ProjectCertificateTrustError::certificateUnavailable();
    }
}

QByteArray CaddyProjectCertificateTrustManager::readCertificate() const
{
    const QString path = rootCertificatePath();
    QByteArray text;
    try {
        // A file larger than largestCertificate, or one that is not a regular file, is refused
        // with a FileError. That error is reported as a failed command.
        text = core::readRegularFile(path, m_settings.largestCertificate);
    } catch (const core::FileError &error) {
        throw ProjectCertificateTrustError::commandFailed(
            QStringLiteral("The local root certificate of Tavolen Runtime cannot be read: %1")
                .arg(error.description()));
    }
    std::optional<QByteArray> certificate = firstCertificate(text);
    if (!certificate) {
        throw ProjectCertificateTrustError::commandFailed(
            QStringLiteral("The local root certificate of Tavolen Runtime at %1 is not a PEM "
                           "certificate.")
                .arg(path));
    }
    return *certificate;
}

QCoro::Task<core::CommandResult>
CaddyProjectCertificateTrustManager::certutil(QStringList arguments)
{
    core::CommandOptions options;
    // certutil runs with the runtime directory as its working directory, so any relative path it
    // resolves does not depend on the application's.
    options.currentDirectoryPath = m_runtimePaths.root;
    core::CommandResult result = co_await m_commandRunner->run(
        m_settings.certutilProgram, std::move(arguments), std::move(options));
    co_return result;
}

QCoro::Task<void> CaddyProjectCertificateTrustManager::createDatabaseIfMissing(QString database)
{
    // cert8.db is the older format, which certutil upgrades in place.
    if (QFileInfo::exists(database + QStringLiteral("/cert9.db"))
        || QFileInfo::exists(database + QStringLiteral("/cert8.db"))) {
        co_return;
    }
    // Folder creation must succeed first, because certutil -N does not create the directory.
    if (!makePrivateFolders(database)) {
        throw ProjectCertificateTrustError::commandFailed(
            QStringLiteral("The certificate database folder %1 could not be created.")
                .arg(database));
    }
    // -N with --empty-password makes a database without a password, and the "sql:" prefix selects
    // the SQLite format that writes cert9.db.
    QStringList arguments{QStringLiteral("-N"),
                          QStringLiteral("--empty-password"),
                          QStringLiteral("-d"),
                          QStringLiteral("sql:") + database};
    const core::CommandResult created = co_await certutil(std::move(arguments));
    if (!created.succeeded()) {
        throw ProjectCertificateTrustError::commandFailed(created.failureDescription());
    }
}

QCoro::Task<void> CaddyProjectCertificateTrustManager::trustIn(QString database,
                                                               QString name,
                                                               QString certificateFile)
{
    const QString location = QStringLiteral("sql:") + database;
    // Valid as a TLS certificate authority: present under this nickname and trusted for it.
    QStringList verify{QStringLiteral("-V"),
                       QStringLiteral("-u"),
                       QStringLiteral("L"),
                       QStringLiteral("-n"),
                       name,
                       QStringLiteral("-d"),
                       location};
    // Verifying first makes repeat calls add nothing. A regenerated authority gets a new nickname,
    // fails this check, and is added beside the old entry.
    const core::CommandResult verified = co_await certutil(std::move(verify));
    if (verified.succeeded()) {
        co_return;
    }
    // "C,,": a trusted authority for TLS servers, and for nothing else.
    QStringList add{QStringLiteral("-A"),
                    QStringLiteral("-n"),
                    name,
                    QStringLiteral("-t"),
                    QStringLiteral("C,,"),
                    QStringLiteral("-i"),
                    certificateFile,
                    QStringLiteral("-d"),
                    location};
    // Only a failed add throws; a failed verification is the normal path into adding.
    const core::CommandResult added = co_await certutil(std::move(add));
    if (!added.succeeded()) {
        throw ProjectCertificateTrustError::commandFailed(added.failureDescription());
    }
}

} // namespace tavolen::platform
