#pragma once

#include <QString>
#include <QUuid>

namespace tavolen::core {

// The canonical text of an identifier: 36 characters, hexadecimal digits in upper case, no braces
// ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"). Stored files, service messages and the system log
// write identifiers this way.
[[nodiscard]] QString uuidString(const QUuid &id);

} // namespace tavolen::core
