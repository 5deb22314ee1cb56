#pragma once

#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tavolen::testing {

// A FIFO made at `path`, where a reader expects a file. No reader may wait for a writer: one that
// does is set free after a few seconds (it then reads nothing) and fails the test, which would
// otherwise hang.
class FifoAtPath
{
public:
    explicit FifoAtPath(const QString &path)
        : m_path(QFile::encodeName(path))
    {
        EXPECT_EQ(::mkfifo(m_path.constData(), 0600), 0) << m_path.constData();
        m_rescuer = std::thread([this] {
            std::unique_lock lock(m_mutex);
            if (!m_done.wait_for(lock, std::chrono::seconds(5), [this] { return m_finished; })) {
                // Opens only when a reader waits; never blocks.
                const int writer = ::open(m_path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (writer >= 0) {
                    m_readerWaited = true;
                    ::close(writer);
                }
            }
        });
    }
    ~FifoAtPath()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_all();
        m_rescuer.join();
        EXPECT_FALSE(m_readerWaited) << "a reader waited for a writer of " << m_path.constData();
    }
    FifoAtPath(const FifoAtPath &) = delete;
    FifoAtPath &operator=(const FifoAtPath &) = delete;

private:
    QByteArray m_path;
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    bool m_readerWaited = false;
    std::thread m_rescuer;
};

} // namespace tavolen::testing
