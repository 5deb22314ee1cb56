#pragma once

#include <QString>
#include <QStringList>

namespace tavolen::testing {

// The X windows of applications as the window manager lists them (a property of the root window
// such as "_NET_CLIENT_LIST" or "_NET_ACTIVE_WINDOW"), by id, as xprop reads them.
[[nodiscard]] QStringList clientWindows(const char *property);

// Those of the windows the window manager lists whose title is `name`.
[[nodiscard]] QStringList windowsNamed(const QString &name);

} // namespace tavolen::testing
