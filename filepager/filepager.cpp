// filepager: shows a file a given number of lines at a time, waiting for a
// key after each full page, or shows it whole.
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <numeric>

#include "block_size.h"
#include "kernel_copy.h"
#include "key.h"
#include "nonblocking.h"
#include "output.h"
#include "regular_file.h"
#include "report.h"

namespace {

const char* const usage_text =
    "Not enough parameters. Use syntaxys: %s <file_name> <row's_count>. Press any key...";

// 0 shows the file whole; a negative count never fills a page.
int rows_per_page;
// The rows of the page being shown counted so far; only count_rows changes
// it.
int rows_counted;

// Read as atoi reads it, but a number beyond int's range is held at its edge
// instead of wrapping around.
int row_count_from(const char* text)
{
    long value = std::strtol(text, nullptr, 10);
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

std::size_t rows_to_page_end()
{
    return static_cast<std::size_t>(rows_per_page - rows_counted);
}

// Counts newlines as rows of the page being shown, never more than it has
// left; true when they complete it, and the count starts on the next page.
bool count_rows(std::size_t newlines)
{
    rows_counted += static_cast<int>(newlines);
    if (rows_counted < rows_per_page)
        return false;
    rows_counted = 0;
    return true;
}

// Whether a full page is followed by a key wait. Once standard input has
// no more keys to give, every wait would return at once, so the pages left
// follow each other without one.
bool pages_wait_for_keys()
{
    return rows_per_page > 0 && !keys_are_over();
}

// The page is delivered before a wait that can block, as key.h says of
// every wait, here rather than by the wait, so that a write that fails ends
// the run.
void wait_after_page()
{
    if (key_wait_can_block())
        flush_output();
    wait_for_key();
}

// Counted in 64 one-byte tallies, added up every 255 steps before any of
// them can overflow: a loop the compiler turns into vector code, where
// std::count, which adds each comparison to a total as wide as a pointer,
// costs twice what reading the block does. With the wider vectors that
// most x86-64 processors have, a page that never fills is shown 5 to 8 %
// faster, which keeps it within a fifth of cat.
#if defined(__x86_64__)
#define WIDE_VECTORS_WHERE_PRESENT [[gnu::target_clones("avx2", "default")]]
#else
#define WIDE_VECTORS_WHERE_PRESENT
#endif
WIDE_VECTORS_WHERE_PRESENT
std::size_t newlines_in(const char* start, const char* end)
{
    constexpr std::size_t lanes = 64;
    constexpr std::size_t run = lanes * UCHAR_MAX;
    std::size_t newlines = 0;
    for (; static_cast<std::size_t>(end - start) >= run; start += run) {
        unsigned char tally[lanes] = {};
        for (std::size_t i = 0; i < run; i += lanes)
            for (std::size_t lane = 0; lane < lanes; ++lane)
                tally[lane] += start[i + lane] == '\n';
        newlines = std::accumulate(std::begin(tally), std::end(tally), newlines);
    }
    return newlines + static_cast<std::size_t>(std::count(start, end, '\n'));
}

// Adds a block to the page being shown, its newlines counted as rows, where
// it leaves the page unfinished: then it is shown as it is. False, with
// nothing counted, where a page ends in it.
bool add_to_page(const char* start, const char* end)
{
    std::size_t newlines = newlines_in(start, end);
    if (newlines >= rows_to_page_end())
        return false;
    count_rows(newlines);
    return true;
}

void write_out(const char* start, const char* end)
{
    write_output(start, static_cast<std::size_t>(end - start));
}

// Copies the bytes from `scan` to `end` down to `kept`, at or before
// `scan`, leaving out every newline; returns where the copied bytes end.
// Eight bytes are taken at a time as one 64-bit word, and each newline in
// it is removed by shifting the bytes after it down one place, so that the
// processor has no branch per byte to mispredict where lines are short.
// Each step stores the whole word, up to seven bytes more than it keeps;
// they land only on bytes already read, as the copy never gets ahead of
// the reading.
char* close_up_by_words(char* kept, const char* scan, const char* end)
{
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t low_bits = ones * 0x7f;
    constexpr std::uint64_t high_bits = ones * 0x80;
    for (; std::endian::native == std::endian::little && end - scan >= 8; scan += 8) {
        std::uint64_t word;
        std::memcpy(&word, scan, sizeof word);
        // The high bit of each byte that is a newline, and of no other.
        std::uint64_t other = word ^ (ones * '\n');
        std::uint64_t newlines = ~(((other & low_bits) + low_bits) | other) & high_bits;
        int bytes_kept = 8;
        while (newlines != 0) {
            std::uint64_t below = (std::uint64_t{1} << (std::countr_zero(newlines) - 7)) - 1;
            word = (word & below) | ((word >> 8) & ~below);
            newlines = (newlines >> 8) & ~below;
            --bytes_kept;
        }
        std::memcpy(kept, &word, sizeof word);
        kept += bytes_kept;
    }
    for (; scan != end; ++scan) {
        char byte = *scan;
        *kept = byte;
        kept += byte != '\n';
    }
    return kept;
}

#if defined(__x86_64__)
// For each pattern of newlines among eight bytes (bit i set where byte i is
// a newline), the shuffle that moves the other bytes, in order, to the front
// of the eight. What it leaves in the places after them does not matter.
constexpr auto closing_shuffles = [] {
    std::array<std::uint64_t, 256> shuffles{};
    for (unsigned newlines = 0; newlines < 256; ++newlines) {
        unsigned kept = 0;
        for (unsigned byte = 0; byte < 8; ++byte)
            if ((newlines & (1u << byte)) == 0)
                shuffles[newlines] |= std::uint64_t{byte} << (8 * kept++);
    }
    return shuffles;
}();

// The same copy as close_up_by_words, sixteen bytes a step, whose stores
// likewise land only on bytes already read; where lines are short it is
// twice as fast.
[[gnu::target("ssse3,popcnt")]] char* close_up_by_shuffles(char* start, char* end)
{
    const __m128i newline = _mm_set1_epi8('\n');
    // The shuffle of the upper eight bytes picks from the upper eight.
    constexpr std::uint64_t high_half = 0x0808080808080808;
    char* kept = start;
    const char* scan = start;
    for (; end - scan >= 16; scan += 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(scan));
        auto newlines = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, newline)));
        unsigned low = newlines & 0xff, high = newlines >> 8;
        auto low_shuffle = std::bit_cast<long long>(closing_shuffles[low]);
        auto high_shuffle = std::bit_cast<long long>(closing_shuffles[high] + high_half);
        __m128i closed = _mm_shuffle_epi8(bytes, _mm_set_epi64x(high_shuffle, low_shuffle));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(kept), closed);
        kept += 8 - std::popcount(low);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(kept), _mm_unpackhi_epi64(closed, closed));
        kept += 8 - std::popcount(high);
    }
    return close_up_by_words(kept, scan, end);
}
#endif

