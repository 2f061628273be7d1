// filecompare: compares two files byte by byte and shows every position at
// which they differ.
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "comparisons.h"
#include "output.h"
#include "regular_file.h"
#include "report.h"

namespace {

const char* const usage_text =
    "Not enough parameters. Use syntaxys: %s <first_file> <second_file>. Press any key...";

FILE* open_for_reading(const char* name, const char* message)
{
    FILE* stream = std::fopen(name, "rb");
    if (stream == nullptr)
        print_err(message, name);
    refuse_output_into(stream, name);
    return stream;
}

// Blocks are read at offsets of their own, which some network and FUSE
// file systems refuse for regular files too (ESPIPE).
bool reads_at_offsets(FILE* stream)
{
    char none = 0;
    return is_regular_file(fileno(stream)) && pread(fileno(stream), &none, 0, 0) == 0;
}

// The one place that chooses between the two ways to compare; both write
// the same bytes.
std::uint64_t compare(const compared_file& first, const compared_file& second)
{
    if (reads_at_offsets(first.stream) && reads_at_offsets(second.stream))
        return compare_blocks(first, second);
    return compare_streams(first, second);
}

}  // namespace

int main(int argc, char* argv[])
{
    start_program(argv, usage_text, argc == 3);

    compared_file first{open_for_reading(argv[1], "Can not open first file:"), argv[1],
                        "Can not read first file:"};
    compared_file second{open_for_reading(argv[2], "Can not open second file:"), argv[2],
                         "Can not read second file:"};
    if (compare(first, second) == 0)
        write_output("Files are indentical\n");

    close_or_report(first.stream, "Can not close source file:", first.name);
    close_or_report(second.stream, "Can not close destanation file:", second.name);
    flush_output();
    return 0;
}
