// Runs a program on a virtual desktop of its own, for the screenshot scripts:
//   tavolen-virtual-desktop <program> [<argument>...]
// Its exit code is the program's; the desktop ends with it.
#include "VirtualDesktop.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTextStream>

int main(int argc, char **argv)
{
    if (argc < 2) {
        QTextStream(stderr) << "usage: tavolen-virtual-desktop <program> [<argument>...]\n";
        return 2;
    }
    const QCoreApplication application(argc, argv);
    const tavolen::testing::VirtualDesktop desktop;
    if (!desktop.isRunning()) {
        QTextStream(stderr) << "no virtual desktop: " << desktop.why() << '\n';
        return 1;
    }
    QStringList arguments;
    for (int index = 2; index < argc; ++index) {
        arguments.append(QString::fromLocal8Bit(argv[index]));
    }
    QProcess program;
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(QString::fromLocal8Bit(argv[1]), arguments);
    if (!program.waitForFinished(-1) || program.exitStatus() != QProcess::NormalExit) {
        QTextStream(stderr) << argv[1] << ": " << program.errorString() << '\n';
        return 1;
    }
    return program.exitCode();
}
