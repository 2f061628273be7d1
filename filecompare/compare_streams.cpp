// For pipes, terminals and the like, and a regular file beside one. Each
// file is read into a buffer of its own, by one read() and only once that
// buffer is used up, so that no difference waits for more input than its
// own two bytes, and each line goes to standard output as soon as it is
// known. What the two buffers both hold is compared at once, at the speed
// of memory rather than a call for each byte.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "compared_file.h"
#include "difference_line.h"
#include "nonblocking.h"
#include "output.h"
#include "report.h"

namespace {

struct byte_source {
    const compared_file& file;
    unsigned char bytes[65536]{};
    std::size_t next = 0;
    std::size_t held = 0;
    bool at_end = false;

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

// How many of the `count` bytes at `a` and `b` are equal before the first
// that differs: memcmp passes over equal stretches, the byte it stopped in
// is then found one at a time.
std::size_t equal_before_difference(const unsigned char* a, const unsigned char* b, std::size_t count)
{
    constexpr std::size_t stretch = 256;
    std::size_t equal = 0;
    while (count - equal >= stretch && std::memcmp(a + equal, b + equal, stretch) == 0)
        equal += stretch;
    while (equal < count && a[equal] == b[equal])
        ++equal;
    return equal;
}

void write_difference(std::uint64_t position, int first, int second)
{
    char line[longest_line];
    char* end = format_difference(line, position, first, second);
    write_output(line, static_cast<std::size_t>(end - line));
}

// The bytes both buffers hold, from `position` on, which moves past them;
// returns the differences.
std::uint64_t compare_held(byte_source& first, byte_source& second, std::uint64_t& position)
{
    std::size_t count = std::min(first.left(), second.left());
    const unsigned char* a = first.bytes + first.next;
    const unsigned char* b = second.bytes + second.next;
    std::uint64_t differences = 0;
    for (std::size_t at = 0; at < count; ++at) {
        at += equal_before_difference(a + at, b + at, count - at);
        if (at == count)
            break;
        write_difference(position + at, a[at], b[at]);
        ++differences;
    }
    first.next += count;
    second.next += count;
    position += count;
    return differences;
}

// The bytes one file holds past the other's end, each a difference.
std::uint64_t add_past_the_end(byte_source& longer, bool longer_is_first, std::uint64_t& position)
{
    std::size_t count = longer.left();
    for (std::size_t at = 0; at < count; ++at) {
        int byte = longer.bytes[longer.next + at];
        write_difference(position + at, longer_is_first ? byte : no_byte, longer_is_first ? no_byte : byte);
    }
    longer.next += count;
    position += count;
    return count;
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
        if (first.at_end)
            differences += add_past_the_end(second, false, position);
        else if (second.at_end)
            differences += add_past_the_end(first, true, position);
        else
            differences += compare_held(first, second, position);
    }
    return differences;
}
