// The size in which the programs move bytes through buffers of their own.
#pragma once

#include <cstddef>

// 32 pages: a system call's own cost is small beside the bytes it carries,
// and a read buffer and an output buffer of this size together still fit in
// a core's second-level cache between the read and the write. Measured,
// blocks from a quarter to eight times this size show the same speed.
constexpr std::size_t io_block_size = std::size_t{1} << 17;
