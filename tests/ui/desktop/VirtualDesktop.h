#pragma once

#include "support/Polling.h"

#include <QProcess>
#include <QString>

#include <chrono>

namespace tavolen::testing {

// A desktop of the test's own: Xvfb on a free display, openbox as the window manager and tint2
// as the panel that hosts tray items, each waited for until it serves the screen. It sets this
// process's DISPLAY to its own; everything it starts ends with it.
class VirtualDesktop
{
public:
    // Each program may take the generous deadline to hold its selection; `hurried`, when given,
    // names one that gets only `hurriedDeadline` (a stand-in that never holds it).
    explicit VirtualDesktop(QString hurried = {},
                            std::chrono::milliseconds hurriedDeadline = generousDeadline);
    ~VirtualDesktop();
    VirtualDesktop(const VirtualDesktop &) = delete;
    VirtualDesktop &operator=(const VirtualDesktop &) = delete;

    // False when a program is missing, did not start or did not serve the screen in time; why()
    // says what.
    [[nodiscard]] bool isRunning() const { return m_running; }
    [[nodiscard]] const QString &why() const { return m_why; }
    // ":<number>"
    [[nodiscard]] const QString &display() const { return m_display; }

private:
    // Starts `program` and waits until it holds `selection`; false, with why(), otherwise.
    bool startProgram(QProcess &process,
                      const QString &program,
                      const QStringList &arguments,
                      const char *selection);

    QProcess m_server;
    QProcess m_windowManager;
    QProcess m_panel;
    QString m_hurried;
    std::chrono::milliseconds m_hurriedDeadline;
    QString m_display;
    QString m_why;
    bool m_running = false;
};

} // namespace tavolen::testing
