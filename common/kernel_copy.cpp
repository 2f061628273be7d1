#include "kernel_copy.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "nonblocking.h"

namespace {

// Far more than any one call moves, and within what both calls accept.
constexpr off_t largest_call = off_t{1} << 30;

// copy_file_range also clones on file systems that can, but takes only
// regular files on one kind of file system; sendfile writes to anything.
bool copy_file_range_refused(int error)
{
    return error == EINVAL || error == EXDEV || error == EOPNOTSUPP || error == ENOSYS ||
           error == EBADF;
}

ssize_t move_once(int from, int to, off_t count, bool& use_sendfile)
{
    auto size = static_cast<std::size_t>(std::min(count, largest_call));
    if (!use_sendfile) {
        ssize_t moved = copy_file_range(from, nullptr, to, nullptr, size, 0);
        if (moved >= 0 || !copy_file_range_refused(errno))
            return moved;
        use_sendfile = true;
    }
    return sendfile(to, from, nullptr, size);
}

}  // namespace

off_t copy_in_kernel(int from, int to, off_t count)
{
    bool use_sendfile = false;
    off_t moved = 0;
    while (moved < count) {
        ssize_t once = move_once(from, to, count - moved, use_sendfile);
        if (once == -1 && errno == EINTR)
            continue;
        // Only the destination can be a descriptor left non-blocking. A
        // wait that fails stops the copy where it is; the write that goes
        // on from there meets the same failure and tells it.
        if (once == -1 && would_block(errno) && wait_until_ready(to, POLLOUT))
            continue;
        if (once <= 0)
            break;
        moved += once;
    }
    return moved;
}
