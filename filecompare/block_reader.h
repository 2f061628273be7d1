// Reads a regular file in blocks, one after the other from offsets its
// caller names. Where reading threads have started (reading_threads.h),
// a reader has the next few blocks read by them while its caller compares
// the block it holds. It alone knows how a read went: it reads on where a
// read came short, takes a read that gives no more bytes for the file's end
// (see to_the_end in kernel_copy.h), and says at which byte a read failed.
//
// No read of it runs while its caller does anything but compare bytes in
// memory: the caller waits for its readers' reads before every write to
// standard output, which may end the process (see compare_blocks.cpp).
// Readers live in static storage, so no read could ever land in memory
// given to something else.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "comparisons.h"
#include "reading_threads.h"

// For each file, the block the caller holds and the three after it, read
// meanwhile: with only one after it, the reading threads wait on the
// comparison (0.29 s against 0.21 s).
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

// When a file's blocks are read.
enum class read_order {
    // Each block as it is taken: where no reading thread started, and for
    // a file that gives short reads (under /proc, say). Such a file answers
    // a read at an offset that does not follow its last read by making its
    // text anew from the start, which may then differ.
    when_taken,
    // The first block as it is taken, which shows whether the file gives
    // short reads; the blocks after it ahead, if it does not.
    ahead_after_the_first,
    // The blocks after the one the caller holds are read meanwhile, by the
    // reading threads.
    ahead,
};

struct block_reader {
    int fd;
    read_order order;
    // The blocks are a ring of slots, each with the read sent for it. The
    // caller holds the block in slot `held` (until it takes the next); the
    // `ahead` slots after it hold the blocks that follow it in the file, each
    // read or being read.
    int held;
    int ahead;
    sent_read reads[ring_size];
    unsigned char blocks[ring_size][block_size];
};

// `may_read_ahead` only where a reading thread has started.
void start_reader(block_reader& reader, int fd, bool may_read_ahead);

// Has the blocks from `offset` on read ahead, as many as there is room for,
// where the file's blocks are read ahead; reads sent for other blocks are
// waited for and dropped.
void read_ahead(block_reader& reader, off_t offset);

// The block at `offset`, valid until the next take_block: the one read
// ahead when its read was sent, otherwise read here and now.
block take_block(block_reader& reader, off_t offset);

// Waits for every read still running, keeping what they gave.
void settle(block_reader& reader);

// The size the file system reports, which reading alone confirms: 0 where
// it reports none.
off_t reported_size(int fd);
