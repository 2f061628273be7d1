#include "regular_file.h"

#include <sys/stat.h>

bool is_regular_file(FILE* stream)
{
    struct stat status {};
    return fstat(fileno(stream), &status) == 0 && S_ISREG(status.st_mode);
}
