// For pipes, terminals and the like, and a regular file beside one. Each
// file is read into a buffer of its own, by one read() and only once that
// buffer is used up, so that no difference waits for more input than its
// own two bytes. What the two buffers both hold is compared at once, and
// its lines go to standard output before anything more is read.
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "compared_file.h"
#include "difference_lines.h"
#include "nonblocking.h"
#include "report.h"

namespace {

struct byte_source {
    const compared_file& file;
    unsigned char bytes[65536]{};
    std::size_t next = 0;
    std::size_t held = 0;
    bool at_end = false;

    const unsigned char* unused() const { return bytes + next; }
    std::size_t left() const { return held - next; }
};

// A buffer used up is filled again by one read: what the file has ready,
// or its end, which only a read that finds nothing tells.
void refill_when_used_up(byte_source& source)
{
    if (source.at_end || source.left() > 0)
        return;
    ssize_t got = read_waiting(fileno(source.file.stream), source.bytes, sizeof source.bytes);
    if (got < 0)
        print_err(source.file.read_error, source.file.name);
    source.next = 0;
    source.held = static_cast<std::size_t>(got);
    source.at_end = got == 0;
}

// The bytes both buffers hold from `position` on, or, once one file has
// ended, those the other still holds; `position` moves past them.
std::uint64_t compare_held(byte_source& first, byte_source& second, std::uint64_t& position)
{
    std::size_t first_count = first.left(), second_count = second.left();
    if (!first.at_end && !second.at_end)
        first_count = second_count = std::min(first_count, second_count);
    std::size_t both = std::min(first_count, second_count);
    std::uint64_t differences =
        add_differences_within(position, first.unused(), second.unused(), both) +
        add_past_the_shorter(position, first.unused(), first_count, second.unused(), second_count);
    first.next += first_count;
    second.next += second_count;
    position += std::max(first_count, second_count);
    return differences;
}

}  // namespace

std::uint64_t compare_streams(const compared_file& first_file, const compared_file& second_file)
{
    byte_source first{first_file};
    byte_source second{second_file};
    std::uint64_t differences = 0;
    std::uint64_t position = 1;
    for (;;) {
        // In the order in which reading both one byte at a time in step
        // would meet a failed read.
        refill_when_used_up(first);
        refill_when_used_up(second);
        if (first.at_end && second.at_end)
            break;
        differences += compare_held(first, second, position);
        write_lines();
    }
    return differences;
}
