// Prints what state requests for projects the service has never seen leave in the real service
// program: its resident memory after a warm-up and after each further round of requests with new
// project ids, and how long a round takes. A request leaves nothing behind once answered, so the
// memory stays where the warm-up left it. The service (the one built beside it, or the program the
// first argument names) serves this process's user on a socket and runtime directory of its own,
// and runs nothing. In a build with AddressSanitizer, run it with
// ASAN_OPTIONS=quarantine_size_mb=0: the sanitizer's quarantine of freed memory otherwise grows
// the service's resident memory by up to its 256 MiB whatever the service keeps.

#include "protocol/TavolenRuntimeServiceRequest.h"
#include "servicelink/TavolenRuntimeServiceSocketClient.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <cstdio>
#include <exception>

namespace {

using tavolen::protocol::TavolenRuntimeServiceRequest;

constexpr int warmUpRequests = 2000;
constexpr int roundRequests = 10000;
constexpr int rounds = 3;

// The resident memory of the process in KiB, from /proc; -1 when it cannot be read.
long residentKibibytes(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').first().toLong();
        }
    }
    return -1;
}

TavolenRuntimeServiceRequest stateOfANewProject()
{
    tavolen::core::Project project;
    project.id = QUuid::createUuid();
    project.name = QStringLiteral("A shop with a long name");
    project.directoryURL = QUrl::fromLocalFile(QStringLiteral("/home/ada/Sites/shop"));
    project.localDomain = QStringLiteral("shop.test");
    project.environmentID = QStringLiteral("apache-php-8.4-mysql-8.4");
    project.createdAt = QDateTime::currentDateTimeUtc();
    return TavolenRuntimeServiceRequest{TavolenRuntimeServiceRequest::State{project}};
}

QCoro::Task<void> askState(QString socket)
{
    tavolen::servicelink::TavolenRuntimeServiceSocketClient client(socket);
    (void)co_await client.send(stateOfANewProject());
}

// Sends `count` state requests with new ids, one connection each; how many were answered.
int sendStates(const QString &socket, int count)
{
    int answered = 0;
    for (int request = 0; request < count; ++request) {
        try {
            QCoro::waitFor(askState(socket));
            ++answered;
        } catch (const std::exception &) {
            // Counted as not answered.
        }
    }
    return answered;
}

} // namespace

int main(int argc, char **argv)
{
    const QCoreApplication application(argc, argv);
    const QTemporaryDir folder;
    const QString socket = folder.filePath(QStringLiteral("service.sock"));
    QProcess service;
    service.setProgram(argc > 1 ? QString::fromLocal8Bit(argv[1])
                                : QStringLiteral(TAVOLEN_SERVICE_PROGRAM));
    service.setArguments({QStringLiteral("--socket"),
                          socket,
                          QStringLiteral("--runtime-directory"),
                          folder.filePath(QStringLiteral("runtime")),
                          QStringLiteral("--application-folder"),
                          QCoreApplication::applicationDirPath()});
    service.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    service.start();
    if (!service.waitForStarted()) {
        std::fprintf(stderr, "the service did not start\n");
        return 1;
    }
    const QDeadlineTimer listening(30000);
    while (!QFile::exists(socket) && !listening.hasExpired()) {
        QThread::msleep(20);
    }
    const qint64 pid = service.processId();

    QElapsedTimer clock;
    clock.start();
    const int warmed = sendStates(socket, warmUpRequests);
    const long start = residentKibibytes(pid);
    std::printf("warm-up: %d of %d state requests with new ids answered in %lld ms; resident "
                "memory %ld KiB\n",
                warmed,
                warmUpRequests,
                static_cast<long long>(clock.elapsed()),
                start);
    for (int round = 1; round <= rounds; ++round) {
        clock.restart();
        const int answered = sendStates(socket, roundRequests);
        const long resident = residentKibibytes(pid);
        std::printf("round %d: %d of %d answered in %lld ms (%.1f µs each); resident memory %ld "
                    "KiB, %+ld KiB since the warm-up (%+.1f bytes a request)\n",
                    round,
                    answered,
                    roundRequests,
                    static_cast<long long>(clock.elapsed()),
                    1000.0 * double(clock.elapsed()) / roundRequests,
                    resident,
                    resident - start,
                    1024.0 * double(resident - start) / (double(round) * roundRequests));
    }
    service.terminate();
    service.waitForFinished();
    return 0;
}
