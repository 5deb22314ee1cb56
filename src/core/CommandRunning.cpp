/*
 * Helpers shared by command runs. They describe a CommandResult as success or failure text, build
 * an environment that forces the C locale, and do the program lookup and executable check made
 * before a start. None of them keeps state between calls.
 */
#include "core/CommandRunning.h"

#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <unistd.h>

namespace tavolen::core {

QString CommandResult::failureDescription() const
{
    // An error message that is present but empty counts as absent here, so the printed output is
    // tried next.
    if (errorMessage && !errorMessage->isEmpty()) {
        return *errorMessage;
    }
    if (!errorOutput.isEmpty()) {
        return errorOutput;
    }
    if (!output.isEmpty()) {
        return output;
    }
    // The detached check comes before the exit status, so a program still running after its grace
    // is never reported as "could not be started".
    if (detachedProcessId) {
        return QStringLiteral("The command was still running when its grace ended.");
    }
    if (!terminationStatus) {
        return QStringLiteral("The command could not be started.");
    }
    // For example, exit status 2 with nothing printed gives "The command finished with exit code
    // 2."
    return QStringLiteral("The command finished with exit code %1.").arg(*terminationStatus);
}

bool CommandResult::succeeded() const
{
    // Comparing the optional with 0 is false when it is absent, so a program that never started
    // fails. Any error message, even an empty one, also fails the run.
    return terminationStatus == 0 && !errorMessage;
}

QMap<QString, QString> environmentInCLocale()
{
    QMap<QString, QString> environment;
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    const QStringList names = system.keys();
    for (const QString &name : names) {
        environment.insert(name, system.value(name));
    }
    // Inserted after the copy, so it replaces any LC_ALL already set; other locale variables pass
    // through unchanged.
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    return environment;
}

bool isExecutableFile(const QString &path)
{
    // POSIX access() with X_OK checks against the real user and group IDs, not the effective ones.
    return QFileInfo(path).isFile() && ::access(QFile::encodeName(path).constData(), X_OK) == 0;
}

QString findProgram(const QString &name)
{
    if (name.contains(QLatin1Char('/'))) {
        // A name with a slash comes back unchecked, even when no such file exists.
        return name;
    }
    QString found = QStandardPaths::findExecutable(name);
    // The sbin folders are searched only when PATH has no match, so a program in PATH always wins.
    if (found.isEmpty()) {
        const QStringList systemFolders{QStringLiteral("/usr/local/sbin"),
                                        QStringLiteral("/usr/sbin"),
                                        QStringLiteral("/sbin")};
        found = QStandardPaths::findExecutable(name, systemFolders);
    }
    return found;
}

} // namespace tavolen::core
