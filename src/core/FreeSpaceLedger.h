#pragma once

#include "core/FileDescriptor.h"
#include "core/FreeSpace.h"

#include <QString>
#include <QtGlobal>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <vector>

namespace tavolen::core {

// The one reckoning of a user's free space that every write root makes for them goes through:
// before an image is made, a template copied, a container started or a blob written, what it
// needs counts with what the images of the user's running containers may still take as they fill
// up (their lengths less the blocks they hold: they are sparse, and their loop devices write
// with root's rights, which may take the blocks kept for root) and with the margin kept free,
// against what users other than root may use (FreeSpace). Only images on the file system asked
// about count. Shared by the container manager, its containers, the content store and the
// engine's copies of templates; safe to use from any thread.
class FreeSpaceLedger
{
    struct State;

public:
    // An image counted as running, or a listener told of the holds, until its hold goes.
    class Hold
    {
    public:
        Hold() = default;
        ~Hold();
        Hold(Hold &&other) noexcept;
        Hold &operator=(Hold &&other) noexcept;
        Hold(const Hold &) = delete;
        Hold &operator=(const Hold &) = delete;

        // Lets go of the image or the listener; nothing for an empty hold.
        void release() noexcept;
        [[nodiscard]] bool holds() const noexcept { return m_state != nullptr; }

    private:
        friend class FreeSpaceLedger;
        Hold(std::shared_ptr<State> state, quint64 key)
            : m_state(std::move(state))
            , m_key(key)
        {}

        std::shared_ptr<State> m_state;
        quint64 m_key = 0;
    };

    // The running images on one file system, for a watch of its free space.
    struct RunningFileSystem
    {
        dev_t device = 0;
        // One of the images, held open: its file system is the one to measure.
        std::shared_ptr<const FileDescriptor> image;
        QString shownPath;
        // The holds counted there, each named by a number that is never given again.
        std::vector<quint64> holds;
    };

    explicit FreeSpaceLedger(quint64 keptBytes = FreeSpace::defaultKeptBytes);

    // What stays free beyond the blocks kept for root, whatever is written.
    [[nodiscard]] quint64 keptBytes() const noexcept { return m_keptBytes; }

    // Throws NoSpaceError for `subject` unless `neededBytes` more, besides what the running
    // images on that file system may still take, leave keptBytes() free on the file system of
    // the open `descriptor` (named `shownPath`). Throws FileError when it cannot be measured.
    void require(int descriptor,
                 const QString &shownPath,
                 const QString &subject,
                 quint64 neededBytes) const;
    // What stays untouched on the file system of `descriptor`: keptBytes() and what the running
    // images there may still take. For a write bounded as it goes. Throws FileError.
    [[nodiscard]] quint64 untouchedOn(int descriptor, const QString &shownPath) const;

    // Requires room for the open image `image` (named `shownPath`) to fill up to its length, as
    // require() does for `subject`, and counts it as running from then on, until the hold goes.
    // Throws NoSpaceError, FileError.
    [[nodiscard]] Hold holdToFill(std::shared_ptr<const FileDescriptor> image,
                                  const QString &shownPath,
                                  const QString &subject);
    // Counts the open image as running without asking: one that already runs.
    [[nodiscard]] Hold hold(std::shared_ptr<const FileDescriptor> image, const QString &shownPath);

    // The file systems that running images lie on.
    [[nodiscard]] std::vector<RunningFileSystem> runningFileSystems() const;
    [[nodiscard]] bool holdsAny() const;
    // Calls `changed`, on the thread that took or let go of it, whenever an image's hold is
    // taken or let go of, until the returned hold goes.
    [[nodiscard]] Hold listen(std::function<void()> changed);

private:
    struct State
    {
        struct Entry
        {
            std::shared_ptr<const FileDescriptor> image;
            QString shownPath;
        };

        mutable std::mutex mutex;
        std::map<quint64, Entry> running;
        std::map<quint64, std::function<void()>> listeners;
        quint64 nextKey = 1;

        // Counts the image; called with the mutex held. Returns its key.
        quint64 add(std::shared_ptr<const FileDescriptor> image, const QString &shownPath);
        // Forgets the image or listener of `key`, and tells the listeners.
        void release(quint64 key) noexcept;
        // Tells the listeners; called without the mutex.
        void notify() const;
    };

    // What the running images on the file system `device` may still take, leaving out the image
    // `except` (device and inode) when it is one of them. Called with the mutex held.
    [[nodiscard]] quint64 stillToFillOn(dev_t device, const struct stat *except) const;
    // The free space of `descriptor`'s file system and what the running images there may still
    // take.
    [[nodiscard]] std::pair<FreeSpace, quint64>
    measure(int descriptor, const QString &shownPath, const struct stat *except) const;
    // The hold of the image just counted under `key`, once those who watch are told.
    Hold taken(quint64 key);

    quint64 m_keptBytes;
    std::shared_ptr<State> m_state;
};

} // namespace tavolen::core
