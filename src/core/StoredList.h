#pragma once

#include "core/Files.h"
#include "core/JsonCoding.h"

#include <QFileInfo>
#include <QString>
#include <QUrl>

namespace tavolen::core {

// A list of records kept as one JSON array in a stored file, read and written whole.

// The path of a stored file's URL; throws FileError for a URL that names no local file.
[[nodiscard]] inline QString storedFilePath(const QUrl &fileURL)
{
    const QString path = fileURL.toLocalFile();
    if (!fileURL.isLocalFile() || !fileURL.host().isEmpty() || !path.startsWith(u'/')) {
        throw FileError(fileURL.toString(), QStringLiteral("Not a file on this computer."));
    }
    return path;
}

// Nothing at `path` gives an empty list; anything else that is not a whole, valid list throws
// (FileError, JsonSyntaxError or JsonDecodeError).
template<typename Decode>
[[nodiscard]] auto readStoredList(const QString &path, Decode decode)
{
    using List = decltype(std::declval<const JsonDecoder &>().array(decode));
    if (!QFileInfo::exists(path)) {
        return List();
    }
    const QByteArray bytes = readFile(path);
    return decodeJson(bytes, JsonStyle::StoredFile, [&decode](const JsonDecoder &root) {
        return root.array(decode);
    });
}

// Creates the folder with its parents and replaces the file atomically; throws FileError, and
// then the old file is as it was.
template<typename List, typename Encode>
void writeStoredList(const QString &path, const List &list, Encode encode)
{
    writeFileAtomically(path, writeJson(jsonArray(list, encode), JsonStyle::StoredFile));
}

} // namespace tavolen::core
