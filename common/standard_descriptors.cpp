#include "standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

void open_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lower descriptors are open by now, so open() hands out fd.
        int unusable = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        // Status 1 as every failure, but with no message and no key wait:
        // without /dev/null there is nowhere to tell it, and nothing is
        // buffered yet that exit() would have to write out.
        if (unusable != fd)
            std::_Exit(EXIT_FAILURE);
    }
}
