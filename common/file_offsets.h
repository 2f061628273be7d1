// Included ahead of every source of the project by the top CMakeLists.txt,
// which builds everything with 64-bit file offsets and times. A file, an
// offset or a directory position past 2 GiB, common on any disk, cannot be
// held in a 32-bit off_t: a build that somehow lost the setting (a flag of
// its own, a source built outside the project's targets) stops here rather
// than give programs that fail on such files on 32-bit processors only.
#pragma once

#include <sys/types.h>

static_assert(sizeof(off_t) >= 8, "off_t is narrower than 64 bits: build with -D_FILE_OFFSET_BITS=64");

// The C library has offered 64-bit times on 32-bit processors since glibc
// 2.34; before that _TIME_BITS does nothing and time_t stays as it was.
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
static_assert(sizeof(time_t) >= 8, "time_t is narrower than 64 bits: build with -D_TIME_BITS=64");
#endif
