// Reading standard input, which another program may have left non-blocking
// (O_NONBLOCK on a shared terminal or pipe): a read that finds nothing yet
// (EAGAIN) is no end and no error, only a reason to wait until input comes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

// read() that waits for input where the descriptor is non-blocking and
// retries where a signal interrupted it: what read() gives otherwise.
ssize_t read_waiting(int fd, void* buffer, std::size_t size);

// getc() likewise: a byte, or EOF at the end or at an error (ferror tells).
int getc_waiting(FILE* stream);
