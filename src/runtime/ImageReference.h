#pragma once

#include <QString>
#include <QStringView>

#include <functional>

namespace tavolen::runtime {

// Where the registry host comes from, asked whenever image references are made.
using RegistryHostSource = std::function<QString()>;

// Whether text can serve as the tag of an image reference: a letter, digit or "_", then up to
// 127 more letters, digits, "_", "." or "-".
[[nodiscard]] bool isValidImageTag(QStringView tag);

// Whether every character of text may appear in an image tag (letters, digits, "_", "." and "-").
[[nodiscard]] bool holdsOnlyImageTagCharacters(QStringView text);

// The reference "<registry host>/<repository>:<tag>" that every image of the runtime carries.
[[nodiscard]] QString
makeImageReference(QStringView registryHost, QStringView repository, QStringView tag);

// The reference without the registry it names: "<repository>:<tag>" or "<repository>@<digest>".
// The first name counts as a registry when it holds a "." or a ":" or is "localhost".
[[nodiscard]] QString withoutRegistry(QStringView reference);
// Whether two references name the same image, wherever it is pulled from (a mirror holds the
// same repositories and tags).
[[nodiscard]] bool sameImage(QStringView a, QStringView b);

} // namespace tavolen::runtime
