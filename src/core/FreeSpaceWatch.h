#pragma once

#include "core/FreeSpace.h"
#include "core/FreeSpaceLedger.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <set>

namespace tavolen::core {

// Watches the free space under the images of the user's running containers, while any runs (as
// the ledger counts them): every `interval` it reads what users other than root may use on each
// file system they lie on, and when that falls under the ledger's margin (the user's own files
// filled the disk, say) it tells `fallingShort` why, so that the containers are stopped before
// their images, which loop devices write with root's rights, reach the blocks kept for root.
// It tells once for the images running then: again only for an image that starts later, or once
// the free space was back above the margin in between. An owner object of the thread it was
// made on.
class FreeSpaceWatch : public QObject
{
    Q_OBJECT

public:
    // Reads the free space of the file system of an open file (FreeSpace::of); may throw.
    using Reading = std::function<FreeSpace(int descriptor, const QString &shownPath)>;
    using FallingShort = std::function<void(const QString &reason)>;

    static constexpr std::chrono::milliseconds defaultInterval{1000};

    FreeSpaceWatch(std::shared_ptr<FreeSpaceLedger> ledger,
                   FallingShort fallingShort,
                   std::chrono::milliseconds interval = defaultInterval,
                   Reading reading = &FreeSpace::of);
    ~FreeSpaceWatch() override;
    FreeSpaceWatch(const FreeSpaceWatch &) = delete;
    FreeSpaceWatch &operator=(const FreeSpaceWatch &) = delete;

    // Whether it reads the free space now: while the ledger counts a running image.
    [[nodiscard]] bool watching() const { return m_timer.isActive(); }
    // Reads the free space once, as each interval does.
    void check();

private:
    void follow();

    std::shared_ptr<FreeSpaceLedger> m_ledger;
    FallingShort m_fallingShort;
    Reading m_reading;
    QTimer m_timer;
    // The ledger's holds that were told about, while the free space stays short under them.
    std::set<quint64> m_told;
    FreeSpaceLedger::Hold m_listening;
};

} // namespace tavolen::core
