// Installs the Tavolen Runtime resources (runc link, init file system, manifest) into a
// runtime directory.
#include "containers/RuntimeResourceInstaller.h"
#include "core/CommandRunner.h"
#include "core/ImageReference.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <qcoro/qcorotask.h>

#include <cstdio>
#include <optional>

namespace {

using tavolen::containers::RuntimeResourceInstaller;

// Runs the installation and ends the event loop with the program's exit code.
QCoro::Task<> install(RuntimeResourceInstaller installer, QString directory)
{
    // Stays 0 unless install() throws; the queued lambda below copies whatever value it ends with.
    int exitCode = 0;
    try {
        // Any std::exception from the installation ends up as one line on standard error and exit
        // status 1, not as an uncaught exception.
        co_await installer.install();
        // Reached only when install() completed without throwing.
        QTextStream(stdout) << "Tavolen Runtime resources are installed in " << directory << ".\n";
    } catch (const std::exception &error) {
        QTextStream(stderr) << error.what() << '\n';
        exitCode = 1;
    }
    // Queued: the installation can end before the event loop has started.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [exitCode] { QCoreApplication::exit(exitCode); },
        Qt::QueuedConnection);
}

} // namespace

// Builds one installer from the command line and runs it on the event loop; the process's exit
// status is the one install() passes to QCoreApplication::exit().
int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tavolen-install-runtime"));

    // The system's defaults become the option defaults below, so reading the options back at 496
    // gives these same paths when --runc or --tini is not given.
    RuntimeResourceInstaller::Sources sources = RuntimeResourceInstaller::systemSources();
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Installs the Tavolen Runtime resources: a link to runc, the init file "
                       "system holding tini, and runtime.json."));
    parser.addHelpOption();
    const QCommandLineOption directoryOption(
        QStringLiteral("runtime-directory"),
        QStringLiteral("The runtime directory to install into."),
        QStringLiteral("folder"),
        RuntimeResourceInstaller::defaultRuntimeDirectory());
    const QCommandLineOption runcOption(QStringLiteral("runc"),
                                        QStringLiteral("The runc program to link to."),
                                        QStringLiteral("path"),
                                        sources.runc);
    const QCommandLineOption tiniOption(QStringLiteral("tini"),
                                        QStringLiteral("The statically linked tini to install."),
                                        QStringLiteral("path"),
                                        sources.tini);
    // This option has no default value, so isSet() at 501 can tell an absent host from a given
    // one.
    const QCommandLineOption registryHostOption(
        QStringLiteral("registry-host"),
        QStringLiteral("The registry that image references name, a host with an optional port "
                       "(a mirror, or a registry of your own such as 127.0.0.1:5000). Without "
                       "it, a host set before is kept; the default is %1.")
            .arg(tavolen::core::ImageReference::publicRegistry),
        QStringLiteral("host"));
    parser.addOption(directoryOption);
    parser.addOption(runcOption);
    parser.addOption(tiniOption);
    parser.addOption(registryHostOption);
    // QCommandLineParser::process() itself handles --help and unknown options by printing and
    // exiting.
    parser.process(application);
    // No positional arguments are accepted; showHelp(2) prints the help and exits with status 2.
    if (!parser.positionalArguments().isEmpty()) {
        parser.showHelp(2);
    }
    sources.runc = parser.value(runcOption);
    sources.tini = parser.value(tiniOption);

    const QString directory = parser.value(directoryOption);
    std::optional<QString> registryHost;
    // Without --registry-host the installer gets nullopt, which the help text says keeps a host
    // set before.
    if (parser.isSet(registryHostOption)) {
        registryHost = parser.value(registryHostOption);
    }
    // install() is not awaited; it runs up to its first suspension here and ends the event loop
    // through its queued exit.
    auto task = install(
        RuntimeResourceInstaller(
            std::make_shared<tavolen::core::CommandRunner>(), directory, sources, registryHost),
        directory);
    // Returns the exit code that install() passed to QCoreApplication::exit().
    return QCoreApplication::exec();
}
