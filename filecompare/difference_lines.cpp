#include "difference_lines.h"

#include <algorithm>
#include <cstring>

#include "comparisons.h"
#include "difference_line.h"
#include "output.h"

namespace {

// The span that memcmp passes over at a time: equal ones go by at its full
// speed, and one that holds a difference costs little to search byte by
// byte (a search a word at a time was no faster, on two random files or on
// files that differ in a few bytes). Not a buffer; a page is simply a fair
// measure of "short".
constexpr std::size_t scan_size = 4096;

// As large as a block compared, so that a block's lines seldom take more
// than one write.
char lines[block_size];
char* lines_end = lines;

bool lines_full()
{
    return lines_end > lines + sizeof lines - longest_line;
}

// The index of the first byte from `from` on at which the two differ, or
// `count` when they agree up to it.
std::size_t next_difference(const unsigned char* first, const unsigned char* second,
                            std::size_t from, std::size_t count)
{
    std::size_t i = from;
    while (i < count && first[i] == second[i])
        ++i;
    return i;
}

// The differences where both runs have bytes.
bool add_within_both(const compared_runs& runs, std::size_t& from, std::uint64_t& differences)
{
    std::size_t both = std::min(runs.first_size, runs.second_size);
    while (from < both) {
        std::size_t span_end = std::min(both, from + scan_size);
        if (std::memcmp(runs.first + from, runs.second + from, span_end - from) == 0) {
            from = span_end;
            continue;
        }
        for (from = next_difference(runs.first, runs.second, from, span_end); from < span_end;
             from = next_difference(runs.first, runs.second, from + 1, span_end)) {
            if (lines_full())
                return false;
            lines_end = format_difference(lines_end, runs.position + from, runs.first[from],
                                          runs.second[from]);
            ++differences;
        }
    }
    return true;
}

int byte_or_none(const unsigned char* bytes, std::size_t size, std::size_t i)
{
    return i < size ? bytes[i] : no_byte;
}

// The differences past the end of the shorter run.
bool add_past_the_shorter(const compared_runs& runs, std::size_t& from, std::uint64_t& differences)
{
    std::size_t longer = std::max(runs.first_size, runs.second_size);
    for (; from < longer; ++from) {
        if (lines_full())
            return false;
        lines_end = format_difference(lines_end, runs.position + from,
                                      byte_or_none(runs.first, runs.first_size, from),
                                      byte_or_none(runs.second, runs.second_size, from));
        ++differences;
    }
    return true;
}

}  // namespace

bool add_differences(const compared_runs& runs, std::size_t& from, std::uint64_t& differences)
{
    return add_within_both(runs, from, differences) && add_past_the_shorter(runs, from, differences);
}

void write_lines()
{
    write_output(lines, static_cast<std::size_t>(lines_end - lines));
    lines_end = lines;
}
