/*
 * Runs a timer only while the ledger holds any running image, and on each tick measures every
 * running file system against the ledger's kept bytes, calling the falling-short callback when a
 * short file system carries a hold not yet told about. The ledger's listener posts follow() onto
 * this object's thread, so the timer is only touched there. Between ticks m_told keeps just the
 * holds that were still short, so recovery above the margin, or a later hold, leads to another
 * message.
 */
#include "core/FreeSpaceWatch.h"

#include "core/Error.h"

#include <QMetaObject>
#include <QPointer>

#include <algorithm>

namespace tavolen::core {

FreeSpaceWatch::FreeSpaceWatch(std::shared_ptr<FreeSpaceLedger> ledger,
                               FallingShort fallingShort,
                               std::chrono::milliseconds interval,
                               Reading reading)
    : m_ledger(std::move(ledger))
    , m_fallingShort(std::move(fallingShort))
    , m_reading(std::move(reading))
{
    m_timer.setInterval(interval);
    connect(&m_timer, &QTimer::timeout, this, &FreeSpaceWatch::check);
    // A hold may be let go of on another thread: the timer is started and stopped on this one.
    QPointer<FreeSpaceWatch> self(this);
    m_listening = m_ledger->listen([self] {
        if (self) {
            // Checked again when the queued call runs, since the watch may have been destroyed
            // after it was posted.
            QMetaObject::invokeMethod(self, [self] {
                if (self) {
                    self->follow();
                }
            });
        }
    });
    // Starts the timer at once when holds already existed before listening began.
    follow();
}

FreeSpaceWatch::~FreeSpaceWatch() = default;

void FreeSpaceWatch::follow()
{
    const bool running = m_ledger->holdsAny();
    if (running && !m_timer.isActive()) {
        m_timer.start();
    } else if (!running) {
        m_timer.stop();
        // Once nothing runs, the containers that start next are told about afresh.
        m_told.clear();
    }
}

void FreeSpaceWatch::check()
{
    const quint64 margin = m_ledger->keptBytes();
    std::set<quint64> stillShort;
    for (const FreeSpaceLedger::RunningFileSystem &fileSystem : m_ledger->runningFileSystems()) {
        quint64 free = 0;
        try {
            free = m_reading(fileSystem.image->get(), fileSystem.shownPath).bytes();
        } catch (const Error &) {
            // Not measured this time; the next interval tries again.
            continue;
        }
        if (free >= margin) {
            continue;
        }
        // With m_told {1, 2} and holds {2, 3}, hold 3 is new and the message goes out.
        const bool anyNew = std::any_of(fileSystem.holds.begin(),
                                        fileSystem.holds.end(),
                                        [this](quint64 hold) { return m_told.count(hold) == 0; });
        stillShort.insert(fileSystem.holds.begin(), fileSystem.holds.end());
        if (anyNew) {
            m_fallingShort(QStringLiteral("The file system of %1 has %2 free for users other than "
                                          "root, under the %3 kept free: the running containers "
                                          "are stopped before their images take the blocks the "
                                          "file system keeps for root.")
                               .arg(fileSystem.shownPath,
                                    FreeSpace::sizeText(free),
                                    FreeSpace::sizeText(margin)));
        }
    }
    m_told = std::move(stillShort);
}

} // namespace tavolen::core
