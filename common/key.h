// The key wait of all five programs, and the reading of standard input that
// typein's typing shares with it.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Learns what standard input is, once it is sure to be open
// (standard_descriptors.h); it stays what it was.
void start_key_waits();

// Whether standard input has no key left to give: a key wait or typein's
// typing has found it at its end, or its read failed (closed at the start,
// a terminal hung up). Every later wait returns at once, so filepager's
// remaining pages follow each other with no wait of their own.
bool keys_are_over();

// Whether a key wait may keep the program waiting: standard input is not a
// regular file and still has keys to give.
//
// The rule for every key wait, in all five programs: before a wait that can
// block, the output written so far is delivered, wherever it goes (a
// terminal, a pipe a person follows, a file another window shows). The
// stream library writes pending output out by itself only before it reads
// from a terminal, and only when standard output is one too. Where no wait
// can keep anyone waiting, output stays in bulk. A message that ends a run
// is delivered by its ending (ending.h); filepager delivers each page
// itself, as a write-out that fails must end its run.
bool key_wait_can_block();

// One key from standard input, discarded. At a terminal that is the first
// character of the typed line, and the rest of the line stays in the
// program, to be the next waits' keys, so that it never reaches the shell
// that reads the terminal next. From anything else (a pipe, a socket, a
// file) it is exactly one byte, and the rest is left to whoever reads
// standard input next. Returns at once at the end of standard input, and
// waits where it is non-blocking. It ends too, with no key taken, once the
// reader of standard output has gone (`filepager big.txt 5 | head -2`): no
// one is left to see what the key would bring, and the program's next write
// ends it as a write to a reader that has gone does.
void wait_for_key();

// typein's read of typed text, read_waiting() on standard input (what is
// there now, a line at a terminal); an end or a failure found here leaves no
// key for a later wait either.
ssize_t read_standard_input(void* buffer, std::size_t size);
