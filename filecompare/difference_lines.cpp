#include "difference_lines.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "block_size.h"
#include "difference_line.h"
#include "output.h"

void (*before_writing_lines)() = nullptr;

namespace {

// The span that memcmp passes over at a time: equal ones go by at its full
// speed, and one that holds a difference costs little to search word by
// word. Not a buffer; a page is simply a fair measure of "short".
constexpr std::size_t scan_size = 4096;

// As large as a block compared, so that a block's lines seldom take more
// than one write.
char lines[2 * io_block_size];
char* lines_end = lines;

void add_difference(std::uint64_t position, int first, int second)
{
    if (lines_end > lines + sizeof lines - longest_line)
        write_lines();
    lines_end = format_difference(lines_end, position, first, second);
}

// The index of the first byte from `from` on at which the two differ, or
// `count` when they agree up to it.
std::size_t next_difference(const unsigned char* first, const unsigned char* second,
                            std::size_t from, std::size_t count)
{
    std::size_t i = from;
    for (; i + sizeof(std::uint64_t) <= count; i += sizeof(std::uint64_t)) {
        std::uint64_t a = 0, b = 0;
        std::memcpy(&a, first + i, sizeof a);
        std::memcpy(&b, second + i, sizeof b);
        if (a != b) {
            std::uint64_t differing = a ^ b;
            int bit = std::endian::native == std::endian::little ? std::countr_zero(differing)
                                                                 : std::countl_zero(differing);
            return i + static_cast<std::size_t>(bit / 8);
        }
    }
    while (i < count && first[i] == second[i])
        ++i;
    return i;
}

}  // namespace

std::uint64_t add_differences_within(std::uint64_t position, const unsigned char* first,
                                     const unsigned char* second, std::size_t count)
{
    std::uint64_t differences = 0;
    for (std::size_t span = 0; span < count; span += scan_size) {
        std::size_t span_end = std::min(count, span + scan_size);
        if (std::memcmp(first + span, second + span, span_end - span) == 0)
            continue;
        for (std::size_t i = next_difference(first, second, span, span_end); i < span_end;
             i = next_difference(first, second, i + 1, span_end)) {
            add_difference(position + i, first[i], second[i]);
            ++differences;
        }
    }
    return differences;
}

std::uint64_t add_past_the_shorter(std::uint64_t position, const unsigned char* first,
                                   std::size_t first_size, const unsigned char* second,
                                   std::size_t second_size)
{
    std::size_t from = std::min(first_size, second_size);
    std::size_t to = std::max(first_size, second_size);
    for (std::size_t i = from; i < to; ++i)
        add_difference(position + i, i < first_size ? first[i] : no_byte,
                       i < second_size ? second[i] : no_byte);
    return to - from;
}

void write_lines()
{
    if (before_writing_lines != nullptr)
        before_writing_lines();
    write_output(lines, static_cast<std::size_t>(lines_end - lines));
    lines_end = lines;
}
