#pragma once

#include <QStringList>

namespace tavolen::ui {

// Every text key that the code uses only as data (catalog name keys, "sidebar." followed by a
// destination, the language labels); listed here so that the catalogues can be checked against
// them and lupdate sees them.
[[nodiscard]] QStringList textKeysUsedAsData();

} // namespace tavolen::ui
