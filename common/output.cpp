#include "output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "block_size.h"
#include "report.h"

namespace {

[[noreturn]] void report_output_failure()
{
    print_err("Can not write output");
}

// A block this large gains nothing from the buffer, and copying it in costs
// more than the write it saves: up to twice as much, where source and
// buffer fall badly against each other.
constexpr std::size_t written_past_the_buffer = io_block_size / 2;

void write_past_the_buffer(const char* bytes, std::size_t count)
{
    flush_output();
    while (count > 0) {
        ssize_t written = write(STDOUT_FILENO, bytes, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            report_output_failure();
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
}

}  // namespace

void buffer_output_unless_terminal()
{
    if (isatty(STDOUT_FILENO))
        return;
    static char buffer[io_block_size];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
}

void write_output(const void* bytes, std::size_t count)
{
    if (count >= written_past_the_buffer)
        write_past_the_buffer(static_cast<const char*>(bytes), count);
    else if (std::fwrite(bytes, 1, count, stdout) != count)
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
