// Whether a stream is on a regular file: such a file never keeps a reader
// waiting, so it may be read ahead in blocks, where a pipe or a terminal is
// read no further than the next output needs.
#pragma once

#include <cstdio>

bool is_regular_file(FILE* stream);
