#pragma once

#include "core/FreeSpace.h"

#include <QString>
#include <QtGlobal>

namespace tavolen::core {

// The one count root keeps of a user's free space: what every write it makes for them leaves
// free beyond what it needs (a new image, a copy of a template, a start over an image, a blob, a
// remake's bounds), against what users other than root may use (FreeSpace). The room a running
// image may take is not counted here: it is allocated to the image with the user's rights
// before root writes it (FreeSpace::allocate), so the kernel holds it. Shared by the container
// manager, its containers, the content store and the engine's copies of templates; safe to use
// from any thread.
class FreeSpaceLedger
{
public:
    explicit FreeSpaceLedger(quint64 keptBytes = FreeSpace::defaultKeptBytes)
        : m_keptBytes(keptBytes)
    {}

    // What stays free beyond the blocks kept for root, whatever is written.
    [[nodiscard]] quint64 keptBytes() const noexcept { return m_keptBytes; }

    // Throws NoSpaceError for `subject` unless `neededBytes` more leave keptBytes() free on the
    // file system of the open `descriptor` (named `shownPath`). Throws FileError when it cannot
    // be measured.
    void require(int descriptor,
                 const QString &shownPath,
                 const QString &subject,
                 quint64 neededBytes) const
    {
        FreeSpace::of(descriptor, shownPath).require(subject, neededBytes, m_keptBytes);
    }

private:
    quint64 m_keptBytes;
};

} // namespace tavolen::core
