#include "report.h"

#include "standard_descriptors.h"

#include <cstdlib>

const char* prog_name = "";

namespace {

const char* const prompt = "Press any key...";

// Standard output is deliberately not flushed here: at a terminal the stream
// library writes out pending output before it reads from the terminal, and
// exit() writes out the rest.
[[noreturn]] void wait_and_exit()
{
    wait_for_key();
    std::exit(EXIT_FAILURE);
}

}  // namespace

void wait_for_key()
{
    std::getc(stdin);
}

void print_help()
{
    // usage_text is one of the programs' own constants, never outside input.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::printf(usage_text, prog_name);
#pragma GCC diagnostic pop
    wait_and_exit();
}

void print_err(const char* message, const char* subject)
{
    std::printf("Module  %s: Error. %s: %s\n", prog_name, message, subject);
    std::fputs(prompt, stdout);
    wait_and_exit();
}

void print_err(const char* message)
{
    std::printf("Module  %s: Error. %s\n", prog_name, message);
    std::fputs(prompt, stdout);
    wait_and_exit();
}

void start_program(char* argv[], bool argument_count_fits)
{
    prog_name = argv[0];
    open_standard_descriptors();
    if (!argument_count_fits)
        print_help();
}

void close_or_report(FILE* stream, const char* message, const char* subject)
{
    if (std::fclose(stream) == EOF)
        print_err(message, subject);
}

void close_or_report(FILE* stream, const char* message)
{
    if (std::fclose(stream) == EOF)
        print_err(message);
}
