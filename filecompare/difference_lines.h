// The lines of the differences between the two files, gathered into one
// large buffer and written to standard output in one write, when it is full
// or when the caller asks. Both ways of comparing add their lines here.
#pragma once

#include <cstddef>
#include <cstdint>

// Called, where set, before every write of the lines: a write that fails
// ends the process, and compare_blocks waits there for the reads still
// running.
extern void (*before_writing_lines)();

// Adds a line for every position at which the `count` bytes present in
// both runs differ; `position` is the position of their first byte.
// Returns how many there were.
std::uint64_t add_differences_within(std::uint64_t position, const unsigned char* first,
                                     const unsigned char* second, std::size_t count);

// Past the end of the shorter of the two runs, each byte that the longer
// still has is a difference against no byte. Returns how many there were.
std::uint64_t add_past_the_shorter(std::uint64_t position, const unsigned char* first,
                                   std::size_t first_size, const unsigned char* second,
                                   std::size_t second_size);

// Writes the lines gathered so far.
void write_lines();
