#include "VirtualDesktop.h"

#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace tavolen::testing {

VirtualDesktop::VirtualDesktop()
{
    for (const char *program : {"Xvfb", "openbox", "tint2"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty()) {
            m_why = QStringLiteral("%1 is not installed").arg(QString::fromLatin1(program));
            return;
        }
    }
    // Xvfb picks a free display and writes its number to the descriptor it is given.
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) {
        m_why = QStringLiteral("no pipe for Xvfb");
        return;
    }
    const int readEnd = pipeEnds[0];
    const int writeEnd = pipeEnds[1];
    // The desktop dies with the test, even one that crashes: otherwise it keeps the test's
    // output open and CTest waits for it until its time-out.
    m_server.setChildProcessModifier([writeEnd, readEnd] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(readEnd);
        ::dup2(writeEnd, 5);
    });
    m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_server.start(QStringLiteral("Xvfb"),
                   {QStringLiteral("-displayfd"),
                    QStringLiteral("5"),
                    QStringLiteral("-screen"),
                    QStringLiteral("0"),
                    QStringLiteral("1400x900x24"),
                    QStringLiteral("-nolisten"),
                    QStringLiteral("tcp")});
    ::close(writeEnd);
    QByteArray number;
    char byte = 0;
    while (::read(readEnd, &byte, 1) == 1 && byte != '\n') {
        number.append(byte);
    }
    ::close(readEnd);
    if (number.isEmpty()) {
        m_why = QStringLiteral("Xvfb did not start");
        return;
    }
    m_display = QStringLiteral(":") + QString::fromLatin1(number);
    qputenv("DISPLAY", m_display.toLatin1());
    if (!startProgram(
            m_windowManager, QStringLiteral("openbox"), {QStringLiteral("--sm-disable")})) {
        return;
    }
    QThread::msleep(300);
    if (!startProgram(m_panel, QStringLiteral("tint2"), {})) {
        return;
    }
    QThread::msleep(700);
    m_running = true;
}

VirtualDesktop::~VirtualDesktop()
{
    for (QProcess *process : {&m_panel, &m_windowManager, &m_server}) {
        if (process->state() != QProcess::NotRunning) {
            process->terminate();
            if (!process->waitForFinished(3000)) {
                process->kill();
                process->waitForFinished(3000);
            }
        }
    }
}

bool VirtualDesktop::startProgram(QProcess &process,
                                  const QString &program,
                                  const QStringList &arguments)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), m_display);
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process.start(program, arguments);
    if (!process.waitForStarted(5000)) {
        m_why = QStringLiteral("%1 did not start").arg(program);
        return false;
    }
    return true;
}

} // namespace tavolen::testing
