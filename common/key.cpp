#include "key.h"

#include <unistd.h>

#include <cstdio>

#include "nonblocking.h"

bool take_key()
{
    if (isatty(STDIN_FILENO))
        return getc_waiting(stdin) != EOF;
    char key = 0;
    return read_waiting(STDIN_FILENO, &key, 1) == 1;
}
