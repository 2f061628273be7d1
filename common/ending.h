// How a run that fails ends, in all five programs: its message, delivered
// as key.h says of every wait, then the key wait, then exit status 1. The
// reporting module (report.h) ends so with its usage and error lines, and
// typein with messages in forms of its own.
#pragma once

#include <cstddef>
#include <cstdio>

// The start of every program: the standard descriptors made sure of
// (standard_descriptors.h), standard output made a stream that tells every
// failed write (stream_write.h), and standard input known for the key
// waits.
void start_standard_streams();

// A message in a program's own form: each "%s" of `format` takes the next
// of `texts`, inserted as data, never read as a format; those it does not
// name stay null.
struct message {
    const char* format;
    const char* texts[2];
};

// Writes the message to `to`, delivers it, makes the key wait and exits
// with status 1. `keys_held` counts bytes of standard input the program has
// read itself and not used (typein's typed text past where it stopped): the
// key is then the first of them, as it is the next byte of the stream, and
// none is waited for. A message whose write-out fails has nowhere left to be
// told, and ends the run all the same.
[[noreturn]] void end_with_message(std::FILE* to, const message& shown, std::size_t keys_held = 0);
