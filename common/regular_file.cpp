/*
 * Both answers come from stat records, never from names.
 */
#include "regular_file.h"

bool is_regular_file(int fd)
{
    struct stat status {};
    // A failed fstat counts as not regular.
    return fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

bool same_file(const struct stat& one, const struct stat& other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}
