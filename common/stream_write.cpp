#include "stream_write.h"

#include "block_size.h"
#include "nonblocking.h"

namespace {

// Copying a block this large into the buffer costs more than the write it
// saves: up to twice as much where source and buffer fall badly together.
constexpr std::size_t written_past_the_buffer = io_block_size / 2;

}  // namespace

bool write_through(std::FILE* stream, int fd, const void* bytes, std::size_t count)
{
    if (count < written_past_the_buffer)
        return std::fwrite(bytes, 1, count, stream) == count;
    return std::fflush(stream) != EOF && !std::ferror(stream) && write_waiting(fd, bytes, count);
}
