// typein: writes what arrives on standard input, as a rule typed at the
// keyboard, into a file until ESC.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "block_size.h"
#include "key.h"
#include "nonblocking.h"
#include "regular_file.h"
#include "standard_descriptors.h"
#include "stream_write.h"

namespace {

const char escape = 27;

// Each takes argv[0] and then argv[1], as far as it names a file.
const char* const usage_text = "Not enough parameters. Use syntaxys: %s <file_name>. Press any key...";
const char* const open_failure = "%s: Error. Can not open/create file %s\nPress any key...";
const char* const input_is_output = "%s: Error. Input file is output file %s\nPress any key...";
const char* const write_failure = "%s:Error. Can not write to %s.\nPress any key...";
const char* const read_failure = "%s:Error. Can not read from standard input.\nPress any key...";
const char* const close_failure = "%s: Error. Can close file %s\nPress any key...";

// The bytes of the last read from standard input that are not used yet. A
// read returns what is there now (at a terminal one line, from a pipe what
// has been written into it so far) and never waits for more; the typing
// loop uses the bytes up to an ESC, and a key wait after a failure takes the
// next one, as it would take the next byte of the stream.
char input[io_block_size];
std::size_t input_next = 0;
std::size_t input_end = 0;
// What the last read returned: 0 at the end of the input, -1 where it
// failed. Nothing read yet counts as neither.
ssize_t last_read = 1;

bool read_available_input()
{
    last_read = read_waiting(STDIN_FILENO, input, sizeof input);
    input_next = 0;
    input_end = last_read > 0 ? static_cast<std::size_t>(last_read) : 0;
    return last_read > 0;
}

// A key wait takes the next byte that arrived and was not taken yet, and
// reads one only where none is left; an input that ended or failed has no
// key left to give. The prompt is delivered before the wait, by the rule in
// common/report.h.
void wait_for_next_key()
{
    if (input_next < input_end) {
        ++input_next;
        return;
    }
    if (last_read <= 0)
        return;
    std::fflush(stdout);
    take_key();
}

// The shape of the reporting module's ending (common/report.cpp), with
// typein's own messages: the message, the key wait, status 1. `file` is
// null where the message names none.
[[noreturn]] void end_with_message(std::FILE* to, const char* format, const char* program,
                                   const char* file)
{
    std::fprintf(to, format, program, file);
    wait_for_next_key();
    std::exit(EXIT_FAILURE);
}

[[noreturn]] void end_with_message(const char* format, const char* program, const char* file)
{
    end_with_message(stdout, format, program, file);
}

// Whether the standard descriptor `fd` is the very regular file `name`
// names. Opening it would empty it: as standard input (`typein f < f`)
// before a byte of it is read; as standard output (`typein f > f` or
// `>> f`), the banner would land in it, in the place of what is typed or
// after what ">>" kept.
bool is_the_file(int fd, const char* name)
{
    struct stat file {}, standard {};
    if (stat(name, &file) != 0 || fstat(fd, &standard) != 0)
        return false;
    return S_ISREG(standard.st_mode) && same_file(file, standard);
}

// Opened as fopen's "w" opens a file (created with read and write for all,
// less the umask, or emptied), as a stream of common/'s own, whose writes
// fail where the file takes no byte.
int file_fd = -1;

std::FILE* open_file(const char* name)
{
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    file_fd = fd;
    if (fd == -1)
        return nullptr;
    std::FILE* file = stream_writing_to(fd);
    if (file == nullptr)
        close(fd);
    return file;
}

// Writes what was read, up to the first ESC. True when the ESC was among it.
// The ESC counts as taken only once the bytes before it are written: after
// a failed write it is the next byte, the one the key wait takes. A failed
// write leaves the file to the end of the process to close.
bool write_up_to_escape(std::FILE* file, char* argv[])
{
    const char* start = input + input_next;
    std::size_t length = input_end - input_next;
    const void* found = std::memchr(start, escape, length);
    std::size_t count = found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - start) : length;
    input_next += count;
    if (count > 0 && !write_to_stream(file, file_fd, start, count))
        end_with_message(write_failure, argv[0], argv[1]);
    if (found == nullptr)
        return false;
    ++input_next;
    return true;
}

// At a terminal a person may end the program with an interrupt at any time,
// which would lose what the file's buffer still holds; so every line is in
// the file before the next is waited for. From a pipe or a file the writes
// stay buffered.
void type_into(std::FILE* file, char* argv[])
{
    const bool typed_at_terminal = isatty(STDIN_FILENO) != 0;
    while (read_available_input()) {
        if (write_up_to_escape(file, argv))
            return;
        if (typed_at_terminal && std::fflush(file) == EOF)
            end_with_message(write_failure, argv[0], argv[1]);
    }
}

}  // namespace

int main(int argc, char* argv[])
{
    // So that the typed file can never take the place of a closed standard
    // descriptor (and receive the banner).
    open_standard_descriptors();
    open_standard_output();
    if (argc != 2)
        end_with_message(usage_text, argv[0], nullptr);
    if (is_the_file(STDIN_FILENO, argv[1]))
        end_with_message(input_is_output, argv[0], argv[1]);
    // Standard output is the very file to be kept, so the refusal goes to
    // standard error.
    if (is_the_file(STDOUT_FILENO, argv[1]))
        end_with_message(stderr, input_is_output, argv[0], argv[1]);
    std::FILE* file = open_file(argv[1]);
    if (file == nullptr)
        end_with_message(open_failure, argv[0], argv[1]);
    std::printf("%s:Opening file %s ..Done\nPress ESC to exit\n", argv[0], argv[1]);
    type_into(file, argv);
    // A failed read is told only once what came before it is safe in the
    // file.
    if (std::fclose(file) == EOF)
        end_with_message(close_failure, argv[0], argv[1]);
    if (last_read < 0)
        end_with_message(read_failure, argv[0], nullptr);
    return 0;
}
