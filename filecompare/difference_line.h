// The line that shows one differing position, the same bytes whichever way
// the two files were read.
#pragma once

#include <cstddef>
#include <cstdint>

// The side of a file that has no byte at a position, as its end came
// before it; it matches no byte, newline or blank, and shows as EOF.
constexpr int no_byte = -1;

// "Byte " + 20 digits + ":  " + two sides of at most three characters,
// the blank between them and the newline, with room to spare.
constexpr std::size_t longest_line = 48;

// Writes the line for `position` (counted from 1) at `out`, which has room
// for longest_line bytes; `first` and `second` are bytes or no_byte.
// Returns the end of the line.
char* format_difference(char* out, std::uint64_t position, int first, int second);
