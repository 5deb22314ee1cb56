#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>
#include <stop_token>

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
    // Standard output alone when the run kept standard error apart.
    QString output;
    // Standard error, decoded and trimmed like `output`, when the run kept it apart; else empty.
    QString errorOutput;
    // Why the program was not started (or was ended by the runner); absent when it ran its course.
    std::optional<QString> errorMessage;
    // The process of a detached program that still ran when its grace ended (see
    // CommandOptions::detachedGrace); absent when it ended by then or did not start.
    std::optional<qint64> detachedProcessId;

    // The reason a caller puts into its own error: the error message, else the error output
    // kept apart, else the output, else a sentence about how the program ended.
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
    // A stop asked for here kills the program (or keeps it from starting), and the run reports
    // it; asked for on another thread, it takes this thread's event loop.
    std::stop_token stop;
    // Bytes written to the program's standard input, which is then closed; with none, standard
    // input is the null device.
    QByteArray standardInput;
    // Keep standard error apart from standard output (in CommandResult::errorOutput), for
    // callers that parse what a program prints.
    bool separateErrorOutput = false;
    // When given, the program's standard output is this open descriptor, which the caller keeps
    // open until the run ends, and so is its standard error unless it is kept apart (then in
    // CommandResult::errorOutput); the result's output is then empty.
    std::optional<int> outputDescriptor;
    // When given, the program is started detached, as a desktop starts an opener: in a session of
    // its own, with the null device as standard input, output and error, every signal's default
    // action and no other descriptor of this process's, as the child of a go-between process
    // that watches it for this long and then ends. It is never this process's child (but for a
    // process that adopts orphans, a subreaper, which gets it back), and nothing of the run or of
    // this process, nor their end, ever ends it: a stop ends only the wait. The run reports how
    // the program ended when it ended within the grace, else its process in
    // CommandResult::detachedProcessId. deadline, standardInput, separateErrorOutput and
    // outputDescriptor are not used, nor is this option with asUser.
    std::optional<std::chrono::milliseconds> detachedGrace;

    // A program run as another user is that user's own process: they can attach to it and take
    // whatever it holds, so it is handed nothing of this process's.
    struct AsUser
    {
        quint32 userId = 0;
        quint32 groupId = 0;
        // The run ends, the program killed, when it has written nothing for this long.
        std::chrono::milliseconds idleLimit{std::chrono::minutes(1)};
        // With outputDescriptor: the bytes of standard output that may go into it; the run ends,
        // the program killed, past them.
        quint64 outputLimit = 0;
        // With outputDescriptor: the bytes that must stay free on its file system, as a user
        // other than root may use them (never the blocks kept for root); the run ends, the
        // program killed, when a copy would leave less.
        quint64 outputKeptFree = 0;

        friend bool operator==(const AsUser &, const AsUser &) = default;
    };
    // When given, the program runs as that user and group, without supplementary groups or
    // capabilities and unable to gain privileges, in "/" of the host's mount namespace (see
    // hostMountNamespace()), in a session, process group and session keyring of its own, with
    // every limit at the first process's (PID 1's, the system's defaults) where this process's
    // are not lower, every signal's default action and none blocked, the umask 022, the nice
    // value 0, the default I/O priority and an OOM score adjustment of 0, with every descriptor
    // above standard error closed, and is killed when this process ends (strictly, the thread
    // that runs it); until exec, no process of the user's can attach to it. It is started
    // through tavolen-run-as-user beside this process's program, which drops to the user in a
    // process of its own: a program the user stops holds nothing of this process's, and the run's
    // limits end it. Its environment is
    // PATH, LC_ALL=C and the user's HOME, nothing of this process's. When the run ends, what is
    // left of its process group is killed, and so is every process of the user's that left the
    // group and comes back to this process, which a run makes a subreaper (containers' first
    // processes, in user namespaces root made, are left alone). Its standard output and standard
    // error are pipes this process reads: standard output is copied into outputDescriptor when
    // there is one (which the program never holds), and standard error is kept apart; of what the
    // result keeps, only the last keptOutputBytes bytes each. environment and currentDirectoryPath
    // are not used.
    std::optional<AsUser> asUser;

    friend bool operator==(const CommandOptions &, const CommandOptions &) = default;
};

// What the result keeps of each output of a program run as another user: its end.
constexpr qsizetype keptOutputBytes = 4096;

// This process's environment with LC_ALL=C, for programs whose messages a caller reads.
[[nodiscard]] QMap<QString, QString> environmentInCLocale();

// Whether `path` is a regular file (links followed) that this process may execute: the check
// a run makes before it starts anything.
[[nodiscard]] bool isExecutableFile(const QString &path);

// `name` itself when it holds a '/'; otherwise the executable of that name in PATH, then in the
// sbin folders, where Debian keeps system programs (ip, iptables, runc, mke2fs) out of an
// ordinary user's PATH. Empty when there is none.
[[nodiscard]] QString findProgram(const QString &name);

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
