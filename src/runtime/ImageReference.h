#pragma once

#include <QString>
#include <QStringView>

namespace tavolen::runtime {

// Whether text can serve as the tag of an image reference: a letter, digit or "_", then up to
// 127 more letters, digits, "_", "." or "-".
[[nodiscard]] bool isValidImageTag(QStringView tag);

// Whether every character of text may appear in an image tag (letters, digits, "_", "." and "-").
[[nodiscard]] bool holdsOnlyImageTagCharacters(QStringView text);

// The reference "<registry host>/<repository>:<tag>" that every image of the runtime carries.
[[nodiscard]] QString
makeImageReference(QStringView registryHost, QStringView repository, QStringView tag);

} // namespace tavolen::runtime
