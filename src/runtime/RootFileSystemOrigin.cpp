/*
 * Stores and compares the record of what a container's root file system was made from. toJson and
 * fromJson map its two fields to a JSON object with the keys imageReference and templateKey, and
 * write stores that object through the container folder's descriptor. Both read overloads turn any
 * core::Error into none, so a record that cannot be opened, read or decoded counts as no reusable
 * origin.
 */
#include "runtime/RootFileSystemOrigin.h"

#include "core/Error.h"
#include "core/Files.h"
#include "core/ImageReference.h"
#include "core/Json.h"

#include <QDir>

namespace tavolen::runtime {

core::JsonValue RootFileSystemOrigin::toJson() const
{
    return core::JsonObjectBuilder()
        .add(QStringLiteral("imageReference"), imageReference)
        .add(QStringLiteral("templateKey"), templateKey)
        .build();
}

RootFileSystemOrigin RootFileSystemOrigin::fromJson(const core::JsonDecoder &decoder)
{
    const core::JsonObjectReader object = decoder.object();
    return RootFileSystemOrigin{
        object.required(QStringLiteral("imageReference"), &core::JsonDecoder::string),
        object.required(QStringLiteral("templateKey"), &core::JsonDecoder::string),
    };
}

namespace {

// The size bound for reading the record: 64 × 1024 = 65536 bytes.
constexpr qint64 largestRecord = qint64{64} * 1024;

} // namespace

bool RootFileSystemOrigin::serves(const RootFileSystemOrigin &other) const
{
    // Both fields must pass sameImage, so templateKey is matched by the image-reference rule and
    // not as plain text.
    return core::ImageReference::sameImage(imageReference, other.imageReference)
           && core::ImageReference::sameImage(templateKey, other.templateKey);
}

std::optional<RootFileSystemOrigin>
RootFileSystemOrigin::read(const core::FolderDescriptor &containerFolder)
{
    try {
        const std::optional<QByteArray> bytes
            = containerFolder.readFileIfPresent(QString(fileName), largestRecord);
        if (!bytes) {
            return std::nullopt;
        }
        // Any core::Error from reading or decoding is caught below and becomes none, so the caller
        // makes a new root file system instead of failing.
        return core::decodeJson(
            *bytes, core::JsonStyle::StoredFile, &RootFileSystemOrigin::fromJson);
    } catch (const core::Error &) {
        return std::nullopt;
    }
}

std::optional<RootFileSystemOrigin> RootFileSystemOrigin::read(const QString &containerDirectory)
{
    try {
        // Opening the folder can throw as well, and that failure also reads as no record.
        return read(core::FolderDescriptor::open(containerDirectory));
    } catch (const core::Error &) {
        return std::nullopt;
    }
}

void RootFileSystemOrigin::write(const core::FolderDescriptor &containerFolder) const
{
    containerFolder.writeFile(QString(fileName),
                              core::writeJson(toJson(), core::JsonStyle::StoredFile));
}

} // namespace tavolen::runtime