// Removes every newline from the block, moving the other bytes down;
// returns the block's new end. The shuffles need an x86-64 processor with
// SSSE3; elsewhere the words, on a little-endian processor, show one-row
// pages in a fifth less time than std::remove would.
char* drop_newlines(char* start, char* end)
{
#if defined(__x86_64__)
    if (__builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt"))
        return close_up_by_shuffles(start, end);
#endif
    return close_up_by_words(start, start, end);
}

// The next newline from `scan` on that completes a page, the newlines
// before it counted as rows; null when none in the rest of the block does.
char* next_page_end(char* scan, char* end)
{
    while (auto* newline = static_cast<char*>(std::memchr(scan, '\n', static_cast<std::size_t>(end - scan)))) {
        if (count_rows(1))
            return newline;
        scan = newline + 1;
    }
    return nullptr;
}

// For pages that follow each other with no key wait: removes from the
// block each newline that completes a page, moving the other bytes down;
// returns the block's new end.
char* drop_page_ends(char* start, char* end)
{
    if (rows_per_page < 0 || rows_per_page == 1)
        return drop_newlines(start, end);
    if (add_to_page(start, end))
        return end;
    char* kept = start;
    char* line = start;
    for (char* newline; (newline = next_page_end(line, end)) != nullptr; line = newline + 1)
        kept = std::copy(line, newline, kept);
    return std::copy(line, end, kept);
}

// Writes the block up to each newline that completes a page and waits for
// a key there; a block in which no page ends goes out as it is. Should
// standard input run out of keys within the block, the rest goes out as
// drop_page_ends leaves it.
void show_pages(char* start, char* end)
{
    if (add_to_page(start, end)) {
        write_out(start, end);
        return;
    }
    for (char* newline; (newline = next_page_end(start, end)) != nullptr;) {
        write_out(start, newline);
        start = newline + 1;
        wait_after_page();
        if (!pages_wait_for_keys()) {
            end = drop_page_ends(start, end);
            break;
        }
    }
    write_out(start, end);
}

void show_block(char* start, char* end)
{
    if (rows_per_page == 0)
        write_out(start, end);
    else if (pages_wait_for_keys())
        show_pages(start, end);
    else
        write_out(start, drop_page_ends(start, end));
}

// Shown whole, a regular file is first copied to standard output inside
// the kernel (a file, a pipe, a terminal, /dev/null), as far as the kernel
// copies it. That need not be the end of the file (see to_the_end): the
// reads go on from where the kernel stopped, and where it stopped at a
// failed read or write, they meet the failure again and report it.
void copy_in_kernel_first(int fd)
{
    if (rows_per_page == 0 && is_regular_file(fd))
        copy_in_kernel(fd, STDOUT_FILENO, to_the_end);
}

// Each read takes what is at hand and is shown before the next: a pipe or
// a terminal never holds back a page that is already complete, and a
// regular file, whose bytes are all at hand, gives a whole buffer at a
// time. False when a read failed.
bool show(FILE* file)
{
    static char buffer[io_block_size];
    copy_in_kernel_first(fileno(file));
    for (;;) {
        ssize_t got = read_waiting(fileno(file), buffer, sizeof buffer);
        if (got <= 0)
            return got == 0;
        show_block(buffer, buffer + got);
    }
}

// Whether the file shown is the very pipe, FIFO or socket that standard
// input is (`seq 100 | filepager /dev/stdin 10`): a key wait would take
// bytes of it that are then never shown. A regular file or a device opened
// anew reads at an offset of its own, untouched by the waits.
bool shows_standard_input(FILE* file)
{
    struct stat shown {}, standard {};
    if (fstat(fileno(file), &shown) != 0 || fstat(STDIN_FILENO, &standard) != 0)
        return false;
    return (S_ISFIFO(shown.st_mode) || S_ISSOCK(shown.st_mode)) && same_file(shown, standard);
}

}  // namespace

int main(int argc, char* argv[])
{
    start_program(argv, usage_text, argc == 3);
    rows_per_page = row_count_from(argv[2]);

    FILE* file = std::fopen(argv[1], "rb");
    if (file == nullptr)
        print_err("Can not open source file");
    if (shows_standard_input(file))
        take_keys_from_terminal();
    refuse_output_into(file);
    bool read_whole = show(file);

    put_output('\n');
    if (!read_whole)
        print_err("Can not read file");
    close_or_report(file, "Can not close file");
    flush_output();
    return 0;
}
