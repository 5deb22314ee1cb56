/*
 * Reveals a local project folder in two tries. It first asks a file manager over D-Bus to show the
 * folder, then falls back to running an opener program detached, and turns each path into a reveal
 * outcome. A scoped access object for the folder lives until reveal returns.
 */
#include "platform/linux/FileManagerProjectDirectoryRevealer.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QUuid>

#include <qcoro/qcorodbuspendingcall.h>

namespace tavolen::platform {

namespace {

constexpr const char *fileManagerService = "org.freedesktop.FileManager1";
constexpr const char *fileManagerPath = "/org/freedesktop/FileManager1";

// An empty address picks the session bus. Any other address gets a connection named after it, so
// every call with the same address gets back the one named connection.
QDBusConnection busAt(const QString &address)
{
    if (address.isEmpty()) {
        return QDBusConnection::sessionBus();
    }
    // One named connection per address, kept by Qt for the life of the process.
    return QDBusConnection::connectToBus(address, QStringLiteral("tavolen-reveal:") + address);
}

} // namespace

FileManagerProjectDirectoryRevealer::FileManagerProjectDirectoryRevealer(
    std::shared_ptr<core::CommandRunning> commandRunner,
    std::shared_ptr<app::ProjectDirectoryAccessing> access,
    Settings settings)
    : m_commandRunner(std::move(commandRunner))
    , m_access(std::move(access))
    , m_settings(std::move(settings))
{}

QCoro::Task<app::ProjectDirectoryRevealOutcome>
FileManagerProjectDirectoryRevealer::reveal(QUrl directoryURL)
{
    using Outcome = app::ProjectDirectoryRevealOutcome;
    // These checks run before the bus is touched: a URL that is not a file, or a path that is no
    // existing folder, gives Missing without trying either way.
    if (!directoryURL.isLocalFile() || !QFileInfo(directoryURL.toLocalFile()).isDir()) {
        co_return Outcome::Missing;
    }
    const app::ScopedProjectDirectoryAccess access(m_access, directoryURL);
    // The code after each co_await reads only these local copies and never the members.
    const Settings settings = m_settings;
    const std::shared_ptr<core::CommandRunning> runner = m_commandRunner;
    const QString path = QFileInfo(directoryURL.toLocalFile()).absoluteFilePath();

    QDBusConnection bus = busAt(settings.busAddress);
    if (bus.isConnected()) {
        QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(fileManagerService),
                                                           QLatin1String(fileManagerPath),
                                                           QLatin1String(fileManagerService),
                                                           QStringLiteral("ShowItems"));
        // ShowItems takes a list of URIs and a startup id. The single item is the folder's fully
        // encoded file URL, and the startup id is left empty.
        const QStringList items{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)};
        call << items << QString();
        // The timeout is given in milliseconds. A timeout, an absent service or any error reply
        // all fall through to the opener below.
        QDBusPendingCall pending = bus.asyncCall(call, int(settings.callTimeout.count()));
        co_await pending;
        if (!pending.isError()) {
            co_return Outcome::Shown;
        }
    }

    // The runner takes a name as a path; the opener lives somewhere in PATH.
    const QString opener = core::findProgram(settings.opener);
    if (opener.isEmpty()) {
        co_return Outcome::NotOpened;
    }
    core::CommandOptions options;
    options.detachedGrace = settings.openerGrace;
    const QStringList arguments{path};
    const core::CommandResult opened = co_await runner->run(opener, arguments, options);
    // Shown when the opener succeeded within its grace, or was still running then and so left a
    // detached process id. An opener that failed within the grace gives NotOpened.
    co_return opened.succeeded() || opened.detachedProcessId ? Outcome::Shown : Outcome::NotOpened;
}

} // namespace tavolen::platform
