#pragma once

#include <QString>

namespace tavolen::ui {

// Asks the desktop's file manager to show `path` selected (org.freedesktop.FileManager1); when no
// file manager answers, opens the folder that holds it. Does not check that the path exists and
// reports nothing back.
void revealInFileManager(const QString &path);

} // namespace tavolen::ui
