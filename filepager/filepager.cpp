// filepager: shows a file a given number of lines at a time, waiting for a
// key after each full page, or shows it whole.
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <numeric>

#include "output.h"
#include "regular_file.h"
#include "report.h"
#include "standard_descriptors.h"

const char* const usage_text =
    "Not enough parameters. Use syntaxys: %s <file_name> <row's_count>. Press any key...";

namespace {

// 0 shows the file whole; a negative count never fills a page.
int rows_per_page;
int rows_left;

enum class newline_fate { shown, dropped, ends_page };

// Read as atoi reads it, but a number beyond int's range is held at its edge
// instead of wrapping around.
int row_count_from(const char* text)
{
    long value = std::strtol(text, nullptr, 10);
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

// The newline that completes a page is not shown: the key wait stands in
// for it.
newline_fate fate_of_newline()
{
    if (rows_per_page == 0)
        return newline_fate::shown;
    if (rows_per_page < 0)
        return newline_fate::dropped;
    if (--rows_left > 0)
        return newline_fate::shown;
    rows_left = rows_per_page;
    return newline_fate::ends_page;
}

// One byte at a time, so that a pipe or a terminal is never asked for more
// than the page being shown needs.
void show_stream(FILE* file)
{
    int byte;
    while ((byte = std::getc(file)) != EOF) {
        newline_fate fate = byte == '\n' ? fate_of_newline() : newline_fate::shown;
        if (fate == newline_fate::shown)
            std::putc(byte, stdout);
        else if (fate == newline_fate::ends_page)
            wait_for_key();
    }
}

// Tallied in byte-wide lanes over runs too short for a lane to overflow, a
// shape the compiler turns into vector code; with the wider vectors of most
// x86-64 processors, counting a block costs a small part of reading it.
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

// A block whose newlines leave the page unfinished is shown as it is.
bool fits_on_page(const char* start, const char* end)
{
    if (rows_per_page == 0)
        return true;
    std::size_t newlines = newlines_in(start, end);
    if (newlines >= static_cast<std::size_t>(rows_left))
        return false;
    rows_left -= static_cast<int>(newlines);
    return true;
}

void write_out(const char* start, const char* end)
{
    std::fwrite(start, 1, static_cast<std::size_t>(end - start), stdout);
}

// Writes the block up to each newline that completes a page and waits
// there; returns where the page still unfinished begins.
char* show_full_pages(char* start, char* end)
{
    for (char* scan = start;;) {
        auto* newline = static_cast<char*>(std::memchr(scan, '\n', static_cast<std::size_t>(end - scan)));
        if (newline == nullptr)
            return start;
        scan = newline + 1;
        if (fate_of_newline() == newline_fate::shown)
            continue;
        write_out(start, newline);
        start = scan;
        wait_for_key();
    }
}

void show_block(char* start, char* end)
{
    // With every newline dropped the block closes up over them, to leave in
    // one write.
    if (rows_per_page < 0)
        end = std::remove(start, end, '\n');
    else if (!fits_on_page(start, end))
        start = show_full_pages(start, end);
    write_out(start, end);
}

// Shown whole, a regular file goes to standard output inside the kernel,
// without passing through this process, wherever the output takes it that
// way (a file, a pipe, /dev/null). False where it does not (a terminal) or
// when it failed on the way; the blocks then carry on from where it stopped,
// and meet the failure themselves.
bool send_whole_file(FILE* file)
{
    for (;;) {
        ssize_t sent = sendfile(STDOUT_FILENO, fileno(file), nullptr, std::size_t{1} << 30);
        if (sent == 0)
            return true;
        if (sent < 0)
            return false;
    }
}

// A regular file is read ahead a block at a time; nobody can tell. With
// standard output unbuffered each run leaves in one write, never split at
// the stream's small buffer: a page is out before its key wait, as the
// stream would have it written at a terminal, and nothing of the next page
// is written before the key.
void show_blocks(FILE* file)
{
    static char buffer[1 << 18];
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (rows_per_page == 0 && send_whole_file(file))
        return;
    for (;;) {
        std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
        show_block(buffer, buffer + got);
        if (got < sizeof buffer)
            break;
    }
}

void show(FILE* file)
{
    rows_left = rows_per_page;
    if (is_regular_file(file))
        show_blocks(file);
    else
        show_stream(file);
}

}  // namespace

int main(int argc, char* argv[])
{
    prog_name = argv[0];
    open_standard_descriptors();
    if (argc != 3)
        print_help();
    rows_per_page = row_count_from(argv[2]);

    FILE* file = std::fopen(argv[1], "rb");
    if (file == nullptr)
        print_err("Can not open source file");
    show(file);

    std::printf("\n");
    if (std::ferror(file))
        print_err("Can not read file");
    int closed = std::fclose(file);
    if (closed == EOF)
        print_err("Can not close file");
    flush_output();
    return closed;
}
