#pragma once

#include "core/FileDescriptor.h"

#include <QObject>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

class QSocketNotifier;

namespace tavolen::containers {

// Watches any process, not only a child of this one, for its exit through a pidfd. Exit
// statuses are not available this way: only a parent can collect them.
class ProcessExitWatch : public QObject
{
    Q_OBJECT

public:
    // A watch on `pid`, or nothing when no such process exists. Throws core::Error when the
    // process cannot be watched.
    [[nodiscard]] static std::unique_ptr<ProcessExitWatch> open(qint64 pid);
    ~ProcessExitWatch() override;

    ProcessExitWatch(const ProcessExitWatch &) = delete;
    ProcessExitWatch &operator=(const ProcessExitWatch &) = delete;

    [[nodiscard]] bool hasExited() const;
    // Whether the process exited before the time-out passed. The watch must outlive the task.
    QCoro::Task<bool> waitForExit(std::chrono::milliseconds timeout);

signals:
    void exited();

private:
    explicit ProcessExitWatch(core::FileDescriptor pidfd);

    core::FileDescriptor m_pidfd;
    QSocketNotifier *m_notifier;
};

} // namespace tavolen::containers
