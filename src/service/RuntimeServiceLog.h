#pragma once

#include <QString>

#include <functional>

namespace tavolen::service {

// Where the service writes one line about its work: its start, each request, each refused or
// dropped peer. Lines name request kinds, project ids, processes and outcomes, never a request's
// or a reply's content.
using RuntimeServiceLog = std::function<void(const QString &line)>;

// The text with every control character written as an escape (\n, \t, \xNN), so that text taken
// from outside (a program's path) cannot start a line of its own.
[[nodiscard]] QString oneLine(const QString &text);

// Writes each line, made one line, to standard error with a single write: the journal keeps it
// under systemd.
[[nodiscard]] RuntimeServiceLog standardErrorLog();

} // namespace tavolen::service
