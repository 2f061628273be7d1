// typein: writes what arrives on standard input, as a rule typed at the
// keyboard, into a file until ESC.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "block_size.h"
#include "ending.h"
#include "held_input.h"
#include "key.h"
#include "regular_file.h"
#include "stream_write.h"

namespace {

const char escape = 27;

// Each takes argv[0] and then argv[1], as far as it names a file.
const char* const usage_text = "Not enough parameters. Use syntaxys: %s <file_name>. Press any key...";
const char* const open_failure = "%s: Error. Can not open/create file %s\nPress any key...";
const char* const input_is_output = "%s: Error. Input file is output file %s\nPress any key...";
const char* const banner = "%s:Opening file %s ..Done\nPress ESC to exit\n";
const char* const output_failure = "%s:Error. Can not write to standard output.\nPress any key...";
const char* const write_failure = "%s:Error. Can not write to %s.\nPress any key...";
const char* const read_failure = "%s:Error. Can not read from standard input.\nPress any key...";
const char* const close_failure = "%s: Error. Can close file %s\nPress any key...";

// The file typed into: a stream of common/'s own, whose writes fail where
// the file takes no byte, and its descriptor, which blocks too large for
// the stream's buffer go to straight.
struct typed_file {
    std::FILE* stream;
    int fd;
};

// How the typing ended, where it has.
enum class typing_end { not_yet, at_escape, at_end_of_input, read_failed, write_failed };

// The last read from standard input, as far as it is not used yet. A read
// returns what is there now (at a terminal one line, from a pipe what has
// been written into it so far) and never waits for more; the typing loop
// uses the bytes up to an ESC, and a key wait after a failure takes the next
// one, as it would take the next byte of the stream.
unsigned char input_bytes[io_block_size];
held_input input = holding_in(input_bytes, sizeof input_bytes);

// typein's message in its own form, then the ending every failed run has.
[[noreturn]] void end_with(std::FILE* to, const char* format, const char* program,
                           const char* file = nullptr)
{
    end_with_message(to, {format, {program, file}}, unused(input));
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

// Opened as fopen's "w" opens a file: created with read and write for all,
// less the umask, or emptied. A null stream where it cannot be had.
typed_file open_file(const char* name)
{
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd == -1)
        return {nullptr, -1};
    std::FILE* stream = stream_writing_to(fd);
    if (stream == nullptr)
        close(fd);
    return {stream, fd};
}

// Delivered before anything is read, wherever standard output goes: one who
// watches it through a pipe sees the banner before typing. A banner that
// cannot be written is a failed run, told where it can still be seen.
void show_banner(char* argv[])
{
    std::printf(banner, argv[0], argv[1]);
    if (std::fflush(stdout) == EOF || std::ferror(stdout))
        end_with(stderr, output_failure, argv[0]);
}

// Writes what was read, up to the first ESC. The ESC counts as taken only
// once the bytes before it are written: after a failed write it is the next
// byte, the one the key wait takes. A failed write leaves the file to the
// end of the process to close.
typing_end write_up_to_escape(const typed_file& file)
{
    const unsigned char* start = first_unused(input);
    const void* found = std::memchr(start, escape, unused(input));
    std::size_t count = found != nullptr
                            ? static_cast<std::size_t>(static_cast<const unsigned char*>(found) - start)
                            : unused(input);
    input.next += count;
    if (count > 0 && !write_to_stream(file.stream, file.fd, start, count))
        return typing_end::write_failed;
    if (found == nullptr)
        return typing_end::not_yet;
    ++input.next;
    return typing_end::at_escape;
}

// Whatever is typed from a terminal, a pipe, a FIFO or a socket may come a
// piece at a time, with a person or another program between the pieces,
// and an interrupt or a kill may end the program in any pause, which would
// lose what the file's buffer still holds; so what each read gave is in
// the file before the next read waits. A regular file is all there at
// once, and its reads stay gathered in the buffer.
typing_end type_into(const typed_file& file)
{
    const bool input_comes_in_pieces = !is_regular_file(STDIN_FILENO);
    for (;;) {
        ssize_t got = read_standard_input(input);
        if (got <= 0)
            return got == 0 ? typing_end::at_end_of_input : typing_end::read_failed;
        typing_end end = write_up_to_escape(file);
        if (end != typing_end::not_yet)
            return end;
        if (input_comes_in_pieces && std::fflush(file.stream) == EOF)
            return typing_end::write_failed;
    }
}

// What was read past the ESC, or past a failed write, goes back to a
// regular file, so that whoever reads standard input next (a key wait, the
// shell's next command) starts where the typing stopped, as after reading a
// byte at a time. A pipe or a terminal cannot take bytes back.
void give_back_unused_input()
{
    if (unused(input) == 0 || !is_regular_file(STDIN_FILENO))
        return;
    if (lseek(STDIN_FILENO, -static_cast<off_t>(unused(input)), SEEK_CUR) != -1)
        input.next = input.end;
}

}  // namespace

int main(int argc, char* argv[])
{
    // So that the typed file can never take the place of a closed standard
    // descriptor (and receive the banner).
    start_standard_streams();
    if (argc != 2)
        end_with(stdout, usage_text, argv[0]);
    if (is_the_file(STDIN_FILENO, argv[1]))
        end_with(stdout, input_is_output, argv[0], argv[1]);
    // Standard output is the very file to be kept, so the refusal goes to
    // standard error.
    if (is_the_file(STDOUT_FILENO, argv[1]))
        end_with(stderr, input_is_output, argv[0], argv[1]);
    typed_file file = open_file(argv[1]);
    if (file.stream == nullptr)
        end_with(stdout, open_failure, argv[0], argv[1]);
    show_banner(argv);
    typing_end end = type_into(file);
    give_back_unused_input();
    if (end == typing_end::write_failed)
        end_with(stdout, write_failure, argv[0], argv[1]);
    // A failed read is told only once what came before it is safe in the
    // file.
    if (std::fclose(file.stream) == EOF)
        end_with(stdout, close_failure, argv[0], argv[1]);
    if (end == typing_end::read_failed)
        end_with(stdout, read_failure, argv[0]);
    return 0;
}
