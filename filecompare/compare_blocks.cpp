// For two regular files, whose reads never wait for a writer: blocks are
// read ahead of the comparison where processors are to spare, equal runs are
// passed over with memcmp, what both files are known to hold alike (a hole
// in both, blocks they share on the disk) is not read at all, and the lines
// are gathered into one large buffer before they are written.
// Comparing two such files goes about as fast as they can be read.
#include <algorithm>
#include <cstdint>

#include "block_reader.h"
#include "comparisons.h"
#include "difference_lines.h"
#include "known_equal.h"
#include "reading_threads.h"
#include "report.h"
#include "usable_processors.h"

namespace {

block_reader first_reader;
block_reader second_reader;
known_equal_ranges equal_ranges;
static_assert(2 * (ring_size - 1) <= most_pending_reads);

// Writing may end the process (a failed write does); no read may still be
// running into a block when it ends.
void write_lines_once_no_read_runs()
{
    settle(first_reader);
    settle(second_reader);
    write_lines();
}

// The differences of two blocks at the same offset, in their bytes before
// index `shown_to`.
std::uint64_t add_block_differences(off_t offset, const block& first, const block& second,
                                    std::size_t shown_to = block_size)
{
    compared_runs runs{static_cast<std::uint64_t>(offset) + 1, first.bytes,
                       std::min(first.size, shown_to), second.bytes, std::min(second.size, shown_to)};
    std::uint64_t differences = 0;
    for (std::size_t from = 0; !add_differences(runs, from, differences);)
        write_lines_once_no_read_runs();
    return differences;
}

// A failed read ends the comparison where reading both files one byte at a
// time in step would meet it: at the earlier of two failed bytes, and at
// the same byte the first file's, which is read first. The lines of the
// positions before that byte are shown, none for it or past it.
[[noreturn]] void report_read_error(off_t offset, const block& first, const block& second,
                                    const compared_file& first_file,
                                    const compared_file& second_file)
{
    bool first_met = first.failed && (!second.failed || first.size <= second.size);
    add_block_differences(offset, first, second, first_met ? first.size : second.size);
    write_lines_once_no_read_runs();
    const compared_file& failed = first_met ? first_file : second_file;
    print_err(failed.read_error, failed.name);
}

// Files that fit in a block or two are compared before a thread would
// have started. From two processors on, reading threads pay: the comparing
// thread reads too rather than wait for them. On one they only add
// hand-overs to the same work.
int reading_threads_to_start(int first_fd, int second_fd)
{
    // Six were no faster than four, and took more processor time.
    constexpr int most_worth_starting = 4;
    constexpr off_t most_compared_alone = 2 * static_cast<off_t>(block_size);
    if (std::max(reported_size(first_fd), reported_size(second_fd)) <= most_compared_alone)
        return 0;
    int processors = usable_processors();
    return processors < 2 ? 0 : std::min(processors - 1, most_worth_starting);
}

// The block of a file at `offset`, where `last` was taken before it; once
// the file's end has been read, an empty one past it.
block take_after(block_reader& reader, const block& last, off_t offset)
{
    const block past_the_end{nullptr, 0, true, false};
    return last.at_end ? past_the_end : take_block(reader, offset);
}

// Where the next blocks to compare begin: right after these, or past what
// both files are known to hold alike while both go on.
off_t next_offset(off_t offset, const block& first, const block& second)
{
    off_t next = offset + static_cast<off_t>(block_size);
    return first.at_end || second.at_end ? next : known_equal_to(equal_ranges, next);
}

// Only a file still to be read on is read ahead.
void read_ahead_after(block_reader& reader, const block& taken, off_t next)
{
    if (!taken.at_end)
        read_ahead(reader, next);
}

void start_readers(const compared_file& first_file, const compared_file& second_file)
{
    int first_fd = fileno(first_file.stream);
    int second_fd = fileno(second_file.stream);
    bool may_read_ahead = start_reading_threads(reading_threads_to_start(first_fd, second_fd)) > 0;
    start_reader(first_reader, first_fd, may_read_ahead);
    start_reader(second_reader, second_fd, may_read_ahead);
    start_known_equal(equal_ranges, first_fd, second_fd);
}

}  // namespace

std::uint64_t compare_blocks(const compared_file& first_file, const compared_file& second_file)
{
    start_readers(first_file, second_file);
    // Before the first blocks, neither file's end has been read.
    block first{nullptr, 0, false, false};
    block second = first;
    std::uint64_t differences = 0;
    for (off_t offset = known_equal_to(equal_ranges, 0);;) {
        first = take_after(first_reader, first, offset);
        second = take_after(second_reader, second, offset);
        if (first.failed || second.failed)
            report_read_error(offset, first, second, first_file, second_file);
        // The next blocks are read while these are compared.
        off_t next = next_offset(offset, first, second);
        read_ahead_after(first_reader, first, next);
        read_ahead_after(second_reader, second, next);
        differences += add_block_differences(offset, first, second);
        if (first.at_end && second.at_end)
            break;
        offset = next;
    }
    write_lines_once_no_read_runs();
    return differences;
}
