// The two ways of comparing, chosen between in main: two regular files in
// blocks (compare_blocks.cpp), or as the reads of pipes and the like come
// (compare_streams.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "block_size.h"

// The one size in which both ways read each file and gather the lines
// they write: twice the other programs' blocks, since each read here may
// also cost a hand-over to and from a reading thread. Measured on two
// identical files of 1 GiB in the page cache, on one, two and fifteen
// processors (AMD EPYC), blocks of 64 KiB and 128 KiB were slower in each
// case (on fifteen, 0.22 s against 0.17 s); the largest that keeps all
// blocks of both files, the ones compared and the ones being read, in the
// processor's cache, and the whole program within a few MiB.
constexpr std::size_t block_size = 2 * io_block_size;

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
