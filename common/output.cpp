#include "output.h"

#include <unistd.h>

#include <cstdio>

#include "block_size.h"
#include "report.h"
#include "stream_write.h"

namespace {

[[noreturn]] void report_output_failure()
{
    print_err("Can not write output");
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
    if (!write_to_stream(stdout, STDOUT_FILENO, bytes, count))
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
