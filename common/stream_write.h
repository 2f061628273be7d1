// Writing a block through a stream, for the programs whose product goes out
// in large blocks (standard output, the typed file).
#pragma once

#include <cstddef>
#include <cstdio>

// Writes through `stream`, whose descriptor is `fd`. A large block goes to
// `fd` in one write once what the stream holds is out: the buffer would copy
// it in and split it in two. False at the first failed write, now or before.
bool write_through(std::FILE* stream, int fd, const void* bytes, std::size_t count);
