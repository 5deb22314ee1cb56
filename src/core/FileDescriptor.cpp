/*
 * Owns one descriptor, with -1 meaning none. Moving leaves -1 behind, so a moved-from or closed
 * object does nothing when destroyed.
 */
#include "core/FileDescriptor.h"

#include <cerrno>
#include <unistd.h>
#include <utility>

namespace tavolen::core {

FileDescriptor::FileDescriptor(FileDescriptor &&other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
{}

FileDescriptor &FileDescriptor::operator=(FileDescriptor &&other) noexcept
{
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

FileDescriptor::~FileDescriptor()
{
    close();
}

int FileDescriptor::close() noexcept
{
    if (m_fd < 0) {
        return 0;
    }
    // The field is set to -1 before ::close runs, so even a failed close leaves the object empty.
    const int result = ::close(std::exchange(m_fd, -1));
    return result == 0 ? 0 : errno;
}

} // namespace tavolen::core
