/*
 * Tracks the images being filled for a user and the listeners waiting on changes, all in one
 * mutex-guarded State shared by every Hold. Keys come from a single counter and are never reused,
 * and each Hold removes its key when it is destroyed and then tells the listeners. require() and
 * holdToFill() measure the free space on a file system together with what the other running images
 * on that device may still fill. holdToFill() registers the image before releasing the lock, so
 * the next check already counts it.
 */
#include "core/FreeSpaceLedger.h"

#include "core/Error.h"
#include "core/Files.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <sys/stat.h>
#include <utility>

namespace tavolen::core {

namespace {

struct stat statusOf(int descriptor, const QString &shownPath)
{
    struct stat status
    {};
    if (::fstat(descriptor, &status) != 0) {
        throw FileError(shownPath, systemReason(errno));
    }
    return status;
}

} // namespace

FreeSpaceLedger::Hold::~Hold()
{
    release();
}

// The moved-from Hold is left with a null state, so its destructor releases nothing.
FreeSpaceLedger::Hold::Hold(Hold &&other) noexcept
    : m_state(std::move(other.m_state))
    , m_key(other.m_key)
{}

FreeSpaceLedger::Hold &FreeSpaceLedger::Hold::operator=(Hold &&other) noexcept
{
    if (this != &other) {
        // The key this Hold already had is released before it takes over the other one.
        release();
        m_state = std::move(other.m_state);
        m_key = other.m_key;
    }
    return *this;
}

void FreeSpaceLedger::Hold::release() noexcept
{
    // Exchanging the state for null means a second release, or a release on a moved-from Hold,
    // does nothing.
    if (const std::shared_ptr<State> state = std::exchange(m_state, nullptr)) {
        state->release(m_key);
    }
}

// Images and listeners draw their keys from one counter, so erasing the key from both maps touches
// only the entry that owns it.
void FreeSpaceLedger::State::release(quint64 key) noexcept
{
    {
        const std::scoped_lock lock(mutex);
        running.erase(key);
        listeners.erase(key);
    }
    notify();
}

void FreeSpaceLedger::State::notify() const
{
    // The listeners are copied under the lock and called after it is released, so a listener can
    // call back into the ledger, which takes the same mutex.
    std::vector<std::function<void()>> told;
    {
        const std::scoped_lock lock(mutex);
        for (const auto &[key, listener] : listeners) {
            told.push_back(listener);
        }
    }
    for (const std::function<void()> &listener : told) {
        listener();
    }
}

FreeSpaceLedger::FreeSpaceLedger(quint64 keptBytes)
    : m_keptBytes(keptBytes)
    , m_state(std::make_shared<State>())
{}

// Callers hold the mutex while this runs over the running images.
quint64 FreeSpaceLedger::stillToFillOn(dev_t device, const struct stat *except) const
{
    quint64 total = 0;
    for (const auto &[key, entry] : m_state->running) {
        struct stat status
        {};
        // An image that cannot be looked at is closed or gone: it takes nothing more.
        if (::fstat(entry.image->get(), &status) != 0 || status.st_dev != device) {
            continue;
        }
        // The image being checked is skipped because its own still-to-fill amount is passed
        // separately as the need.
        if (except != nullptr && status.st_ino == except->st_ino
            && status.st_dev == except->st_dev) {
            continue;
        }
        total += FreeSpace::stillToFill(status);
    }
    return total;
}

std::pair<FreeSpace, quint64>
FreeSpaceLedger::measure(int descriptor, const QString &shownPath, const struct stat *except) const
{
    // The device is taken from except when it is given, which saves a second fstat.
    const dev_t device
        = except != nullptr ? except->st_dev : statusOf(descriptor, shownPath).st_dev;
    return {FreeSpace::of(descriptor, shownPath), stillToFillOn(device, except)};
}

void FreeSpaceLedger::require(int descriptor,
                              const QString &shownPath,
                              const QString &subject,
                              quint64 neededBytes) const
{
    // The lock is held across the measurement, so an image registered concurrently cannot slip in
    // between the measurement and the check.
    const std::scoped_lock lock(m_state->mutex);
    const auto [space, running] = measure(descriptor, shownPath, nullptr);
    space.require(subject, neededBytes, m_keptBytes, running);
}

quint64 FreeSpaceLedger::untouchedOn(int descriptor, const QString &shownPath) const
{
    const std::scoped_lock lock(m_state->mutex);
    // The result is the kept bytes plus what the running images on that device may still fill.
    return m_keptBytes + stillToFillOn(statusOf(descriptor, shownPath).st_dev, nullptr);
}

FreeSpaceLedger::Hold FreeSpaceLedger::holdToFill(std::shared_ptr<const FileDescriptor> image,
                                                  const QString &shownPath,
                                                  const QString &subject)
{
    quint64 key = 0;
    {
        const std::scoped_lock lock(m_state->mutex);
        const struct stat status = statusOf(image->get(), shownPath);
        const auto [space, running] = measure(image->get(), shownPath, &status);
        // The need is the image's own length less the blocks it already holds. A 20 GiB image
        // holding 5 GiB needs 15 GiB.
        space.require(subject, FreeSpace::stillToFill(status), m_keptBytes, running);
        // Counted before the lock goes: a start asked about next counts this one's image.
        key = m_state->add(std::move(image), shownPath);
    }
    return taken(key);
}

FreeSpaceLedger::Hold FreeSpaceLedger::hold(std::shared_ptr<const FileDescriptor> image,
                                            const QString &shownPath)
{
    quint64 key = 0;
    {
        const std::scoped_lock lock(m_state->mutex);
        // This registers the image without checking any space.
        key = m_state->add(std::move(image), shownPath);
    }
    return taken(key);
}

quint64 FreeSpaceLedger::State::add(std::shared_ptr<const FileDescriptor> image,
                                    const QString &shownPath)
{
    const quint64 key = nextKey++;
    running.emplace(key, Entry{std::move(image), shownPath});
    return key;
}

FreeSpaceLedger::Hold FreeSpaceLedger::taken(quint64 key)
{
    Hold taken(m_state, key);
    // Listeners are told only after the caller has released the mutex.
    m_state->notify();
    return taken;
}

std::vector<FreeSpaceLedger::RunningFileSystem> FreeSpaceLedger::runningFileSystems() const
{
    const std::scoped_lock lock(m_state->mutex);
    std::vector<RunningFileSystem> found;
    for (const auto &[key, entry] : m_state->running) {
        struct stat status
        {};
        if (::fstat(entry.image->get(), &status) != 0) {
            continue;
        }
        // Images are grouped by device. The first readable image on each device stands for that
        // device, and every key on it is listed in holds.
        auto same = std::find_if(found.begin(), found.end(), [&status](const auto &fileSystem) {
            return fileSystem.device == status.st_dev;
        });
        if (same == found.end()) {
            found.push_back(RunningFileSystem{status.st_dev, entry.image, entry.shownPath, {}});
            same = std::prev(found.end());
        }
        same->holds.push_back(key);
    }
    return found;
}

bool FreeSpaceLedger::holdsAny() const
{
    const std::scoped_lock lock(m_state->mutex);
    return !m_state->running.empty();
}

FreeSpaceLedger::Hold FreeSpaceLedger::listen(std::function<void()> changed)
{
    const std::scoped_lock lock(m_state->mutex);
    // The listener's key comes from the same counter as the image keys, so the two can never
    // collide.
    const quint64 key = m_state->nextKey++;
    m_state->listeners.emplace(key, std::move(changed));
    return Hold(m_state, key);
}

} // namespace tavolen::core
