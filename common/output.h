// Standard output of the programs whose output is their product (dirlist,
// filecompare, filepager): the first write that fails (a full disk, a
// reader that went away, a file that takes no byte) ends the run through
// print_err with "Can not write output", whatever input is left.
#pragma once

#include <cstddef>

// Away from a terminal no person watches the output as it comes, so it
// leaves in large blocks, never a write per line or page. A terminal keeps
// the line buffering that open_standard_output gives it (stream_write.h).
void buffer_output_unless_terminal();

void write_output(const void* bytes, std::size_t count);
void write_output(const char* text);
void put_output(char byte);

// Writes out what the stream still holds; a write that failed at any time
// before counts as failed here too.
void flush_output();
