// filecompare: compares two files byte by byte and shows every position at
// which they differ.
#include <aio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "output.h"
#include "regular_file.h"
#include "report.h"
#include "standard_descriptors.h"

const char* const usage_text =
    "Not enough parameters. Use syntaxys: %s <first_file> <second_file>. Press any key...";

namespace {

// A side whose file has ended; it matches no byte, newline or blank.
constexpr int ended = -1;

// "Byte " + 20 digits + ":  " + two sides of at most three characters,
// the blank between them and the newline, with room to spare.
constexpr std::size_t longest_line = 48;

const char* first_name;
const char* second_name;

char* append(char* out, std::string_view text)
{
    return std::copy(text.begin(), text.end(), out);
}

// The side that its row does not name: the byte itself, or EOF.
char* append_side(char* out, int side)
{
    if (side == ended)
        return append(out, "EOF");
    *out = static_cast<char>(side);
    return out + 1;
}

// Both ways of reading format their lines here, so that they write the
// same bytes. Returns the end of the line written at `out`.
char* format_difference(char* out, std::uint64_t position, int first, int second)
{
    out = append(out, "Byte ");
    out = std::to_chars(out, out + 20, position).ptr;
    out = append(out, ":  ");
    if (first == '\n') {
        out = append(out, "\\n ");
        out = append_side(out, second);
    } else if (second == '\n') {
        out = append_side(out, first);
        out = append(out, " \\n");
    } else if (first == ' ') {
        out = append(out, "' ' ");
        out = append_side(out, second);
    } else if (second == ' ') {
        out = append_side(out, first);
        out = append(out, " ' '");
    } else {
        out = append_side(out, first);
        *out++ = ' ';
        out = append_side(out, second);
    }
    *out++ = '\n';
    return out;
}

void write_identical_if_none(std::uint64_t differences)
{
    if (differences == 0)
        std::fputs("Files are indentical\n", stdout);
}

// ------------------------------------------------------------ streams
//
// For pipes, terminals and the like: one byte from each file at a time, so
// that no difference waits for more input than its own two bytes, and each
// line goes to standard output as soon as it is known.

struct byte_source {
    FILE* stream;
    const char* read_error;
    const char* name;
    bool at_end;
};

int next_byte(byte_source& source)
{
    if (source.at_end)
        return ended;
    int byte = std::getc(source.stream);
    if (byte != EOF)
        return byte;
    if (std::ferror(source.stream))
        print_err(source.read_error, source.name);
    source.at_end = true;
    return ended;
}

std::uint64_t compare_streams(FILE* first_stream, FILE* second_stream)
{
    byte_source first{first_stream, "Can not read first file:", first_name, false};
    byte_source second{second_stream, "Can not read second file:", second_name, false};
    std::uint64_t differences = 0;
    for (std::uint64_t position = 1;; ++position) {
        int first_byte = next_byte(first);
        int second_byte = next_byte(second);
        if (first_byte == ended && second_byte == ended)
            break;
        if (first_byte != second_byte) {
            ++differences;
            char line[longest_line];
            char* end = format_difference(line, position, first_byte, second_byte);
            std::fwrite(line, 1, static_cast<std::size_t>(end - line), stdout);
        }
    }
    return differences;
}

// ------------------------------------------------------------- blocks
//
// For two regular files, which never keep a reader waiting: whole blocks
// are read, equal runs skipped with memcmp, and the lines gathered into one
// large buffer before they are written. Comparing two such files goes about
// as fast as they can be read, and two readers read faster than one: the
// second file's next block is read ahead by the system's asynchronous read
// while the first file's block is read and the two compared here.

constexpr std::size_t block_size = std::size_t{1} << 19;
constexpr std::size_t chunk_size = 4096;

unsigned char first_block[block_size];
unsigned char second_blocks[2][block_size];

char lines[std::size_t{1} << 16];
char* lines_end = lines;

void write_lines()
{
    std::fwrite(lines, 1, static_cast<std::size_t>(lines_end - lines), stdout);
    lines_end = lines;
}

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

// Reports every difference within `count` bytes present in both blocks;
// `position` is the position of their first byte.
std::uint64_t add_differences_within(std::uint64_t position, const unsigned char* first,
                                     const unsigned char* second, std::size_t count)
{
    std::uint64_t differences = 0;
    for (std::size_t chunk = 0; chunk < count; chunk += chunk_size) {
        std::size_t chunk_end = std::min(count, chunk + chunk_size);
        if (std::memcmp(first + chunk, second + chunk, chunk_end - chunk) == 0)
            continue;
        for (std::size_t i = next_difference(first, second, chunk, chunk_end); i < chunk_end;
             i = next_difference(first, second, i + 1, chunk_end)) {
            add_difference(position + i, first[i], second[i]);
            ++differences;
        }
    }
    return differences;
}

// Each byte one file still has where the other has ended is a difference.
std::uint64_t add_first_past_second(std::uint64_t position, const unsigned char* first,
                                    std::size_t from, std::size_t to)
{
    for (std::size_t i = from; i < to; ++i)
        add_difference(position + i, first[i], ended);
    return to - from;
}

std::uint64_t add_second_past_first(std::uint64_t position, const unsigned char* second,
                                    std::size_t from, std::size_t to)
{
    for (std::size_t i = from; i < to; ++i)
        add_difference(position + i, ended, second[i]);
    return to - from;
}

// One block of a file: how much of it there is, and whether the file ended
// in it or, with `failed`, its reads failed there.
struct block {
    const unsigned char* bytes;
    std::size_t size;
    bool at_end;
    bool failed;
};

block block_read(const unsigned char* bytes, ssize_t got)
{
    std::size_t size = got > 0 ? static_cast<std::size_t>(got) : 0;
    return block{bytes, size, size < block_size, got < 0};
}

block read_first_block(FILE* stream)
{
    std::size_t got = std::fread(first_block, 1, block_size, stream);
    if (got < block_size && std::ferror(stream))
        return block{first_block, got, true, true};
    return block_read(first_block, static_cast<ssize_t>(got));
}

// The second file's reads go into the two halves of second_blocks in
// turn: while one half is compared, the next block is on its way into the
// other, so the reader never waits for the comparison, nor the comparison
// for the reader.
struct read_ahead {
    int fd;
    int slot;                  // the half to be compared next
    off_t offsets[2];          // of the block each half is to hold
    bool on_its_way[2];        // false: it is still to be read, here
};

aiocb second_requests[2];

void send_for_block(read_ahead& ahead, int slot, off_t offset)
{
    aiocb& request = second_requests[slot];
    request = aiocb{};
    request.aio_fildes = ahead.fd;
    request.aio_buf = second_blocks[slot];
    request.aio_nbytes = block_size;
    request.aio_offset = offset;
    request.aio_sigevent.sigev_notify = SIGEV_NONE;
    ahead.offsets[slot] = offset;
    ahead.on_its_way[slot] = aio_read(&request) == 0;
}

// What the read into that half gave, once it is there: its size, or -1 when
// it failed. A request the system could not take is read here and now.
ssize_t wait_for_block(read_ahead& ahead, int slot)
{
    if (!ahead.on_its_way[slot])
        return pread(ahead.fd, second_blocks[slot], block_size, ahead.offsets[slot]);
    aiocb& request = second_requests[slot];
    const aiocb* const waited[] = {&request};
    while (aio_error(&request) == EINPROGRESS)
        aio_suspend(waited, 1, nullptr);
    ahead.on_its_way[slot] = false;
    return aio_return(&request);
}

// Some regular files (under /proc, say) give less than was asked for long
// before their end: only a read that finds nothing is the end, so a short
// block is filled up before it counts.
block filled_up(int fd, unsigned char* bytes, off_t offset, ssize_t got)
{
    while (got > 0 && static_cast<std::size_t>(got) < block_size) {
        ssize_t more = pread(fd, bytes + got, block_size - static_cast<std::size_t>(got),
                             offset + got);
        if (more < 0)
            return block{bytes, static_cast<std::size_t>(got), true, true};
        if (more == 0)
            break;
        got += more;
    }
    return block_read(bytes, got);
}

block next_second_block(read_ahead& ahead)
{
    int slot = ahead.slot;
    send_for_block(ahead, slot ^ 1, ahead.offsets[slot] + static_cast<off_t>(block_size));
    block read = filled_up(ahead.fd, second_blocks[slot], ahead.offsets[slot],
                           wait_for_block(ahead, slot));
    ahead.slot ^= 1;
    return read;
}

// After the last block, one more was sent for; no read may still be
// writing into a block when the process ends.
void settle(read_ahead& ahead)
{
    for (int slot : {0, 1})
        if (ahead.on_its_way[slot])
            wait_for_block(ahead, slot);
}

// A read error ends the comparison where the byte-at-a-time path would
// have met it: at the failed byte, the first file's failure first.
void report_read_error(const block& first, const block& second)
{
    write_lines();
    if (first.failed && (!second.failed || first.size <= second.size))
        print_err("Can not read first file:", first_name);
    print_err("Can not read second file:", second_name);
}

std::uint64_t compare_blocks(FILE* first_stream, FILE* second_stream)
{
    read_ahead ahead{fileno(second_stream), 0, {0, 0}, {false, false}};
    send_for_block(ahead, 0, 0);
    const block ended_file{nullptr, 0, true, false};
    block first = {}, second = {};
    std::uint64_t differences = 0;
    for (std::uint64_t position = 1;; position += block_size) {
        first = first.at_end ? ended_file : read_first_block(first_stream);
        second = second.at_end ? ended_file : next_second_block(ahead);
        // Nothing past the first failed byte may be shown: reading one byte
        // at a time would have stopped there.
        std::size_t first_shown = first.size, second_shown = second.size;
        if (first.failed || second.failed) {
            std::size_t failed_at = std::min(first.failed ? first.size : block_size,
                                             second.failed ? second.size : block_size);
            first_shown = std::min(first.size, failed_at);
            second_shown = std::min(second.size, failed_at);
        }
        std::size_t both = std::min(first_shown, second_shown);
        differences += add_differences_within(position, first.bytes, second.bytes, both);
        differences += add_first_past_second(position, first.bytes, both, first_shown);
        differences += add_second_past_first(position, second.bytes, both, second_shown);
        if (first.failed || second.failed) {
            settle(ahead);
            report_read_error(first, second);
        }
        if (first.at_end && second.at_end)
            break;
    }
    settle(ahead);
    write_lines();
    return differences;
}

// -------------------------------------------------------------------

// The one place that chooses between the two ways to compare; both write
// the same bytes.
std::uint64_t compare(FILE* first, FILE* second)
{
    if (is_regular_file(first) && is_regular_file(second))
        return compare_blocks(first, second);
    return compare_streams(first, second);
}

FILE* open_for_reading(const char* name, const char* message)
{
    FILE* stream = std::fopen(name, "rb");
    if (stream == nullptr)
        print_err(message, name);
    return stream;
}

}  // namespace

int main(int argc, char* argv[])
{
    prog_name = argv[0];
    open_standard_descriptors();
    if (argc != 3)
        print_help();
    first_name = argv[1];
    second_name = argv[2];

    FILE* first = open_for_reading(first_name, "Can not open first file:");
    FILE* second = open_for_reading(second_name, "Can not open second file:");
    write_identical_if_none(compare(first, second));

    if (std::fclose(first) == EOF)
        print_err("Can not close source file:", first_name);
    if (std::fclose(second) == EOF)
        print_err("Can not close destanation file:", second_name);
    flush_output();
    return 0;
}
