#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace tavolen::platform {

// The key-value pairs of the "Desktop Entry" group of a desktop entry file, string escapes
// undone. Absent when the file is not UTF-8 or has no such group.
[[nodiscard]] std::optional<QMap<QString, QString>> readDesktopEntry(const QByteArray &file);

// A string value as a desktop entry file holds it: backslashes, line breaks, tabs and a leading
// blank escaped.
[[nodiscard]] QString escapeDesktopEntryValue(const QString &value);

// The Exec value that runs `arguments` as they stand: each argument quoted where it holds a
// reserved character, and percent signs doubled; still to be escaped as a string value. Absent
// when no Exec value can name the program (its path holds "=").
[[nodiscard]] std::optional<QString> desktopEntryExec(const QStringList &arguments);

// The arguments an Exec value (string escapes already undone) runs. Absent when its quoting is
// broken or it holds a field code such as %f.
[[nodiscard]] std::optional<QStringList> desktopEntryExecArguments(const QString &exec);

} // namespace tavolen::platform
