#include "stream_write.h"

#include <unistd.h>

#include <cstdint>

#include "block_size.h"
#include "nonblocking.h"

namespace {

// Copying a block this large into the buffer costs more than the write it
// saves: up to twice as much where source and buffer fall badly together.
constexpr std::size_t smallest_block_past_the_buffer = io_block_size / 2;

// The stream's cookie is its descriptor itself, so that a stream holds no
// memory of its own beside the library's, which would outlive standard
// output's stream unfreed.
int descriptor_in(void* cookie)
{
    return static_cast<int>(reinterpret_cast<std::intptr_t>(cookie));
}

// A failure is told by a count short of the whole, which marks the stream's
// error; the library takes a count of -1 for a length and writes its
// buffer out of bounds.
ssize_t write_all_waiting(void* cookie, const char* bytes, std::size_t count)
{
    return write_waiting(descriptor_in(cookie), bytes, count) ? static_cast<ssize_t>(count) : 0;
}

int close_descriptor(void* cookie)
{
    return close(descriptor_in(cookie));
}

}  // namespace

std::FILE* stream_writing_to(int fd)
{
    cookie_io_functions_t writes_waiting{nullptr, write_all_waiting, nullptr, close_descriptor};
    // The cookie is never followed as a pointer.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    void* cookie = reinterpret_cast<void*>(std::intptr_t{fd});
    return fopencookie(cookie, "w", writes_waiting);
}

void open_standard_output()
{
    std::FILE* stream = stream_writing_to(STDOUT_FILENO);
    if (stream != nullptr)
        stdout = stream;
    if (isatty(STDOUT_FILENO)) {
        std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    } else {
        static char block[io_block_size];
        std::setvbuf(stdout, block, _IOFBF, sizeof block);
    }
}

bool write_to_stream(std::FILE* stream, int fd, const void* bytes, std::size_t count)
{
    if (count < smallest_block_past_the_buffer)
        return std::fwrite(bytes, 1, count, stream) == count;
    return std::fflush(stream) != EOF && !std::ferror(stream) &&
           write_waiting(fd, bytes, count);
}
