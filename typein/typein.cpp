// typein: writes what arrives on standard input, as a rule typed at the
// keyboard, into a file until ESC.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "block_size.h"
#include "standard_descriptors.h"

namespace {

const char escape = 27;

// What standard input gave and nobody has taken yet. A read takes what is
// there now (at a terminal one line, from a pipe what has been written so
// far) and never waits for more; the typing loop takes the bytes up to an
// ESC, and a key wait after a failure takes the next one, as it would take
// the next byte of the stream.
char input[io_block_size];
std::size_t input_next = 0;
std::size_t input_end = 0;
bool input_ended = false;

// A read error ends the typing as the end of the input does.
bool read_available_input()
{
    ssize_t got = 0;
    do
        got = read(STDIN_FILENO, input, sizeof input);
    while (got < 0 && errno == EINTR);
    input_next = 0;
    input_end = got > 0 ? static_cast<std::size_t>(got) : 0;
    input_ended = got <= 0;
    return !input_ended;
}

void wait_for_key()
{
    if (input_next < input_end)
        ++input_next;
    else if (!input_ended)
        std::getc(stdin);
}

// Standard output is not flushed here: at a terminal the stream library
// writes out pending output before it reads from the terminal, and exit()
// writes out the rest.
[[noreturn]] void wait_and_exit()
{
    wait_for_key();
    std::exit(EXIT_FAILURE);
}

[[noreturn]] void report_usage(char* argv[])
{
    std::printf("Not enough parameters. Use syntaxys: %s <file_name>. Press any key...", argv[0]);
    wait_and_exit();
}

[[noreturn]] void report_open_failure(char* argv[])
{
    std::printf("%s: Error. Can not open/create file %s\nPress any key...", argv[0], argv[1]);
    wait_and_exit();
}

// The file is left to the end of the process to close.
[[noreturn]] void report_write_failure(char* argv[])
{
    std::printf("%s:Error. Can not write to %s.\nPress any key...", argv[0], argv[1]);
    wait_and_exit();
}

[[noreturn]] void report_close_failure(char* argv[])
{
    std::printf("%s: Error. Can close file %s\nPress any key...", argv[0], argv[1]);
    wait_and_exit();
}

// Writes what was read, up to the first ESC. True when the ESC was among it.
// The ESC counts as taken only once the bytes before it are written: after
// a failed write it is the next byte, the one the key wait takes.
bool write_up_to_escape(std::FILE* file, char* argv[])
{
    const char* start = input + input_next;
    std::size_t length = input_end - input_next;
    const void* found = std::memchr(start, escape, length);
    std::size_t count = found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - start) : length;
    input_next += count;
    if (count > 0 && std::fwrite(start, 1, count, file) != count)
        report_write_failure(argv);
    if (found == nullptr)
        return false;
    ++input_next;
    return true;
}

// At a terminal a person may end the program with an interrupt at any time,
// which would lose what the file's buffer still holds; so every line is in
// the file before the next is waited for. From a pipe or a file the stream's
// own buffering stands.
void type_into(std::FILE* file, char* argv[])
{
    const bool typed_at_terminal = isatty(STDIN_FILENO) != 0;
    while (read_available_input()) {
        if (write_up_to_escape(file, argv))
            return;
        if (typed_at_terminal && std::fflush(file) == EOF)
            report_write_failure(argv);
    }
}

}  // namespace

int main(int argc, char* argv[])
{
    // So that the typed file can never take the place of a closed standard
    // descriptor (and receive the banner).
    open_standard_descriptors();
    if (argc != 2)
        report_usage(argv);
    std::FILE* file = std::fopen(argv[1], "wt");
    if (file == nullptr)
        report_open_failure(argv);
    std::printf("%s:Opening file %s ..Done\nPress ESC to exit\n", argv[0], argv[1]);
    type_into(file, argv);
    if (std::fclose(file) == EOF)
        report_close_failure(argv);
    return 0;
}
