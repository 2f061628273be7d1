// For two regular files, whose reads never wait for a writer: blocks are
// read ahead of the comparison where processors are to spare, equal runs are
// passed over with memcmp, what is a hole in both files is not read at all,
// and the lines are gathered into one large buffer before they are written.
// Comparing two such files goes about as fast as they can be read.
#include <sched.h>

#include <algorithm>
#include <cstdint>

#include "block_reader.h"
#include "compared_file.h"
#include "difference_lines.h"
#include "reading_threads.h"
#include "report.h"

namespace {

block_reader first_reader;
block_reader second_reader;
static_assert(2 * (ring_size - 1) <= most_pending_reads);

// Writing may end the process (a failed write does); no read may still be
// running into a block when it ends.
void settle_readers()
{
    settle(first_reader);
    settle(second_reader);
}

// The differences of two blocks at the same offset, in their bytes before
// index `shown_to`.
std::uint64_t add_differences(off_t offset, const block& first, const block& second,
                              std::size_t shown_to = block_size)
{
    std::size_t first_shown = std::min(first.size, shown_to);
    std::size_t second_shown = std::min(second.size, shown_to);
    std::uint64_t position = static_cast<std::uint64_t>(offset) + 1;
    std::size_t both = std::min(first_shown, second_shown);
    return add_differences_within(position, first.bytes, second.bytes, both) +
           add_past_the_shorter(position, first.bytes, first_shown, second.bytes, second_shown);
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
    add_differences(offset, first, second, first_met ? first.size : second.size);
    write_lines();
    const compared_file& failed = first_met ? first_file : second_file;
    print_err(failed.read_error, failed.name);
}

// From two processors on, reading threads pay: the comparing thread reads
// too rather than wait for them. On one they only add hand-overs to the
// same work.
int reading_threads_to_start()
{
    // Six were no faster than four, and took more processor time.
    constexpr int most_worth_starting = 4;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // Refused where the system has more processors than this set holds.
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return most_worth_starting;
    int processors = CPU_COUNT(&allowed);
    return processors < 2 ? 0 : std::min(processors - 1, most_worth_starting);
}

// Where both files hold nothing but a hole from `offset` on, both are
// zeros there and nothing can differ: the next offset worth reading.
off_t past_common_hole(off_t offset)
{
    off_t first_end = hole_end(first_reader, offset);
    if (first_end == offset)
        return offset;
    return std::min(first_end, hole_end(second_reader, offset));
}

// The block of a file at `offset`, where `last` was taken before it; once
// the file's end has been read, an empty one past it.
block take_after(block_reader& reader, const block& last, off_t offset)
{
    const block past_the_end{nullptr, 0, true, false};
    return last.at_end ? past_the_end : take_block(reader, offset);
}

// Where the next blocks to compare begin: right after these, or past what
// is a hole in both files while both go on.
off_t next_offset(off_t offset, const block& first, const block& second)
{
    off_t next = offset + static_cast<off_t>(block_size);
    return first.at_end || second.at_end ? next : past_common_hole(next);
}

// Only a file still to be read on is read ahead.
void read_ahead_after(block_reader& reader, const block& taken, off_t next)
{
    if (!taken.at_end)
        read_ahead(reader, next);
}

void start_readers(const compared_file& first_file, const compared_file& second_file)
{
    before_writing_lines = settle_readers;
    bool may_read_ahead = start_reading_threads(reading_threads_to_start()) > 0;
    start_reader(first_reader, fileno(first_file.stream), may_read_ahead);
    start_reader(second_reader, fileno(second_file.stream), may_read_ahead);
}

}  // namespace

std::uint64_t compare_blocks(const compared_file& first_file, const compared_file& second_file)
{
    start_readers(first_file, second_file);
    // Before the first blocks, neither file's end has been read.
    block first{nullptr, 0, false, false};
    block second = first;
    std::uint64_t differences = 0;
    for (off_t offset = past_common_hole(0);;) {
        first = take_after(first_reader, first, offset);
        second = take_after(second_reader, second, offset);
        if (first.failed || second.failed)
            report_read_error(offset, first, second, first_file, second_file);
        // The next blocks are read while these are compared.
        off_t next = next_offset(offset, first, second);
        read_ahead_after(first_reader, first, next);
        read_ahead_after(second_reader, second, next);
        differences += add_differences(offset, first, second);
        if (first.at_end && second.at_end)
            break;
        offset = next;
    }
    write_lines();
    return differences;
}
