// Reading and writing the standard descriptors, which another program may
// have left non-blocking (O_NONBLOCK on a shared terminal or pipe): a read
// or a write that fails with EAGAIN, as no input or no room is there yet, is
// no end and no failure, only a reason to wait (in poll, which takes no
// processor time) until the descriptor is ready.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Whether a call failed only for want of input or room, for now (EAGAIN).
bool would_block(int error);

// Returns once `fd` is ready for `events` (POLLIN, POLLOUT), or has hung up
// or failed, which the next read or write then tells. False where the wait
// itself fails (a seccomp profile that refuses poll, say; errno tells):
// trying again would only spin, so a read or a write that waits here fails
// with it.
bool wait_until_ready(int fd, short events);

// read() that waits for input where the descriptor is non-blocking and
// retries where a signal interrupted it: what read() gives otherwise, or -1
// where the wait failed.
ssize_t read_waiting(int fd, void* buffer, std::size_t size);

// Writes all of the bytes, waiting for room where the descriptor is
// non-blocking; false at the first write or wait that fails (errno tells).
// This is the one place that decides what a failed write is: a write that
// takes no byte of a non-empty buffer fails too (ENOSPC), as a broken driver
// or a full network share may answer, where retrying would go on for ever.
// Every stream the programs write goes through it (stream_write.h).
bool write_waiting(int fd, const void* bytes, std::size_t count);
