// Copying between descriptors inside the kernel, without the bytes passing
// through the process.
#pragma once

#include <sys/types.h>

#include <limits>

// Everything up to where a kernel copy moves no more bytes. That is no proof
// of the end of the source, and neither is a file's size or a short read:
// sizes lie (FUSE, /proc) and files grow while they are read. Only a read()
// that returns 0 is the end, so whoever copies up to here goes on with
// read() and write() until a read returns 0; a destination that took no byte
// then fails at its write.
constexpr off_t to_the_end = std::numeric_limits<off_t>::max();

// Moves up to `count` bytes from the current offset of `from` to the current
// offset of `to`, advancing both, and returns how many it moved. It stops
// short at an error (errno tells which) or at a call that moves no byte (see
// to_the_end), never trying that call again.
off_t copy_in_kernel(int from, int to, off_t count);
