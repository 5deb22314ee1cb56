#pragma once

#include "core/JsonCoding.h"

#include <QByteArrayView>
#include <QString>

namespace tavolen::core {

// The contents of "initfs/installed.json", the marker the installer writes once the init file
// system is in place: which init program the image holds and where it came from. Its presence is
// what the resource check asks for; its members are there for whoever reads the file.
struct TavolenInitFileSystemMarker
{
    qint64 schemaVersion = 0;
    QString initImageReference;
    // Absolute path of the init program (tini) inside the init file system, e.g. "/tini".
    QString init;
    // The file it was copied from and that file's SHA-256 digest in lower-case hexadecimal.
    QString initSource;
    QString initSHA256;

    friend bool operator==(const TavolenInitFileSystemMarker &, const TavolenInitFileSystemMarker &)
        = default;

    [[nodiscard]] JsonValue toJson() const;
    // Every member is required with its JSON type; others are ignored.
    [[nodiscard]] static TavolenInitFileSystemMarker fromJson(const JsonDecoder &decoder);
    // Throws JsonSyntaxError or JsonDecodeError.
    [[nodiscard]] static TavolenInitFileSystemMarker fromDocument(QByteArrayView document);
};

} // namespace tavolen::core
