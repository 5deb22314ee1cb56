/*
 * Shows a file selected in the desktop's file manager over the session D-Bus, and falls back to
 * opening the file's folder with the default handler when there is no bus or the call fails.
 */
#include "ui/FileManagerReveal.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace tavolen::ui {

void revealInFileManager(const QString &path)
{
    // The folder holding the path is computed once here and shared by both fallbacks.
    const QUrl folder = QUrl::fromLocalFile(QFileInfo(path).absolutePath());
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        QDesktopServices::openUrl(folder);
        return;
    }
    QDBusMessage call
        = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                         QStringLiteral("/org/freedesktop/FileManager1"),
                                         QStringLiteral("org.freedesktop.FileManager1"),
                                         QStringLiteral("ShowItems"));
    // ShowItems takes a list of file URLs plus a startup id; the empty string passes no startup
    // id.
    call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    // The call is asynchronous with a 3000 ms timeout, so the caller does not wait. A timeout ends
    // as an error, which triggers the folder fallback.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 3000));
    QObject::connect(
        watcher, &QDBusPendingCallWatcher::finished, [folder](QDBusPendingCallWatcher *done) {
            if (done->isError()) {
                QDesktopServices::openUrl(folder);
            }
            // The watcher has no parent, so it deletes itself once the call is done.
            done->deleteLater();
        });
}

} // namespace tavolen::ui
