// Standard output of the programs whose output is their product (dirlist,
// filecompare, filepager): the first write that fails (a full disk, a
// reader that went away) ends the run through print_err with "Can not
// write output", whatever input is left.
#pragma once

#include <cstddef>

// Standard output becomes a stream whose writes wait for room where the
// descriptor was left non-blocking: the C library's own stream takes EAGAIN
// for a failure and drops what it had buffered. A terminal keeps its line
// buffering. Before anything is written; start_program calls it.
void open_standard_output();

// Away from a terminal nobody watches the output come, so it leaves in large
// blocks, never a write per line or page. A terminal keeps its line
// buffering: a line shows as it is written, and a prompt is on the screen
// before the key wait reads.
void buffer_output_unless_terminal();

void write_output(const void* bytes, std::size_t count);
void write_output(const char* text);
void put_output(char byte);

// Writes out what the stream still holds; a write that failed at any time
// before counts as failed here too.
void flush_output();
