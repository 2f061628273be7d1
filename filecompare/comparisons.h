// The two ways of comparing, chosen between in main: two regular files in
// blocks (compare_blocks.cpp), or as the reads of pipes and the like come
// (compare_streams.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "block_size.h"

// The size in which two regular files are read, and both ways gather the
// lines they write: the other programs' blocks. Two of them a comparing
// thread, the ones it compares, stay in its processor's cache between the
// reads and the comparison, and eight threads keep the whole program within
// a few MiB.
constexpr std::size_t block_size = io_block_size;

struct compared_file {
    FILE* stream;
    const char* name;
    const char* read_error;  // the message for a read of it that failed
};

// Each compares the two files from their start to the end of both, writes
// a line for every differing position and returns how many there were. A
// read that fails ends the run with that file's read_error where reading
// both one byte at a time in step would meet it (compare_blocks.cpp tells
// which of two failures that is).
std::uint64_t compare_streams(const compared_file& first, const compared_file& second);
// For two regular files only.
std::uint64_t compare_blocks(const compared_file& first, const compared_file& second);
