// The lines of the differences between the two files, gathered into one
// large buffer and written to standard output in one write, when it is full
// or when the caller asks. Both ways of comparing add their lines here.
#pragma once

#include <cstddef>
#include <cstdint>

// Two runs of bytes, one of each file, that begin at the same position
// (counted from 1). Past the end of the shorter, each byte that the longer
// still has is a difference against no byte.
struct compared_runs {
    std::uint64_t position;
    const unsigned char* first;
    std::size_t first_size;
    const unsigned char* second;
    std::size_t second_size;
};

// Adds a line for every position at which the runs differ, from index
// `from` on, and counts them in `differences`. Returns false where the
// buffer filled up first: `from` is then where to go on, once the caller
// has written the lines (a write may end the process, and compare_blocks
// first waits for the reads still running).
bool add_differences(const compared_runs& runs, std::size_t& from, std::uint64_t& differences);

// Writes the lines gathered so far.
void write_lines();
