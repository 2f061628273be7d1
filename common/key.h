// The key wait of all five programs, and the reading of standard input that
// typein's typing shares with it.
//
// What is on the screen when a wait begins, in every program and at every
// wait (a page's, a message's): before a wait that can block
// (key_wait_can_block), the output written so far is delivered, wherever it
// goes (a terminal, a pipe a person follows, a file another window shows).
// The stream library writes pending output out by itself only before it
// reads from a terminal, and only when standard output is one too, so each
// caller delivers it: a message that ends a run by its ending (ending.h),
// filepager each page itself, as a write-out that fails must end its run.
// Where no wait can keep anyone waiting, output stays in the blocks its
// stream gathers (stream_write.h).
#pragma once

#include <sys/types.h>

#include "held_input.h"

// Learns what standard input is, once it is sure to be open
// (standard_descriptors.h); it stays what it was.
void start_key_waits();

// From here on the keys come from the controlling terminal (/dev/tty), as
// more takes them when what it shows is its own standard input, of which a
// key wait would otherwise take bytes. A process with no terminal has no
// keys: every wait returns at once, as at the end of standard input.
void take_keys_from_terminal();

// Whether the keys have run out: a key wait or typein's typing has found
// their input at its end, or its read failed (closed at the start, a
// terminal hung up). Every later wait returns at once, so filepager's
// remaining pages follow each other with no wait of their own.
bool keys_are_over();

// Whether a key wait may keep the program waiting: the keys come from no
// regular file and have not run out.
bool key_wait_can_block();

// One key, discarded. At a terminal that is the first character of the
// typed line, and the rest of the line stays in the program, to be the next
// waits' keys, so that it never reaches the shell that reads the terminal
// next. From anything else (a pipe, a socket, a file) it is exactly one
// byte, and the rest is left to whoever reads standard input next. Returns
// at once at the end of the keys, and waits where their input is
// non-blocking; a wait that fails ends them as a failed read does. It ends
// too, with no key taken, once the reader of standard output has gone
// (`filepager big.txt 5 | head -2`): no one is left to see what the key
// would bring, and the program's next write ends it as a write to a reader
// that has gone does.
void wait_for_key();

// typein's read of typed text: hold_next_read() of standard input (what is
// there now, a line at a terminal); an end or a failure found here leaves no
// key for a later wait either.
ssize_t read_standard_input(held_input& typed);
