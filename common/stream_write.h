// Streams that write to a descriptor through write_waiting (nonblocking.h),
// and writing a block through such a stream, for the programs whose product
// goes out in large blocks (standard output, the typed file).
#pragma once

#include <cstddef>
#include <cstdio>

// A stream for writing to `fd`, or null where none can be had. The C
// library's own streams take EAGAIN for a failure, dropping what they had
// buffered, and retry a write that takes no byte for ever; this one leaves
// both to write_waiting. fclose() closes `fd`, failing where close() does.
// The stream itself names no descriptor (fileno() gives -1): whoever opens
// one keeps `fd` for what must reach the file itself.
std::FILE* stream_writing_to(int fd);

// Standard output becomes such a stream, before anything is written to it.
// This is the one place that decides how it is buffered, by what standard
// output itself is: at a terminal by line, as the library's own is there, so
// that a line shows as it is written while a person watches; anywhere else
// in large blocks, never a write per line or page, since no one watches it
// as it comes (what must be out before a key wait: key.h).
void open_standard_output();

// Writes the bytes through `stream`, which writes to `fd`. A large block
// goes straight to `fd` in one write once what the stream holds is out: the
// buffer would copy it in and split it in two. False at the first failed
// write, now or before.
bool write_to_stream(std::FILE* stream, int fd, const void* bytes, std::size_t count);
