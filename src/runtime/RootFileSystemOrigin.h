#pragma once

#include "core/FolderDescriptor.h"
#include "core/JsonCoding.h"

#include <QLatin1String>
#include <QString>

#include <optional>

namespace tavolen::runtime {

// What a container's root file system was made from, kept as "rootfs.json" beside
// "rootfs.ext4". A root file system found on disk is used again only for the same image (by
// repository and tag or digest, whichever registry it came from) and template key, so a
// container keeps its data across changes that leave both alone (a database whose environment
// gained another PHP version, a registry mirror) and is made anew for a new image.
struct RootFileSystemOrigin
{
    static constexpr QLatin1String fileName{"rootfs.json"};

    QString imageReference;
    QString templateKey;

    friend bool operator==(const RootFileSystemOrigin &, const RootFileSystemOrigin &) = default;

    // Whether a root file system of this origin serves `other`.
    [[nodiscard]] bool serves(const RootFileSystemOrigin &other) const;

    [[nodiscard]] core::JsonValue toJson() const;
    [[nodiscard]] static RootFileSystemOrigin fromJson(const core::JsonDecoder &decoder);

    // The record in the container's folder (read with a size bound, a regular file only); none
    // when it is missing or cannot be read.
    [[nodiscard]] static std::optional<RootFileSystemOrigin>
    read(const core::FolderDescriptor &containerFolder);
    [[nodiscard]] static std::optional<RootFileSystemOrigin>
    read(const QString &containerDirectory);
    // Writes the record into the container's folder whole and atomically, for the folder's
    // owner. Throws core::FileError.
    void write(const core::FolderDescriptor &containerFolder) const;
};

} // namespace tavolen::runtime
