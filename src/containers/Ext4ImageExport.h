#pragma once

#include "containers/SubordinateIds.h"
#include "core/Error.h"

#include <QString>

#include <optional>

namespace tavolen::containers {

// An ext4 image that could not be read out.
class ImageExportError : public core::Error
{
public:
    using Error::Error;
};

// Reads the file system in an ext4 image without the kernel and writes it out as an
// uncompressed tar stream (pax), the form of an image layer: folders, regular files, symbolic
// and hard links and FIFOs, with their modes, modification times and extended attributes.
// Device nodes and sockets are left out. libext2fs parses the image in this process, which is
// meant to be one of the image's owner and nothing more: what it writes is treated as any other
// layer afterwards.
//
// Owners are written as the container sees them. With `hostIds`, an image whose root folder does
// not belong to root holds them as the host sees the container's ids (as the service writes root
// file systems): the user's ids become 0, their subordinate ids 1 to 65535. An id that is not
// one of the container's becomes 0, and the entry loses its set-id bits, as a change of owner
// takes them. A file capability rooted at the user is rooted at the container's root.
class Ext4ImageExport
{
public:
    // Writes the file system of `imageFile` to the open descriptor `output`. Throws
    // ImageExportError naming the image and, where there is one, the entry at fault.
    static void
    write(const QString &imageFile, int output, const std::optional<IdMapping> &hostIds);
};

} // namespace tavolen::containers
