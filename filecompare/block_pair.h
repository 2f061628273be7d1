// A pair of blocks, one of each file at the same offset, read into buffers
// of their own and compared. It alone knows how a read went: it reads on
// where a read came short, takes a read that gives no more bytes for the
// file's end (see to_the_end in kernel_copy.h), and says at which byte a
// read failed.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "comparisons.h"

// One block as read: fewer than block_size bytes only where the file ends
// after them (a read gave no more) or where a read failed (at the byte just
// past them).
struct block {
    const unsigned char* bytes;
    std::size_t size;
    bool at_end;  // the file's end follows these bytes
    bool failed;
};

// Where a pair is read: a descriptor of -1 stands for a file whose end
// came before, which is not read again and gives an empty block.
struct pair_place {
    int first_fd;
    int second_fd;
    off_t offset;
};

struct block_pair {
    off_t offset;
    block first;
    block second;
    // A block came in more than one read: its file gives short reads, and
    // may make its text anew for a read that does not follow its last.
    bool in_pieces;
    bool equal;  // both blocks whole, in one read each, and the same bytes
    unsigned char first_bytes[block_size];
    unsigned char second_bytes[block_size];
};

void read_and_compare(block_pair& pair, const pair_place& place);
