// Bytes that one read brought in and the program holds, not used yet: the
// rest of a line typed at a terminal whose first character was a key,
// typein's typed text not yet written and what came past its ESC, a
// compared stream's bytes beyond what the other stream has given so far.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct held_input {
    unsigned char* bytes;  // the buffer each read fills from its start
    std::size_t size;
    std::size_t next;  // the first byte not used yet
    std::size_t end;   // past the last byte the read brought
};

// Nothing held yet, in this buffer.
constexpr held_input holding_in(unsigned char* bytes, std::size_t size)
{
    return {bytes, size, 0, 0};
}

std::size_t unused(const held_input& held);
const unsigned char* first_unused(const held_input& held);

// Replaces what is held with what one read_waiting (nonblocking.h) of `fd`
// gives now, never waiting for more; returns what read() returned. A read
// that ends or fails leaves nothing held.
ssize_t hold_next_read(held_input& held, int fd);
