#pragma once

#include "core/JsonCoding.h"

#include <QLatin1String>
#include <QString>

#include <optional>

namespace tavolen::runtime {

// What a container's root file system was made from, kept as "rootfs.json" beside
// "rootfs.ext4". A root file system found on disk is used again only for the same image and
// template key, so a container keeps its data across changes that leave both alone (a database
// whose environment gained another PHP version) and is made anew for a new image.
struct RootFileSystemOrigin
{
    static constexpr QLatin1String fileName{"rootfs.json"};

    QString imageReference;
    QString templateKey;

    friend bool operator==(const RootFileSystemOrigin &, const RootFileSystemOrigin &) = default;

    [[nodiscard]] core::JsonValue toJson() const;
    [[nodiscard]] static RootFileSystemOrigin fromJson(const core::JsonDecoder &decoder);

    // The record in `containerDirectory`; none when it is missing or cannot be read.
    [[nodiscard]] static std::optional<RootFileSystemOrigin>
    read(const QString &containerDirectory);
    // Writes the record into `containerDirectory` whole and atomically. Throws core::FileError.
    void write(const QString &containerDirectory) const;
};

} // namespace tavolen::runtime
