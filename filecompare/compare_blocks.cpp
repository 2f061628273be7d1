// For two regular files, whose reads never wait for a writer: the loop hands
// out pairs of blocks in file order to the comparing threads where
// processors are to spare, passes over what both files are known to hold
// alike (a hole in both, blocks they share on the disk) without reading it,
// and takes the pairs back in order, writing the lines of those that are
// not equal. Comparing two such files goes about as fast as they can be
// read.
#include <algorithm>
#include <cstdint>

#include "block_pair.h"
#include "comparing_threads.h"
#include "comparisons.h"
#include "difference_lines.h"
#include "known_equal.h"
#include "report.h"
#include "usable_processors.h"

namespace {

// Writing may end the process (a failed write does); no read may still be
// running into a block when it ends.
void write_lines_once_no_read_runs()
{
    settle();
    write_lines();
}

// The differences of a pair, in its bytes before index `shown_to`.
std::uint64_t add_pair_differences(const block_pair& pair, std::size_t shown_to = block_size)
{
    compared_runs runs{static_cast<std::uint64_t>(pair.offset) + 1, pair.first.bytes,
                       std::min(pair.first.size, shown_to), pair.second.bytes,
                       std::min(pair.second.size, shown_to)};
    std::uint64_t differences = 0;
    for (std::size_t from = 0; !add_differences(runs, from, differences);)
        write_lines_once_no_read_runs();
    return differences;
}

// A failed read ends the comparison where reading both files one byte at a
// time in step would meet it: at the earlier of two failed bytes, and at
// the same byte the first file's, which is read first. The lines of the
// positions before that byte are shown, none for it or past it.
[[noreturn]] void report_read_error(const block_pair& pair, const compared_file& first_file,
                                    const compared_file& second_file)
{
    bool first_met = pair.first.failed && (!pair.second.failed || pair.first.size <= pair.second.size);
    add_pair_differences(pair, first_met ? pair.first.size : pair.second.size);
    write_lines_once_no_read_runs();
    const compared_file& failed = first_met ? first_file : second_file;
    print_err(failed.read_error, failed.name);
}

// Files that fit in a few blocks are compared before a thread would have
// started. Each thread reads and compares as fast as the loop's own: on two
// identical 1 GiB files in the page cache (AMD EPYC, 15 processors), eight
// threads in all took 0.69 of the time of four. Fifteen took 0.86 of that
// of eight, but their blocks alone would take 3.75 MiB.
int comparing_threads_to_start(int first_fd, int second_fd)
{
    constexpr off_t most_compared_alone = off_t{512} << 10;
    if (std::max(reported_size(first_fd), reported_size(second_fd)) <= most_compared_alone)
        return 0;
    return std::min(usable_processors(), most_comparing_threads) - 1;
}

known_equal_ranges equal_ranges;

// The pair at `offset`, or past what both files are known to hold alike
// from there while both go on.
pair_place place_from(int first_fd, int second_fd, off_t offset)
{
    bool both_go_on = first_fd >= 0 && second_fd >= 0;
    return {first_fd, second_fd, both_go_on ? known_equal_to(equal_ranges, offset) : offset};
}

pair_place place_after(const pair_place& place)
{
    return place_from(place.first_fd, place.second_fd, place.offset + static_cast<off_t>(block_size));
}

// After a file has ended, or given a block in pieces, the pairs handed out
// past it may hold what it no longer holds, or text it made anew for a
// read out of order: they are read again, one at a time in order, and a
// file that has ended is read no more.
pair_place place_in_order_after(const block_pair& pair, const pair_place& next)
{
    pair_place after{pair.first.at_end ? -1 : next.first_fd, pair.second.at_end ? -1 : next.second_fd,
                     pair.offset + static_cast<off_t>(block_size)};
    pair_place dropped = drop_handed_out(next);
    return pair.first.at_end || pair.second.at_end ? after : dropped;
}

}  // namespace

std::uint64_t compare_blocks(const compared_file& first_file, const compared_file& second_file)
{
    int first_fd = fileno(first_file.stream);
    int second_fd = fileno(second_file.stream);
    start_known_equal(equal_ranges, first_fd, second_fd);
    start_comparing_threads(comparing_threads_to_start(first_fd, second_fd));
    pair_place next = place_from(first_fd, second_fd, 0);
    std::uint64_t differences = 0;
    // The first pair alone: it shows whether a file gives short reads.
    bool in_order = false;
    for (int ahead = 1;; ahead = in_order ? 1 : most_pairs_ahead) {
        while (pairs_ahead() < ahead) {
            hand_out(next);
            next = place_after(next);
        }
        const block_pair* pair = take_back();
        if (pair == nullptr)
            continue;
        if (pair->first.failed || pair->second.failed)
            report_read_error(*pair, first_file, second_file);
        differences += add_pair_differences(*pair);
        if (pair->first.at_end && pair->second.at_end)
            break;
        if (pair->first.at_end || pair->second.at_end || pair->in_pieces) {
            next = place_in_order_after(*pair, next);
            in_order = true;
        }
    }
    drop_handed_out(next);
    write_lines_once_no_read_runs();
    return differences;
}
