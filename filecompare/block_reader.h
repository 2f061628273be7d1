// Reads a regular file in blocks, one after the other from offsets its
// caller names, with the next few blocks read ahead by the system's
// asynchronous reads while the caller works on the one it holds. It alone
// knows how a read went: it fills up blocks that came short, finds the end
// where a read finds nothing (never from a size field: sizes lie on /proc
// and FUSE), and says at which byte a read failed. It also tells where the
// file system says a hole ends.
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

struct read_ahead_slot {
    off_t offset;     // of the block it is to hold
    bool on_its_way;  // the read is still running
    ssize_t got;      // what it gave, once it is in
};

struct block_reader {
    int fd;
    int oldest;      // the slot of the first read-ahead; the one before it is the caller's
    int ahead;       // read-aheads sent, for consecutive blocks from the oldest on
    // Such a file (under /proc, say) is read in order and not ahead: it
    // finds an offset that does not follow its last read by making its text
    // anew from the start.
    bool gives_short_reads;
    off_t data_to;   // [.., data_to) is known to hold data
    off_t hole_to;   // [.., hole_to) is known to be a hole
    read_ahead_slot slots[ring_size];
    unsigned char blocks[ring_size][block_size];
    // An array of the system's type, which ends in an array of no size: the
    // language allows it in a member only so.
    aiocb requests[ring_size];
};

void start_reader(block_reader& reader, int fd);

// Keeps the blocks from `offset` on on their way, as many as there is room
// for; read-aheads of other blocks are waited for and dropped. Where the
// system will not take a request, that block is read when it is taken.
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
