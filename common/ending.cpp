#include "ending.h"

#include <cstdlib>

#include "key.h"
#include "standard_descriptors.h"
#include "stream_write.h"

void start_standard_streams()
{
    open_standard_descriptors();
    open_standard_output();
    start_key_waits();
}

void end_with_message(std::FILE* to, const message& shown, std::size_t keys_held)
{
    // Every format is one of the programs' own constants, never outside input.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::fprintf(to, shown.format, shown.texts[0], shown.texts[1]);
#pragma GCC diagnostic pop
    std::fflush(to);
    if (keys_held == 0)
        wait_for_key();
    std::exit(EXIT_FAILURE);
}
