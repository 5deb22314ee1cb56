#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

namespace tavolen::core {

// How one run of an external program ended, with everything it printed.
struct CommandResult
{
    // The program and arguments that were asked for, unchanged.
    QString executablePath;
    QStringList arguments;
    // The exit status; absent when the program never started or did not exit normally.
    std::optional<qint32> terminationStatus;
    // Standard output and standard error together, in the order written, decoded as UTF-8 and
    // trimmed; empty when nothing was printed, the bytes are not valid UTF-8, or nothing started.
    QString output;
    // Why the program was not started (or was ended by the runner); absent when it ran its course.
    std::optional<QString> errorMessage;

    // The reason a caller puts into its own error.
    [[nodiscard]] QString failureDescription() const;
    // Started, exited with status 0, and no error message.
    [[nodiscard]] bool succeeded() const;

    friend bool operator==(const CommandResult &, const CommandResult &) = default;
};

// What a run may set besides the program and its arguments.
struct CommandOptions
{
    // When given, the program's whole environment; otherwise it inherits this process's.
    std::optional<QMap<QString, QString>> environment;
    // When given, the program starts in this folder.
    std::optional<QString> currentDirectoryPath;
    // When given, a program still running then is killed and the run reports it.
    std::optional<std::chrono::milliseconds> deadline;
    // Bytes written to the program's standard input, which is then closed; with none, standard
    // input is the null device.
    QByteArray standardInput;
};

// The one way the system runs an external program: starts it, awaits its end and reports how it
// ended. Never throws: every way a program can go wrong is reported in the result.
class CommandRunning
{
public:
    virtual ~CommandRunning() = default;

    virtual QCoro::Task<CommandResult>
    run(QString executablePath, QStringList arguments, CommandOptions options) = 0;

protected:
    CommandRunning() = default;
    CommandRunning(const CommandRunning &) = default;
    CommandRunning &operator=(const CommandRunning &) = default;
};

} // namespace tavolen::core
