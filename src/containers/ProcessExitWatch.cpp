#include "containers/ProcessExitWatch.h"

#include "core/Error.h"

#include <QSocketNotifier>

#include <qcoro/qcorosignal.h>

#include <cerrno>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tavolen::containers {

std::unique_ptr<ProcessExitWatch> ProcessExitWatch::open(qint64 pid)
{
    // Glibc 2.36 declares pidfd_open without C linkage; call the kernel directly.
    core::FileDescriptor pidfd(
        static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    if (!pidfd.valid()) {
        if (errno == ESRCH) {
            return nullptr;
        }
        throw core::Error(QStringLiteral("Process %1 cannot be watched: %2")
                              .arg(pid)
                              .arg(core::systemReason(errno)));
    }
    return std::unique_ptr<ProcessExitWatch>(new ProcessExitWatch(std::move(pidfd)));
}

ProcessExitWatch::ProcessExitWatch(core::FileDescriptor pidfd)
    : m_pidfd(std::move(pidfd))
    , m_notifier(new QSocketNotifier(m_pidfd.get(), QSocketNotifier::Read, this))
{
    // A pidfd stays readable once the process has exited: report it once.
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        m_notifier->setEnabled(false);
        emit exited();
    });
}

ProcessExitWatch::~ProcessExitWatch()
{
    // The notifier goes before the descriptor it watches.
    delete m_notifier;
}

bool ProcessExitWatch::hasExited() const
{
    pollfd descriptor{m_pidfd.get(), POLLIN, 0};
    return ::poll(&descriptor, 1, 0) > 0;
}

QCoro::Task<bool> ProcessExitWatch::waitForExit(std::chrono::milliseconds timeout)
{
    if (hasExited()) {
        co_return true;
    }
    co_await qCoro(this, &ProcessExitWatch::exited, timeout);
    co_return hasExited();
}

} // namespace tavolen::containers
