#include "input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool nothing_yet(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Returns once a read of `fd` would not find it empty: input came, the
// writer went, or an error awaits the read that tells it.
void wait_until_readable(int fd)
{
    pollfd wanted{fd, POLLIN, 0};
    while (poll(&wanted, 1, -1) == -1 && errno == EINTR) {
    }
}

}  // namespace

ssize_t read_waiting(int fd, void* buffer, std::size_t size)
{
    for (;;) {
        ssize_t got = read(fd, buffer, size);
        if (got >= 0 || (errno != EINTR && !nothing_yet(errno)))
            return got;
        if (errno != EINTR)
            wait_until_readable(fd);
    }
}

int getc_waiting(FILE* stream)
{
    for (;;) {
        errno = 0;
        int byte = std::getc(stream);
        if (byte != EOF || !std::ferror(stream) || !nothing_yet(errno))
            return byte;
        // The error was only "nothing yet": the stream reads on.
        std::clearerr(stream);
        wait_until_readable(fileno(stream));
    }
}
