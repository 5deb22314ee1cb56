#pragma once

#include <QProcess>
#include <QString>

#include <memory>

namespace tavolen::testing {

// A desktop of the test's own: Xvfb on a free display, openbox as the window manager and tint2
// as the panel that hosts tray items. Everything it starts ends with it.
class VirtualDesktop
{
public:
    VirtualDesktop();
    ~VirtualDesktop();
    VirtualDesktop(const VirtualDesktop &) = delete;
    VirtualDesktop &operator=(const VirtualDesktop &) = delete;

    // False when a program is missing or the display did not come up; why() says what.
    [[nodiscard]] bool isRunning() const { return m_running; }
    [[nodiscard]] const QString &why() const { return m_why; }
    // ":<number>"
    [[nodiscard]] const QString &display() const { return m_display; }

private:
    bool startProgram(QProcess &process, const QString &program, const QStringList &arguments);

    QProcess m_server;
    QProcess m_windowManager;
    QProcess m_panel;
    QString m_display;
    QString m_why;
    bool m_running = false;
};

} // namespace tavolen::testing
