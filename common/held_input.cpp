/*
 * Keeps one read's bytes as the span from next to end.
 */
#include "held_input.h"

#include "nonblocking.h"

std::size_t unused(const held_input& held)
{
    return held.end - held.next;
}

const unsigned char* first_unused(const held_input& held)
{
    return held.bytes + held.next;
}

ssize_t hold_next_read(held_input& held, int fd)
{
    ssize_t got = read_waiting(fd, held.bytes, held.size);
    held.next = 0;
    // At 0 or -1 end becomes 0, matching next, so unused() gives 0.
    held.end = got > 0 ? static_cast<std::size_t>(got) : 0;
    return got;
}
