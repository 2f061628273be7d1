#include "block_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kernel_copy.h"

namespace {

int slot_after(int slot, int count)
{
    return (slot + count) % ring_size;
}

// After a skip the read-aheads are for blocks no longer wanted; their
// slots are given out again from the same place, right after the caller's.
void drop_read_aheads(block_reader& reader)
{
    settle(reader);
    reader.ahead = 0;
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

// Reads on where the first read of a block, which gave `got`, came short,
// until the block is whole, a read gives no more bytes (the file's end; see
// to_the_end in kernel_copy.h) or a read fails. Counts in `pieces` the
// reads that gave bytes.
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

off_t reported_size(int fd)
{
    struct stat status {};
    return fstat(fd, &status) == 0 ? status.st_size : 0;
}

}  // namespace

void start_reader(block_reader& reader, int fd, bool reads_ahead)
{
    reader.fd = fd;
    reader.reads_ahead = reads_ahead;
    reader.oldest = 1;
    reader.ahead = 0;
    reader.gives_short_reads = false;
    reader.data_to = 0;
    reader.hole_to = 0;
}

// Read-aheads are always for consecutive blocks from the oldest on.
void read_ahead(block_reader& reader, off_t offset)
{
    if (!reader.reads_ahead || reader.gives_short_reads)
        return;
    if (reader.ahead > 0 && reader.reads[reader.oldest].offset != offset)
        drop_read_aheads(reader);
    for (; reader.ahead < ring_size - 1; ++reader.ahead)
        send_for(reader, slot_after(reader.oldest, reader.ahead),
                 offset + reader.ahead * static_cast<off_t>(block_size));
}

void settle(block_reader& reader)
{
    for (int i = 0; i < reader.ahead; ++i)
        finish_read(reader.reads[slot_after(reader.oldest, i)]);
}

block take_block(block_reader& reader, off_t offset)
{
    if (reader.ahead > 0 &&
        (reader.gives_short_reads || reader.reads[reader.oldest].offset != offset))
        drop_read_aheads(reader);
    int slot = reader.oldest;
    ssize_t got;
    if (reader.ahead > 0) {
        finish_read(reader.reads[slot]);
        got = reader.reads[slot].got;
        --reader.ahead;
    } else {
        got = pread(reader.fd, reader.blocks[slot], block_size, offset);
    }
    // A reader that reads nothing ahead keeps to one block, which stays in
    // the processor's cache.
    if (reader.reads_ahead)
        reader.oldest = slot_after(slot, 1);
    int pieces = 0;
    block taken = filled_up(reader.fd, reader.blocks[slot], offset, got, pieces);
    // A short read that was not the file's end.
    reader.gives_short_reads = reader.gives_short_reads || pieces > 1;
    return taken;
}

// Offsets only grow from one call to the next, so what one question to the
// file system told holds for the offsets after it up to where it ends.
off_t hole_end(block_reader& reader, off_t offset)
{
    if (offset < reader.data_to)
        return offset;
    if (offset < reader.hole_to)
        return reader.hole_to;
    off_t data = lseek(reader.fd, offset, SEEK_DATA);
    // No data from here on: a hole up to the reported size, if that is
    // still ahead.
    if (data < 0 && errno == ENXIO)
        data = reported_size(reader.fd);
    if (data > offset) {
        reader.hole_to = data;
        return data;
    }
    off_t hole = data == offset ? lseek(reader.fd, offset, SEEK_HOLE) : -1;
    reader.data_to = hole > offset ? hole : to_the_end;
    return offset;
}
