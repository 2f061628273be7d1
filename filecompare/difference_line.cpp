/*
 * Builds one line of text for a differing position in the caller's buffer, each step starting
 * where the last one ended; nothing checks the room left, and no null is added.
 */
#include "difference_line.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace {

char* append(char* out, std::string_view text)
{
    return std::copy(text.begin(), text.end(), out);
}

// The side that its row does not name: the byte itself, or EOF.
char* append_side(char* out, int side)
{
    if (side == no_byte)
        return append(out, "EOF");
    *out = static_cast<char>(side);
    return out + 1;
}

}  // namespace

char* format_difference(char* out, std::uint64_t position, int first, int second)
{
    out = append(out, "Byte ");
    // The largest 64-bit position, 18446744073709551615, has 20 digits, so the conversion cannot
    // run out of room.
    out = std::to_chars(out, out + 20, position).ptr;
    out = append(out, ":  ");
    // The order decides mixed pairs: a space against a newline takes the second branch, which
    // leaves the space unquoted.
    if (first == '\n') {
        out = append(out, "\\n ");
        out = append_side(out, second);
    } else if (second == '\n') {
        out = append_side(out, first);
        out = append(out, " \\n");
    } else if (first == ' ') {
        out = append(out, "' ' ");
        out = append_side(out, second);
    } else if (second == ' ') {
        out = append_side(out, first);
        out = append(out, " ' '");
    } else {
        out = append_side(out, first);
        *out++ = ' ';
        out = append_side(out, second);
    }
    *out++ = '\n';
    return out;
}
