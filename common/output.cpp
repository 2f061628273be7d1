/*
 * Passes bytes, text and single characters to stdout and ends the run at the first failure, so
 * callers have no result to check.
 */
#include "output.h"

#include <unistd.h>

#include <cstdio>

#include "report.h"
#include "stream_write.h"

namespace {

[[noreturn]] void report_output_failure()
{
    print_err_on_standard_error("Can not write output");
}

}  // namespace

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
    // putc returns the byte as an unsigned char, so '\xff' gives 255, not EOF.
    if (std::putc(byte, stdout) == EOF)
        report_output_failure();
}

void flush_output()
{
    // fflush can succeed with nothing left to write; the stream's error mark still tells an
    // earlier failure.
    if (std::fflush(stdout) == EOF || std::ferror(stdout))
        report_output_failure();
}
