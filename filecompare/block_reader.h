// Reads a regular file in blocks, one after the other from offsets its
// caller names. A reader started to read ahead keeps the next few blocks on
// their way through the system's asynchronous reads, run by a thread of the
// C library, while its caller works on the block it holds. It alone knows
// how a read went: it fills up blocks that came short, finds the end where
// a read finds nothing (see to_the_end in kernel_copy.h), and says at which
// byte a read failed. It also tells where the file system says a hole ends.
//
// No read of it runs while its caller does anything but compare bytes in
// memory: the caller settles its readers before every write to standard
// output, which may end the process (see compare_blocks.cpp). Readers live
// in static storage, so no read could ever land in memory given to
// something else.
#pragma once

#include <aio.h>
#include <sys/types.h>

#include <cstddef>

#include "block_size.h"

// The one size for reads and for the gathered lines (compare_blocks.cpp):
// twice the other programs' blocks, since each read here also costs a
// hand-over to and from the system's reading thread. Large enough that
// this cost and each write of lines are small against moving the bytes
// themselves (at 64 KiB it shows); small enough that all blocks of both
// files, the ones compared and the ones on their way, stay in the
// processor's cache, where the comparison finds what the reads just put
// there, and that the whole program stays within a few MiB.
constexpr std::size_t block_size = 2 * io_block_size;

// The block the caller holds and those on their way. Two on their way
// keep the system's reading thread busy from one block to the next, so
// that it is not put to sleep and woken for each block, which costs about
// as much as reading one; more buy no speed, only memory.
constexpr int ring_size = 3;

// One block as read: fewer than block_size bytes only where the file has
// ended (a read found nothing past them) or where a read failed (at the
// byte just past them).
struct block {
    const unsigned char* bytes;
    std::size_t size;
    bool ended;
    bool failed;
};

// What became of the read sent for one block of the ring.
struct read_ahead_slot {
    off_t offset;     // of the block it reads
    bool on_its_way;  // the read is still running
    ssize_t got;      // what it gave, once it is in
};

struct block_reader {
    int fd;
    bool reads_ahead;
    // Such a file (under /proc, say) is read in order and not ahead: it
    // finds an offset that does not follow its last read by making its text
    // anew from the start.
    bool gives_short_reads;
    // The ring of blocks, each with what became of its read and the
    // system's request for it. The caller holds the block just before
    // `oldest`; the `ahead` blocks from `oldest` on follow it in the file
    // and are on their way or in.
    int oldest;
    int ahead;
    read_ahead_slot slots[ring_size];
    aiocb requests[ring_size];
    unsigned char blocks[ring_size][block_size];
    off_t data_to;   // [.., data_to) is known to hold data
    off_t hole_to;   // [.., hole_to) is known to be a hole
};

// Without `reads_ahead`, every block is read when it is taken.
void start_reader(block_reader& reader, int fd, bool reads_ahead);

// Keeps the blocks from `offset` on on their way, as many as there is room
// for, where the reader reads ahead; read-aheads of other blocks are waited
// for and dropped. A block whose request the system will not take is read
// at once instead.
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
