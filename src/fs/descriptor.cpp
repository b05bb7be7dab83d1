/*
 * Move assignment and release hand the descriptor over; reset and close end it, reset quietly and
 * close with a result.
 */
#include "fs/descriptor.h"

#include <cerrno>
#include <unistd.h>

Descriptor &Descriptor::operator=(Descriptor &&other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

int Descriptor::release()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

void Descriptor::reset(int fd)
{
    // Resetting to the number already held must not close it.
    if (m_fd >= 0 && m_fd != fd) {
        const int saved = errno;
        ::close(m_fd);
        errno = saved;
    }
    m_fd = fd;
}

bool Descriptor::close()
{
    const int fd = release();
    return fd < 0 || ::close(fd) == 0 || errno == EINTR;
}
