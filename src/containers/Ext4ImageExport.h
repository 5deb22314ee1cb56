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
// uncompressed tar stream (pax), the form of an image layer: folders, regular files (those with
// holes as sparse entries, their holes not written; space reserved but never written, which
// reads as zeros, is a hole), symbolic and hard links and FIFOs, with
// their modes, modification times and extended attributes. Names go out byte for byte, UTF-8 or
// not, whatever the locale (the stream's header character set is binary). Device nodes and
// sockets are left out. libext2fs parses the image in this process, which is meant to be one of
// the image's owner and nothing more: what it writes is treated as any other layer afterwards.
//
// Ids are written as the container sees them. With `hostIds`, an image whose root folder does
// not belong to root holds them as the host sees the container's ids (as the service writes root
// file systems): the user's ids become 0, their subordinate ids 1 to 65535. This holds for
// owners, for the users and groups ACLs name (ACLs go out in the form of their extended
// attribute, not ext4's own), and for the root of a file capability (which goes out in the
// namespaced form, rooted at the container's root). An id that is none of the container's, a
// capability of another user and a malformed ACL or capability fail the export, naming the entry:
// nothing is given to someone else. The root's lost+found of such an image, host root's as mke2fs
// makes it, is left out but for what it holds: the image it goes into has its own.
class Ext4ImageExport
{
public:
    // Writes the file system of `imageFile` to the open descriptor `output`. Throws
    // ImageExportError naming the image and, where there is one, the entry at fault.
    static void
    write(const QString &imageFile, int output, const std::optional<IdMapping> &hostIds);
};

} // namespace tavolen::containers
