// What both ways of comparing know of each of the two files.
#pragma once

#include <cstdint>
#include <cstdio>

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
