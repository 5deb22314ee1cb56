#pragma once

#include <QString>

#include <optional>

namespace tavolen::servicelink {

// The attributes of a file that the service executable's fingerprint is made of.
struct FileAttributes
{
    std::optional<quint64> size;
    // Seconds since 1970-01-01 00:00 UTC.
    std::optional<double> modificationDate;

    friend bool operator==(const FileAttributes &, const FileAttributes &) = default;
};

// Reads a file's attributes.
class FileAttributeReading
{
public:
    virtual ~FileAttributeReading() = default;

    // Throws core::FileError when the attributes cannot be read.
    [[nodiscard]] virtual FileAttributes attributesOfItem(const QString &path) const = 0;

protected:
    FileAttributeReading() = default;
    FileAttributeReading(const FileAttributeReading &) = default;
    FileAttributeReading &operator=(const FileAttributeReading &) = default;
};

// Reads attributes with stat(2), following symbolic links.
class StatFileAttributeReader final : public FileAttributeReading
{
public:
    [[nodiscard]] FileAttributes attributesOfItem(const QString &path) const override;
};

} // namespace tavolen::servicelink
