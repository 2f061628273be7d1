#include "key.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "nonblocking.h"
#include "regular_file.h"

namespace {

// Known once standard input is sure to be open. (Set by start_key_waits
// rather than by statics inside functions, whose guards alone would bring
// the whole C++ runtime into each program.)
int keys_fd = STDIN_FILENO;
bool keys_from_regular_file = false;
bool keys_typed_at_terminal = false;
bool keys_ended = false;

// The line typed at a terminal whose first character was the last key: the
// rest are the next keys. A terminal in its line mode gives one line a
// read, and none longer than this.
unsigned char typed_line_bytes[4096];
held_input typed_line = holding_in(typed_line_bytes, sizeof typed_line_bytes);

// What a key wait found before it reads a key.
enum class wait_end { input_comes, output_reader_gone, failed };

// Waits until the keys' input has something to give (a byte, its end, a
// failure), unless the reader of standard output goes first. poll reports
// a pipe's reader gone as an error of its writing end, and a terminal hung
// up or a socket closed by its peer as a hang-up, whatever events are asked
// for; a file or a device never reports either. Asking for no event of
// standard output, the wait never wakes for room in it.
wait_end wait_for_input_or_lost_output()
{
    pollfd watched[2] = {{keys_fd, POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
    while (poll(watched, 2, -1) == -1) {
        if (errno != EINTR)
            return wait_end::failed;
    }
    if (watched[0].revents == 0 && (watched[1].revents & (POLLERR | POLLHUP)) != 0)
        return wait_end::output_reader_gone;
    return wait_end::input_comes;
}

// False at the end of the keys' input or where its read failed.
bool take_key()
{
    if (unused(typed_line) > 0) {
        ++typed_line.next;
        return true;
    }
    if (!keys_typed_at_terminal) {
        char key = 0;
        return read_waiting(keys_fd, &key, 1) == 1;
    }
    if (hold_next_read(typed_line, keys_fd) <= 0)
        return false;
    ++typed_line.next;
    return true;
}

}  // namespace

void start_key_waits()
{
    keys_from_regular_file = is_regular_file(STDIN_FILENO);
    keys_typed_at_terminal = isatty(STDIN_FILENO) != 0;
}

void take_keys_from_terminal()
{
    keys_fd = open("/dev/tty", O_RDONLY | O_CLOEXEC);
    keys_from_regular_file = false;
    keys_typed_at_terminal = keys_fd != -1;
    keys_ended = keys_fd == -1;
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
    if (unused(typed_line) == 0) {
        wait_end end = wait_for_input_or_lost_output();
        keys_ended = end == wait_end::failed;
        if (end != wait_end::input_comes)
            return;
    }
    keys_ended = !take_key();
}

ssize_t read_standard_input(held_input& typed)
{
    ssize_t got = hold_next_read(typed, STDIN_FILENO);
    if (got <= 0)
        keys_ended = true;
    return got;
}
