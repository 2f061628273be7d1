// Copying between descriptors inside the kernel, without the bytes passing
// through the process.
#pragma once

#include <sys/types.h>

// Moves up to `count` bytes from the current offset of `from` to the current
// offset of `to`, advancing both, and returns how many it moved. It stops
// short at an error (errno tells which) or where the kernel finds nothing
// more, which is no proof of the end: a file's size may lie (FUSE, /proc),
// so a caller reads on with read() until a read finds nothing.
off_t copy_in_kernel(int from, int to, off_t count);
