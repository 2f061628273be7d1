// Copying between descriptors inside the kernel, without the bytes passing
// through the process.
#pragma once

#include <sys/types.h>

#include <limits>

// Everything up to where the kernel finds nothing more. That is no proof of
// the end, and neither is a file's size or a short read: sizes lie (FUSE,
// /proc) and files grow while they are read. The end is a read that finds
// nothing, so whoever copies up to here reads on with read() until one does.
constexpr off_t to_the_end = std::numeric_limits<off_t>::max();

// Moves up to `count` bytes from the current offset of `from` to the current
// offset of `to`, advancing both, and returns how many it moved. It stops
// short at an error (errno tells which) or where the kernel finds nothing
// more (see to_the_end).
off_t copy_in_kernel(int from, int to, off_t count);
