#include "block_pair.h"

#include <unistd.h>

#include <cstring>

namespace {

// Reads on where a read came short, until the block is whole, a read gives
// no more bytes (the file's end) or a read fails.
block read_block(int fd, unsigned char* bytes, off_t offset, bool& in_pieces)
{
    if (fd < 0)
        return block{nullptr, 0, true, false};
    std::size_t size = 0;
    ssize_t got = 0;
    int pieces = 0;
    while (size < block_size &&
           (got = pread(fd, bytes + size, block_size - size, offset + static_cast<off_t>(size))) > 0) {
        size += static_cast<std::size_t>(got);
        ++pieces;
    }
    in_pieces = in_pieces || pieces > 1;
    return block{bytes, size, got == 0, got < 0};
}

}  // namespace

// The first file first: of two reads that fail at the same byte, reading
// both one byte at a time in step would meet the first file's.
void read_and_compare(block_pair& pair, const pair_place& place)
{
    pair.offset = place.offset;
    pair.in_pieces = false;
    pair.first = read_block(place.first_fd, pair.first_bytes, place.offset, pair.in_pieces);
    pair.second = read_block(place.second_fd, pair.second_bytes, place.offset, pair.in_pieces);
    pair.equal = pair.first.size == block_size && pair.second.size == block_size && !pair.in_pieces &&
                 std::memcmp(pair.first_bytes, pair.second_bytes, block_size) == 0;
}
