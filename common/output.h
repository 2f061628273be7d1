// Standard output of the programs whose output is their product (dirlist,
// filecompare, filepager), buffered as open_standard_output decides
// (stream_write.h): the first write that fails (a full disk, a reader that
// went away, a file that takes no byte) ends the run with "Can not write
// output", whatever input is left. The error line and its prompt go to
// standard error, where they can still be seen.
#pragma once

#include <cstddef>

void write_output(const void* bytes, std::size_t count);
void write_output(const char* text);
void put_output(char byte);

// Writes out what the stream still holds; a write that failed at any time
// before counts as failed here too.
void flush_output();
