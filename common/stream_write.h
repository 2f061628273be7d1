// Streams that write to a descriptor through write_waiting (nonblocking.h),
// and writing a block through such a stream, for the programs whose product
// goes out in large blocks (standard output, the typed file, the copy).
#pragma once

#include <cstddef>
#include <cstdio>

// A stream for writing to `fd`, or null where none can be had. The C
// library's own streams take EAGAIN for a failure, dropping what they had
// buffered, and retry a write that takes no byte for ever; this one leaves
// both to write_waiting. fileno() names `fd`, and fclose() closes it, failing
// where close() does.
std::FILE* stream_writing_to(int fd);

// Standard output becomes such a stream, before anything is written to it.
// At a terminal it is line-buffered, as the library's own is there: a line
// shows as it is written, while a person watches.
void open_standard_output();

// Writes the bytes through `stream`. A large block goes straight to the
// stream's descriptor in one write once what the stream holds is out: the
// buffer would copy it in and split it in two. False at the first failed
// write, now or before.
bool write_to_stream(std::FILE* stream, const void* bytes, std::size_t count);
