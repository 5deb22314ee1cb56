#include "support/HostProbes.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QThread>

#include <sys/stat.h>

namespace tavolen::testing {

namespace {

constexpr int pollIntervalMs = 20;
// Serves both as the overall retry limit of httpGet() and as the wait for each read inside it.
constexpr qint64 httpDeadlineMs = generousDeadline.count();
constexpr int programDeadlineMs = 60000;

} // namespace

bool processGone(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        // A stat file that cannot be opened means there is no such pid, so the process counts as
        // gone.
        return true;
    }
    // The state follows the command name, which is in parentheses and may hold anything.
    const QByteArray text = stat.readAll();
    // For "1234 (a) b) S 1 …" the last ')' closes the name even though the name holds one, and two
    // bytes on is the state letter "S". Only "Z" counts as gone.
    return text.mid(text.lastIndexOf(')') + 2, 1) == "Z";
}

int runProgram(const QString &program, const QStringList &arguments, QByteArray *output)
{
    QProcess process;
    process.start(program, arguments);
    // A program that never started also lands here, because waitForFinished() returns false when
    // nothing is running.
    if (!process.waitForFinished(programDeadlineMs)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    if (output != nullptr) {
        *output = process.readAllStandardOutput();
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

bool addUplink()
{
    const QString ip = QStringLiteral("ip");
    const QString link = QString::fromLatin1(uplinkName);
    // A veth pair whose other end stays here: the kernel may lack the dummy device.
    const QString peer = link + QStringLiteral("-p");
    // The steps run in order, and && stops at the first one that fails. Steps that already
    // succeeded are not undone.
    return runProgram(ip,
                      {QStringLiteral("link"),
                       QStringLiteral("add"),
                       link,
                       QStringLiteral("type"),
                       QStringLiteral("veth"),
                       QStringLiteral("peer"),
                       QStringLiteral("name"),
                       peer})
               == 0
           && runProgram(
                  ip, {QStringLiteral("link"), QStringLiteral("set"), peer, QStringLiteral("up")})
                  == 0
           && runProgram(ip,
                         {QStringLiteral("address"),
                          QStringLiteral("add"),
                          QStringLiteral("192.0.2.1/24"),
                          QStringLiteral("dev"),
                          link})
                  == 0
           && runProgram(
                  ip, {QStringLiteral("link"), QStringLiteral("set"), link, QStringLiteral("up")})
                  == 0;
}

bool addRouteViaUplink(const QString &destination)
{
    return runProgram(QStringLiteral("ip"),
                      {QStringLiteral("route"),
                       QStringLiteral("add"),
                       destination,
                       QStringLiteral("via"),
                       QStringLiteral("192.0.2.2")})
           == 0;
}

QString routedThrough(const QHostAddress &address)
{
    QByteArray shown;
    if (runProgram(QStringLiteral("ip"),
                   {QStringLiteral("-json"),
                    QStringLiteral("route"),
                    QStringLiteral("get"),
                    address.toString()},
                   &shown)
        != 0) {
        return {};
    }
    // Takes the "dev" field of the first route object in the JSON array that `ip -json route get`
    // prints.
    return QJsonDocument::fromJson(shown)
        .array()
        .first()
        .toObject()
        .value(QStringLiteral("dev"))
        .toString();
}

bool straceWorks()
{
    if (QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty()) {
        return false;
    }
    QProcess probe;
    probe.start(QStringLiteral("strace"),
                {QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("true")});
    // Tracing `true` into /dev/null shows whether strace can attach here, since a refused trace
    // ends with a nonzero exit.
    return probe.waitForFinished(programDeadlineMs) && probe.exitStatus() == QProcess::NormalExit
           && probe.exitCode() == 0;
}

bool waitForFileToContain(const QString &path,
                          const QByteArray &text,
                          std::chrono::milliseconds deadline)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < deadline.count()) {
        // The file is reopened on each round, so one created or rewritten later is seen, and a
        // missing file just means waiting.
        QFile file(path);
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(text)) {
            return true;
        }
        QThread::msleep(pollIntervalMs);
    }
    return false;
}

QStringList entriesNotOwnedBy(const QString &folder, uid_t user, gid_t group)
{
    QStringList foreign;
    QDirIterator entries(folder,
                         QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        struct stat info
        {};
        // lstat judges a symlink by its own owner, not its target. An entry that vanishes or
        // cannot be examined is reported as well.
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
            foreign.append(path);
            continue;
        }
        // The only exception is a regular "*.ext4" file owned by root, with permission bits
        // exactly 0600 and one hard link; its group is not checked. A file with mode 0644, or with
        // a second link, counts as foreign.
        const bool rootsImage = path.endsWith(QStringLiteral(".ext4")) && S_ISREG(info.st_mode)
                                && info.st_uid == 0 && (info.st_mode & 07777) == 0600
                                && info.st_nlink == 1;
        if ((info.st_uid != user || info.st_gid != group) && !rootsImage) {
            foreign.append(path);
        }
    }
    return foreign;
}

QByteArray httpGet(const QHostAddress &address, quint16 port, const QByteArray &path)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < httpDeadlineMs) {
        QTcpSocket socket;
        socket.connectToHost(address, port);
        // A refused connection, or none within one second, means the server is not up yet, so the
        // loop waits and tries again.
        if (socket.waitForConnected(1000)) {
            socket.write("GET " + path + " HTTP/1.0\r\nHost: test\r\n\r\n");
            // Up to the close, however slowly it comes.
            QByteArray answer;
            while (socket.state() == QAbstractSocket::ConnectedState
                   && socket.waitForReadyRead(int(httpDeadlineMs))) {
                answer += socket.readAll();
            }
            // Picks up any bytes that arrived together with the close.
            answer += socket.readAll();
            // A connection that was accepted and then closed with no bytes counts as no answer and
            // is retried.
            if (!answer.isEmpty()) {
                return answer;
            }
        }
        QThread::msleep(pollIntervalMs);
    }
    return {};
}

} // namespace tavolen::testing
