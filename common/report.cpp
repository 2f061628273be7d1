#include "report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "key.h"
#include "regular_file.h"
#include "standard_descriptors.h"
#include "stream_write.h"

const char* prog_name = "";

namespace {

const char* usage_format = "";
// Known once standard input is sure to be open; it stays what it was. (Set
// by start_program rather than by a static inside a function, whose guard
// alone would bring the whole C++ runtime into each program.)
bool keys_from_regular_file = false;
// Set once a key wait has found standard input at its end or failed.
bool keys_ended = false;
const char* const prompt = "Press any key...";
const char* const input_is_output = "Input file is output file";

// Every ending with status 1 has this shape: the message, then the key
// wait, then exit(). The message is delivered first by the rule at
// key_wait_can_block (report.h); a write-out that fails here has nowhere
// left to be told.
[[noreturn]] void wait_and_exit()
{
    if (key_wait_can_block())
        std::fflush(stdout);
    wait_for_key();
    std::exit(EXIT_FAILURE);
}

// The error line in its form with a subject, or without where `subject` is
// null, then the prompt.
[[noreturn]] void report(FILE* to, const char* message, const char* subject)
{
    if (subject != nullptr)
        std::fprintf(to, "Module  %s: Error. %s: %s\n", prog_name, message, subject);
    else
        std::fprintf(to, "Module  %s: Error. %s\n", prog_name, message);
    std::fputs(prompt, to);
    wait_and_exit();
}

// Bytes of `input`, just opened, still to be read, by its size field: a
// file that may grow is never taken for one that has ended, so this errs on
// the side of refusing.
bool output_feeds(FILE* input)
{
    struct stat read_from {}, written_to {};
    if (fstat(fileno(input), &read_from) != 0 || fstat(STDOUT_FILENO, &written_to) != 0)
        return false;
    if (!S_ISREG(written_to.st_mode) || !same_file(read_from, written_to))
        return false;
    return read_from.st_size > 0;
}

}  // namespace

bool keys_are_over()
{
    return keys_ended;
}

bool key_wait_can_block()
{
    return !keys_from_regular_file && !keys_are_over();
}

void wait_for_key()
{
    if (!keys_ended)
        keys_ended = !take_key();
}

void print_help()
{
    // usage_format is one of the programs' own constants, never outside input.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::printf(usage_format, prog_name);
#pragma GCC diagnostic pop
    wait_and_exit();
}

void print_err(const char* message, const char* subject)
{
    report(stdout, message, subject);
}


void start_program(char* argv[], const char* usage_text, bool argument_count_fits)
{
    prog_name = argv[0];
    usage_format = usage_text;
    open_standard_descriptors();
    open_standard_output();
    keys_from_regular_file = is_regular_file(STDIN_FILENO);
    if (!argument_count_fits)
        print_help();
}

void refuse_output_into(FILE* input, const char* subject)
{
    if (output_feeds(input))
        report(stderr, input_is_output, subject);
}


void close_or_report(FILE* stream, const char* message, const char* subject)
{
    if (std::fclose(stream) == EOF)
        print_err(message, subject);
}

