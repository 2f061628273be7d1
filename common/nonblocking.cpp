/*
 * Loops around read, write and poll that retry at once after a signal, and after EAGAIN sleep in
 * poll before trying the same call again.
 */
#include "nonblocking.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

bool would_block(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

bool wait_until_ready(int fd, short events)
{
    pollfd wanted{fd, events, 0};
    for (;;) {
        if (poll(&wanted, 1, -1) != -1)
            return true;
        if (errno != EINTR)
            return false;
    }
}

ssize_t read_waiting(int fd, void* buffer, std::size_t size)
{
    for (;;) {
        ssize_t got = read(fd, buffer, size);
        if (got >= 0 || (errno != EINTR && !would_block(errno)))
            return got;
        // When the poll fails, errno is the poll's own, no longer EAGAIN.
        if (errno != EINTR && !wait_until_ready(fd, POLLIN))
            return -1;
    }
}

bool write_waiting(int fd, const void* bytes, std::size_t count)
{
    const char* next = static_cast<const char*>(bytes);
    while (count > 0) {
        ssize_t written = write(fd, next, count);
        if (written > 0) {
            next += written;
            // A short write is no failure: after 3 of 10 bytes, the loop goes on with the other 7.
            count -= static_cast<std::size_t>(written);
        } else if (written == 0) {
            // A write that returns 0 sets no errno, so the caller would read a stale one.
            errno = ENOSPC;
            return false;
        } else if (would_block(errno)) {
            if (!wait_until_ready(fd, POLLOUT))
                return false;
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}
