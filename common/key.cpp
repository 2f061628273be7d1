#include "key.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "nonblocking.h"
#include "regular_file.h"

namespace {

// Known once standard input is sure to be open. (Set by start_key_waits
// rather than by statics inside functions, whose guards alone would bring
// the whole C++ runtime into each program.)
bool keys_from_regular_file = false;
bool keys_typed_at_terminal = false;
bool keys_ended = false;

// The line typed at a terminal whose first character was the last key: the
// rest are the next keys. A terminal in its line mode gives one line a
// read, and none longer than this.
char typed_line[4096];
std::size_t typed_line_next = 0;
std::size_t typed_line_end = 0;

bool typed_line_has_keys()
{
    return typed_line_next < typed_line_end;
}

// Waits until standard input has something to give (a byte, its end, a
// failure); false where the reader of standard output has gone first. poll
// reports a pipe's reader gone as an error of its writing end, and a
// terminal hung up or a socket closed by its peer as a hang-up, whatever
// events are asked for; a file or a device never reports either. Asking for
// no event of standard output, the wait never wakes for room in it.
bool input_comes_while_output_is_read()
{
    pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
    while (poll(watched, 2, -1) == -1 && errno == EINTR) {
    }
    return watched[0].revents != 0 || (watched[1].revents & (POLLERR | POLLHUP)) == 0;
}

// False at the end of standard input or where its read failed.
bool take_key()
{
    if (typed_line_has_keys()) {
        ++typed_line_next;
        return true;
    }
    if (!keys_typed_at_terminal) {
        char key = 0;
        return read_waiting(STDIN_FILENO, &key, 1) == 1;
    }
    ssize_t got = read_waiting(STDIN_FILENO, typed_line, sizeof typed_line);
    typed_line_end = got > 0 ? static_cast<std::size_t>(got) : 0;
    typed_line_next = got > 0 ? 1 : 0;
    return got > 0;
}

}  // namespace

void start_key_waits()
{
    keys_from_regular_file = is_regular_file(STDIN_FILENO);
    keys_typed_at_terminal = isatty(STDIN_FILENO) != 0;
}

bool keys_are_over()
{
    return keys_ended;
}

bool key_wait_can_block()
{
    return !keys_from_regular_file && !keys_are_over();
}

void wait_for_key()
{
    if (keys_ended)
        return;
    if (!typed_line_has_keys() && !input_comes_while_output_is_read())
        return;
    keys_ended = !take_key();
}

ssize_t read_standard_input(void* buffer, std::size_t size)
{
    ssize_t got = read_waiting(STDIN_FILENO, buffer, size);
    if (got <= 0)
        keys_ended = true;
    return got;
}
