// Reads a regular file in blocks, one after the other from offsets its
// caller names. A reader started to read ahead keeps the next few blocks on
// their way through the reading threads (reading_threads.h) while its
// caller works on the block it holds. It alone knows how a read went: it
// fills up blocks that came short, finds the end where a read finds nothing
// (see to_the_end in kernel_copy.h), and says at which byte a read failed.
// It also tells where the file system says a hole ends.
//
// No read of it runs while its caller does anything but compare bytes in
// memory: the caller settles its readers before every write to standard
// output, which may end the process (see compare_blocks.cpp). Readers live
// in static storage, so no read could ever land in memory given to
// something else.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "block_size.h"
#include "reading_threads.h"

// The one size for reads and for the gathered lines (compare_blocks.cpp):
// twice the other programs' blocks, since each read here also costs a
// hand-over to and from a reading thread. Large enough that this cost and
// each write of lines are small against moving the bytes themselves (at
// 64 KiB it shows); small enough that all blocks of both files, the ones
// compared and the ones on their way, stay in the processor's cache, where
// the comparison finds what the reads just put there, and that the whole
// program stays within a few MiB.
constexpr std::size_t block_size = 2 * io_block_size;

// The block the caller holds and three on their way for each file: with
// two, the reading threads wait on the comparison (0.29 s against 0.21 s).
constexpr int ring_size = 4;

// One block as read: fewer than block_size bytes only where the file ends
// after them (a read gave no more) or where a read failed (at the byte just
// past them).
struct block {
    const unsigned char* bytes;
    std::size_t size;
    bool at_end;  // the file's end follows these bytes
    bool failed;
};

struct block_reader {
    int fd;
    bool reads_ahead;
    // Such a file (under /proc, say) is read in order and not ahead: it
    // finds an offset that does not follow its last read by making its text
    // anew from the start.
    bool gives_short_reads;
    // The ring of blocks, each with the read sent for it. The caller holds
    // the block just before `oldest`; the `ahead` blocks from `oldest` on
    // follow it in the file and are on their way or in.
    int oldest;
    int ahead;
    sent_read reads[ring_size];
    unsigned char blocks[ring_size][block_size];
    off_t data_to;   // [.., data_to) is known to hold data
    off_t hole_to;   // [.., hole_to) is known to be a hole
};

// Without `reads_ahead`, every block is read when it is taken. With it, a
// reading thread must have started.
void start_reader(block_reader& reader, int fd, bool reads_ahead);

// Keeps the blocks from `offset` on on their way, as many as there is room
// for, where the reader reads ahead; read-aheads of other blocks are waited
// for and dropped.
void read_ahead(block_reader& reader, off_t offset);

// The block at `offset`, valid until the next take_block: a read-ahead's
// when one was sent for it, otherwise read here and now.
block take_block(block_reader& reader, off_t offset);

// Waits for every read still running, keeping what they gave.
void settle(block_reader& reader);

// Where the hole that `offset` lies in ends; `offset` itself where the file
// holds data there, where the file system cannot tell, and at or past the
// file's reported size, so that nothing past it is ever skipped unread.
off_t hole_end(block_reader& reader, off_t offset);
