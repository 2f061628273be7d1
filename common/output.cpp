#include "output.h"

#include <unistd.h>

#include <cstdio>

#include "block_size.h"
#include "nonblocking.h"
#include "report.h"
#include "stream_write.h"

namespace {

[[noreturn]] void report_output_failure()
{
    print_err("Can not write output");
}

ssize_t write_to_standard_output(void*, const char* bytes, std::size_t count)
{
    return write_waiting(STDOUT_FILENO, bytes, count) ? static_cast<ssize_t>(count) : -1;
}

}  // namespace

void open_standard_output()
{
    cookie_io_functions_t writes_waiting{nullptr, write_to_standard_output, nullptr, nullptr};
    FILE* stream = fopencookie(nullptr, "w", writes_waiting);
    if (stream == nullptr)
        return;
    // Left as the C library sets it up for a terminal.
    if (isatty(STDOUT_FILENO))
        std::setvbuf(stream, nullptr, _IOLBF, BUFSIZ);
    stdout = stream;
}

void buffer_output_unless_terminal()
{
    if (isatty(STDOUT_FILENO))
        return;
    static char buffer[io_block_size];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
}

void write_output(const void* bytes, std::size_t count)
{
    if (!write_through(stdout, STDOUT_FILENO, bytes, count))
        report_output_failure();
}

void write_output(const char* text)
{
    if (std::fputs(text, stdout) == EOF)
        report_output_failure();
}

void put_output(char byte)
{
    if (std::putc(byte, stdout) == EOF)
        report_output_failure();
}

void flush_output()
{
    if (std::fflush(stdout) == EOF || std::ferror(stdout))
        report_output_failure();
}
