#pragma once

#include "core/CommandRunning.h"

namespace tavolen::core {

// The real command runner: starts the program with QProcess on the calling thread (a detached
// one through a go-between forked here) and awaits its end without blocking the event loop.
// Standard output and standard error share one pipe (unless the caller keeps them apart),
// standard input is the null device unless input is given, and there is no time limit unless the
// caller gives a deadline. Holds no state: runs may overlap.
class CommandRunner final : public CommandRunning
{
public:
    QCoro::Task<CommandResult>
    run(QString executablePath, QStringList arguments, CommandOptions options) override;
};

} // namespace tavolen::core
