#pragma once

#include "core/CommandRunning.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

namespace tavolen::containers {

// Runs `program` (found by core::findProgram) through `runner` with `input` on its standard
// input, in the C locale, and awaits its end; returns its standard output. Throws
// NetworkCommandError when it cannot start, is killed, outlives `timeout` or exits with a status
// other than 0 (with what it wrote to standard error).
QCoro::Task<QByteArray> runNetworkCommand(std::shared_ptr<core::CommandRunning> runner,
                                          QString program,
                                          QStringList arguments,
                                          QByteArray input = {},
                                          std::chrono::milliseconds timeout
                                          = std::chrono::seconds(30));

} // namespace tavolen::containers
