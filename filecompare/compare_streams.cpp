// For pipes, terminals and the like: one byte from each file at a time, so
// that no difference waits for more input than its own two bytes, and each
// line goes to standard output as soon as it is known.
#include <cstdio>

#include "compared_file.h"
#include "difference_line.h"
#include "output.h"
#include "report.h"

namespace {

struct byte_source {
    const compared_file& file;
    bool at_end;
};

int next_byte(byte_source& source)
{
    if (source.at_end)
        return no_byte;
    int byte = std::getc(source.file.stream);
    if (byte != EOF)
        return byte;
    if (std::ferror(source.file.stream))
        print_err(source.file.read_error, source.file.name);
    source.at_end = true;
    return no_byte;
}

}  // namespace

std::uint64_t compare_streams(const compared_file& first_file, const compared_file& second_file)
{
    byte_source first{first_file, false};
    byte_source second{second_file, false};
    std::uint64_t differences = 0;
    for (std::uint64_t position = 1;; ++position) {
        int first_byte = next_byte(first);
        int second_byte = next_byte(second);
        if (first_byte == no_byte && second_byte == no_byte)
            break;
        if (first_byte != second_byte) {
            ++differences;
            char line[longest_line];
            char* end = format_difference(line, position, first_byte, second_byte);
            write_output(line, static_cast<std::size_t>(end - line));
        }
    }
    return differences;
}
