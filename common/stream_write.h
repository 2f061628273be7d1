// Writing a block through a stream, for the programs whose product goes out
// in large blocks (standard output, the typed file).
#pragma once

#include <cstddef>
#include <cstdio>

// Writes the bytes through `stream`, whose descriptor is `fd`. A block this
// large gains nothing from the stream's buffer: it goes to the descriptor
// in one write, once what the stream holds is out, where the buffer would
// have copied it in and split it in two writes. False at the first write
// that fails, now or before.
bool write_through(std::FILE* stream, int fd, const void* bytes, std::size_t count);
