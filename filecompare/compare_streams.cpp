// For pipes, terminals and the like, and a regular file beside one. Each
// file is read into a buffer of its own, by one read() and only once that
// buffer is used up, so that no difference waits for more input than its
// own two bytes. What the two buffers both hold is compared at once, and
// its lines go to standard output before anything more is read.
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "comparisons.h"
#include "difference_lines.h"
#include "held_input.h"
#include "report.h"

namespace {

// Twice the blocks of two regular files: a read of a pipe brings no more
// than the pipe holds, and a regular file beside it is read half as often.
// A 1 GiB file piped from cat against its twin took 0.90 to 0.95 of the
// time it takes in single blocks (medians of three sets of alternating
// runs).
constexpr std::size_t stream_block_size = 2 * block_size;

struct byte_source {
    const compared_file& file;
    held_input held;
    bool at_end = false;
};

// A buffer used up is filled again by one read: what the file has ready,
// or its end, which only a read that finds nothing tells.
void refill_when_used_up(byte_source& source)
{
    if (source.at_end || unused(source.held) > 0)
        return;
    ssize_t got = hold_next_read(source.held, fileno(source.file.stream));
    if (got < 0)
        print_err(source.file.read_error, source.file.name);
    source.at_end = got == 0;
}

// The bytes both buffers hold from `position` on, or, once one file has
// ended, those the other still holds; `position` moves past them.
std::uint64_t compare_held(byte_source& first, byte_source& second, std::uint64_t& position)
{
    compared_runs runs{position, first_unused(first.held), 0, first_unused(second.held), 0};
    if (first.at_end || second.at_end) {
        // One has ended: all the other holds, against no byte.
        runs.first_size = unused(first.held);
        runs.second_size = unused(second.held);
    } else {
        // Both go on: what both hold; the rest waits for the other's next
        // read.
        runs.first_size = runs.second_size = std::min(unused(first.held), unused(second.held));
    }
    std::uint64_t differences = 0;
    for (std::size_t from = 0; !add_differences(runs, from, differences);)
        write_lines();
    first.held.next += runs.first_size;
    second.held.next += runs.second_size;
    position += std::max(runs.first_size, runs.second_size);
    return differences;
}

}  // namespace

std::uint64_t compare_streams(const compared_file& first_file, const compared_file& second_file)
{
    static unsigned char first_bytes[stream_block_size];
    static unsigned char second_bytes[stream_block_size];
    byte_source first{first_file, holding_in(first_bytes, sizeof first_bytes)};
    byte_source second{second_file, holding_in(second_bytes, sizeof second_bytes)};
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
