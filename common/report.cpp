#include "report.h"

#include <sys/stat.h>
#include <unistd.h>

#include "ending.h"
#include "regular_file.h"

const char* prog_name = "";

namespace {

const char* usage_format = "";
const char* const prompt = "Press any key...";
const char* const input_is_output = "Input file is output file";

// The error line in its form with a subject, or without where `subject` is
// null, then the prompt, as an output of its own.
[[noreturn]] void report(FILE* to, const char* message, const char* subject)
{
    if (subject != nullptr)
        std::fprintf(to, "Module  %s: Error. %s: %s\n", prog_name, message, subject);
    else
        std::fprintf(to, "Module  %s: Error. %s\n", prog_name, message);
    end_with_message(to, {prompt, {}});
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

void print_help()
{
    end_with_message(stdout, {usage_format, {prog_name}});
}

void print_err(const char* message, const char* subject)
{
    report(stdout, message, subject);
}

void print_err_on_standard_error(const char* message, const char* subject)
{
    report(stderr, message, subject);
}

void start_program(char* argv[], const char* usage_text, bool argument_count_fits)
{
    prog_name = argv[0];
    usage_format = usage_text;
    start_standard_streams();
    if (!argument_count_fits)
        print_help();
}

void refuse_output_into(FILE* input, const char* subject)
{
    if (output_feeds(input))
        print_err_on_standard_error(input_is_output, subject);
}

void close_or_report(FILE* stream, const char* message, const char* subject)
{
    if (std::fclose(stream) == EOF)
        print_err(message, subject);
}

