/*
 * Starts a private X server on a display of its own choosing, then a window manager and a tray
 * panel on that display. The constructor first checks that all three executables exist, reads the
 * display number the server writes to a pipe and exports DISPLAY. It then starts the window
 * manager before the panel, and the first failure leaves m_running false with m_why set. A program
 * counts as ready once the server reports an owner of its selection. Every child gets a
 * parent-death signal, and the destructor stops them in reverse order.
 */
#include "VirtualDesktop.h"

#include "support/Polling.h"

#include <QProcessEnvironment>
#include <QStandardPaths>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/prctl.h>
#include <unistd.h>
#include <utility>
#include <xcb/xcb.h>

namespace tavolen::testing {

namespace {

// Whether a client of `display` owns the selection `name`.
bool selectionHeld(const QString &display, const char *name)
{
    // Each check opens and closes its own connection. The server runs with -noreset so that these
    // short connections do not reset it.
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(
        xcb_connect(display.toLatin1().constData(), nullptr), &xcb_disconnect);
    // A failed connection reads as not held, so the poll simply tries again on its next round.
    if (xcb_connection_has_error(connection.get()) != 0) {
        return false;
    }
    // Interns the atom, creating it if needed, then asks who owns that selection. A null reply to
    // either request reads as not held.
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(
            connection.get(),
            xcb_intern_atom(connection.get(), 0, std::uint16_t(std::strlen(name)), name),
            nullptr),
        &std::free);
    if (!atom) {
        return false;
    }
    const std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
        xcb_get_selection_owner_reply(
            connection.get(), xcb_get_selection_owner(connection.get(), atom->atom), nullptr),
        &std::free);
    // XCB_NONE means no client owns the selection yet.
    return owner && owner->owner != XCB_NONE;
}

} // namespace

VirtualDesktop::VirtualDesktop(QString hurried, std::chrono::milliseconds hurriedDeadline)
    : m_hurried(std::move(hurried))
    , m_hurriedDeadline(hurriedDeadline)
{
    // A missing program is reported by name, and nothing is started.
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
    // -displayfd 5 makes the server write its chosen display number to descriptor 5, which the
    // child modifier made a copy of the pipe's write end.
    m_server.start(QStringLiteral("Xvfb"),
                   {QStringLiteral("-displayfd"),
                    QStringLiteral("5"),
                    QStringLiteral("-screen"),
                    QStringLiteral("0"),
                    QStringLiteral("1400x900x24"),
                    QStringLiteral("-nolisten"),
                    QStringLiteral("tcp"),
                    // Otherwise the server resets whenever its last client leaves, as each check
                    // of a selection does, and refuses a program that connects meanwhile.
                    QStringLiteral("-noreset")});
    ::close(writeEnd);
    // The number arrives as text ending in a newline, so "42\n" gives ":42". Because the parent
    // closed its write end first, read() returns 0 if the server dies early, and the empty number
    // reports that.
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
    // Exported in this process too, so a QApplication created afterwards connects to this display.
    m_display = QStringLiteral(":") + QString::fromLatin1(number);
    qputenv("DISPLAY", m_display.toLatin1());
    // Each program is ready once it holds the selection by which it serves screen 0.
    m_running
        = startProgram(
              m_windowManager, QStringLiteral("openbox"), {QStringLiteral("--sm-disable")}, "WM_S0")
          && startProgram(m_panel, QStringLiteral("tint2"), {}, "_NET_SYSTEM_TRAY_S0");
}

VirtualDesktop::~VirtualDesktop()
{
    // The panel and window manager stop before the server they depend on. Each gets 3 seconds
    // after terminate() before it is killed.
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
                                  const QStringList &arguments,
                                  const char *selection)
{
    // DISPLAY is set explicitly in the child's environment. Its output is merged and discarded so
    // it never mixes into the test output.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), m_display);
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process.start(program, arguments);
    if (!process.waitForStarted(int(generousDeadline.count()))) {
        m_why = QStringLiteral("%1 did not start").arg(program);
        return false;
    }
    // Records whether the program exited while polling. waitForFinished(0) checks this without
    // blocking.
    bool ended = false;
    // Polls every 10 ms. The program named by m_hurried gets m_hurriedDeadline, all others the
    // generous deadline.
    const bool held = pollUntil(
        [this, &process, &ended, selection] {
            ended = process.waitForFinished(0);
            return ended || selectionHeld(m_display, selection);
        },
        program == m_hurried ? m_hurriedDeadline : generousDeadline,
        std::chrono::milliseconds(10));
    // An exit fails even though it also ends the poll. For example, an exiting window manager
    // gives "openbox ended (1) before it took the selection WM_S0", and a timeout gives "waited in
    // vain".
    if (!held || ended) {
        m_why = QStringLiteral("%1 %2 before it took the selection %3")
                    .arg(program,
                         ended ? QStringLiteral("ended (%1)").arg(process.exitCode())
                               : QStringLiteral("waited in vain"),
                         QString::fromLatin1(selection));
        return false;
    }
    return true;
}

} // namespace tavolen::testing
