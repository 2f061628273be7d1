#include "block_reader.h"

#include <sys/stat.h>
#include <unistd.h>


namespace {

int slot_after(int slot, int count)
{
    return (slot + count) % ring_size;
}

// The slot of the first block after the one the caller holds.
int next_slot(const block_reader& reader)
{
    return slot_after(reader.held, 1);
}

// The blocks read ahead are no longer wanted; their slots are given out
// again from the same place, right after the caller's.
void drop_read_aheads(block_reader& reader)
{
    settle(reader);
    reader.ahead = 0;
}

// Blocks read ahead are always the ones that follow the caller's block:
// those read ahead for another offset (before a hole that was skipped)
// are dropped.
void keep_read_aheads_from(block_reader& reader, off_t offset)
{
    if (reader.ahead > 0 && reader.reads[next_slot(reader)].offset != offset)
        drop_read_aheads(reader);
}

void send_for(block_reader& reader, int slot, off_t offset)
{
    sent_read& read = reader.reads[slot];
    read.fd = reader.fd;
    read.buffer = reader.blocks[slot];
    read.size = block_size;
    read.offset = offset;
    send_read(read);
}

// The first read of the block at `offset`, whose slot becomes the held
// one: the read sent ahead for it, or where none was, one made here into
// the slot held so far, whose block the caller no longer needs. A reader
// that reads nothing ahead thus keeps to one block, which stays in the
// processor's cache.
ssize_t first_read_of(block_reader& reader, off_t offset)
{
    if (reader.ahead == 0)
        return pread(reader.fd, reader.blocks[reader.held], block_size, offset);
    reader.held = next_slot(reader);
    --reader.ahead;
    sent_read& read = reader.reads[reader.held];
    finish_read(read);
    return read.got;
}

// Reads on where the first read of a block, which gave `got`, came short,
// until the block is whole, a read gives no more bytes (the file's end) or a
// read fails. Counts in `pieces` the reads that gave bytes.
block filled_up(int fd, unsigned char* bytes, off_t offset, ssize_t got, int& pieces)
{
    std::size_t size = 0;
    while (got > 0) {
        ++pieces;
        size += static_cast<std::size_t>(got);
        if (size == block_size)
            break;
        got = pread(fd, bytes + size, block_size - size, offset + static_cast<off_t>(size));
    }
    return block{bytes, size, got == 0, got < 0};
}

// A file that gave a block in pieces gives short reads, short of its end,
// and is read in order from then on; one that gave its first block whole
// is read ahead after it, if it may be.
void choose_order(block_reader& reader, bool in_pieces)
{
    if (in_pieces) {
        drop_read_aheads(reader);
        reader.order = read_order::when_taken;
    } else if (reader.order == read_order::ahead_after_the_first) {
        reader.order = read_order::ahead;
    }
}

}  // namespace

off_t reported_size(int fd)
{
    struct stat status {};
    return fstat(fd, &status) == 0 ? status.st_size : 0;
}

// The first block is read into slot 0.
void start_reader(block_reader& reader, int fd, bool may_read_ahead)
{
    reader.fd = fd;
    reader.order = may_read_ahead ? read_order::ahead_after_the_first : read_order::when_taken;
    reader.held = 0;
    reader.ahead = 0;
}

void read_ahead(block_reader& reader, off_t offset)
{
    if (reader.order != read_order::ahead)
        return;
    keep_read_aheads_from(reader, offset);
    for (; reader.ahead < ring_size - 1; ++reader.ahead)
        send_for(reader, slot_after(reader.held, reader.ahead + 1),
                 offset + reader.ahead * static_cast<off_t>(block_size));
}

void settle(block_reader& reader)
{
    for (int i = 1; i <= reader.ahead; ++i)
        finish_read(reader.reads[slot_after(reader.held, i)]);
}

block take_block(block_reader& reader, off_t offset)
{
    keep_read_aheads_from(reader, offset);
    ssize_t got = first_read_of(reader, offset);
    int pieces = 0;
    block taken = filled_up(reader.fd, reader.blocks[reader.held], offset, got, pieces);
    choose_order(reader, pieces > 1);
    return taken;
}
