#pragma once

#include "core/CommandRunning.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

namespace tavolen::containers {

// What an `ip` or `iptables` run left behind.
struct NetworkCommandResult
{
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;
};

// Runs `program` (found by core::findProgram) through `runner` with `input` on its standard
// input, in the C locale, and awaits its end. Throws NetworkCommandError when it cannot start,
// is killed or outlives `timeout`; returns its exit code and output otherwise.
QCoro::Task<NetworkCommandResult>
runNetworkCommandUnchecked(std::shared_ptr<core::CommandRunning> runner,
                           QString program,
                           QStringList arguments,
                           QByteArray input = {},
                           std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The same, and a non-zero exit code throws NetworkCommandError with the command's error
// output; returns the standard output.
QCoro::Task<QByteArray> runNetworkCommand(std::shared_ptr<core::CommandRunning> runner,
                                          QString program,
                                          QStringList arguments,
                                          QByteArray input = {},
                                          std::chrono::milliseconds timeout
                                          = std::chrono::seconds(30));

} // namespace tavolen::containers
