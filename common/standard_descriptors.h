// Descriptors 0, 1 and 2 are the standard streams, whatever the program was
// started with.
#pragma once

// A standard descriptor that is closed at the start is opened on /dev/null
// the wrong way round: no file the program opens later can take its place,
// and a read from it or a write to it fails at once (EBADF). Ends the
// process with status 1 when even /dev/null cannot be had.
void open_standard_descriptors();
