// typein as a user meets it: what lands in the file, from a pipe, a file and
// a real terminal, every message, the key wait and an interrupt.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "harness.h"

using namespace harness;

namespace {
using harness::PrintTo;

const std::string typein = program("typein");
const char escape = '\x1b';

std::string banner(const std::string& name)
{
    return "./typein:Opening file " + name + " ..Done\nPress ESC to exit\n";
}

std::string open_failure(const std::string& name)
{
    return "./typein: Error. Can not open/create file " + name + "\nPress any key...";
}

std::string write_failure(const std::string& name)
{
    return "./typein:Error. Can not write to " + name + ".\nPress any key...";
}

std::string close_failure(const std::string& name)
{
    return "./typein: Error. Can close file " + name + "\nPress any key...";
}

std::string read_failure()
{
    return "./typein:Error. Can not read from standard input.\nPress any key...";
}

std::string output_failure(const std::string& argv0 = "./typein")
{
    return argv0 + ":Error. Can not write to standard output.\nPress any key...";
}

std::string input_is_output(const std::string& name)
{
    return "./typein: Error. Input file is output file " + name + "\nPress any key...";
}

// n seeded random bytes with no ESC among them.
std::string bytes_without_escape(std::size_t n, unsigned seed)
{
    std::string bytes = random_bytes(n, seed);
    std::replace(bytes.begin(), bytes.end(), escape, '\x1c');
    return bytes;
}

// typein invoked as ./typein (unless options name it otherwise) from `dir`,
// with `typed` on its standard input, which reaches it as either kind of
// file: every behaviour below holds for both.
run_result type_in(const temp_dir& dir, std::vector<std::string> args, const std::string& typed,
                   file_kind kind, run_options options = {})
{
    options.args = std::move(args);
    if (!options.argv0)
        options.argv0 = "./typein";
    options.cwd = dir.path();
    if (kind == file_kind::pipe) {
        options.input = typed;
    } else {
        options.input_path = dir / ".typed";
        write_file(options.input_path, typed);
    }
    return run(typein, options);
}

// -------------------------------------------------------- what is written

struct typing_case {
    const char* name;
    std::string typed;
    std::string file;                         // what the file holds afterwards
    std::optional<std::string> old_content;   // the file before the run
};

class TypeinWrites : public testing::TestWithParam<row_of_kind<typing_case>> {};

TEST_P(TypeinWrites, FileHoldsWhatCameBeforeTheFirstEsc)
{
    const auto& c = GetParam().row;
    const file_kind kind = GetParam().kind;
    temp_dir dir;
    if (c.old_content)
        write_file(dir / "out.txt", *c.old_content);

    auto result = type_in(dir, {"out.txt"}, c.typed, kind);

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0);
    EXPECT_PRED_FORMAT2(same_bytes, result.out, banner("out.txt"));
    EXPECT_PRED_FORMAT2(same_bytes, result.err, "");
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "out.txt"), c.file);
}

const std::string large = bytes_without_escape(3000000, 1);

INSTANTIATE_TEST_SUITE_P(
    Inputs, TypeinWrites,
    testing::ValuesIn(on_each_file_kind(std::vector<typing_case>{
            typing_case{"esc_first_gives_an_empty_file", "\x1b", "", {}},
            typing_case{"esc_first_empties_an_existing_file", "\x1bnot this", "", "old content"},
            typing_case{"text_esc_more_text", "before\x1b after\n", "before", {}},
            typing_case{"lines_with_their_newlines", "one\ntwo\r\n\nthree\n\x1b\n", "one\ntwo\r\n\nthree\n", {}},
            typing_case{"only_the_first_esc_counts", "a\x1b" "b\x1b" "c", "a", {}},
            typing_case{"bytes_0_and_ff", std::string("\0\xff\xff\0x\xff\x1b\xff", 8),
                        std::string("\0\xff\xff\0x\xff", 6), {}},
            typing_case{"end_of_input_without_esc", "no escape here\n", "no escape here\n", {}},
            typing_case{"ff_last_before_the_end", std::string("ends in \xff\xff", 10),
                        std::string("ends in \xff\xff", 10), "old"},
            typing_case{"no_input_at_all", "", "", "old content"},
            typing_case{"large_input_then_esc", large + "\x1b" + large, large, {}},
            typing_case{"large_input_without_esc", large, large, {}},
            // Around the edges of whatever blocks the input is read in.
            typing_case{"esc_at_offset_4095", large.substr(0, 4095) + "\x1b" + large,
                        large.substr(0, 4095), {}},
            typing_case{"esc_at_offset_65536", large.substr(0, 65536) + "\x1b" + large,
                        large.substr(0, 65536), {}},
            typing_case{"esc_at_offset_131071", large.substr(0, 131071) + "\x1b" + large,
                        large.substr(0, 131071), {}},
            typing_case{"esc_at_offset_131072", large.substr(0, 131072) + "\x1b" + large,
                        large.substr(0, 131072), {}}})),
    by_name{});

TEST(TypeinFile, NewFileGetsReadAndWriteForAllLessTheUmask)
{
    for (mode_t umask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
        temp_dir dir;
        run_options options;
        options.umask = umask;

        auto result = type_in(dir, {"new.txt"}, "x\x1b", file_kind::pipe, options);

        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(mode_of(dir / "new.txt"), 0666u & ~umask) << "umask " << umask;
    }
}

TEST(TypeinFile, ExistingFileKeepsItsMode)
{
    temp_dir dir;
    write_file(dir / "old.txt", "old content", 0600);

    auto result = type_in(dir, {"old.txt"}, "new\x1b", file_kind::pipe);

    EXPECT_EQ(result.status, 0);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "old.txt"), "new");
    EXPECT_EQ(mode_of(dir / "old.txt"), 0600u);
}

// ------------------------------------------- closed standard descriptors

// Nested directories below `dir` and a file name in the innermost, as long
// a relative name as the system's limits allow while the test itself still
// reaches it by its full path: each part within the name limit.
std::string longest_relative_name(const temp_dir& dir)
{
    const std::size_t length = PATH_MAX - 10 - dir.path().size();
    std::string name;
    while (length - name.size() > 256) {
        name += std::string(200, static_cast<char>('a' + name.size() / 201 % 26));
        if (mkdir((dir / name).c_str(), 0755) != 0)
            ADD_FAILURE() << "mkdir " << name;
        name += "/";
    }
    return name + std::string(length - name.size(), 'f');
}

// With standard output closed at the start, the typed file must not stand
// in for it: the banner may not land in the file, however long it is. A
// banner longer than the output stream's buffer (4096 bytes for a file on
// most file systems) goes out in a write of its own. Written nowhere, it is
// a failed write like any other: the run fails before anything is typed,
// and says so on standard error.
struct closed_output_case {
    const char* name;
    std::size_t argv0_length;  // 0: "./typein"
    bool long_file_name;       // else "out.txt"
};

class TypeinClosedOutput : public testing::TestWithParam<row_of_kind<closed_output_case>> {};

TEST_P(TypeinClosedOutput, BannerIsAFailedWriteAndNeverLandsInTheFile)
{
    const auto& c = GetParam().row;
    const file_kind kind = GetParam().kind;
    temp_dir dir;
    std::string name = c.long_file_name ? longest_relative_name(dir) : "out.txt";
    if (c.long_file_name) {
        ASSERT_GT(name.size() + 48, std::size_t{4096}) << "the banner's length";
    }
    run_options options;
    options.output_closed = true;
    options.argv0 = c.argv0_length > 0 ? "./" + std::string(c.argv0_length - 2, 't') : "./typein";

    auto result = type_in(dir, {name}, bytes_without_escape(100000, 6) + "\x1b", kind, options);

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 1);
    EXPECT_PRED_FORMAT2(same_bytes, result.err, output_failure(*options.argv0));
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / name), "");
}

INSTANTIATE_TEST_SUITE_P(
    Names, TypeinClosedOutput,
    testing::ValuesIn(on_each_file_kind(std::vector<closed_output_case>{
        {"short_names", 0, false},
        {"long_argv0", 10000, false},
        {"long_file_name", 0, true},
        {"long_argv0_and_file_name", 10000, true}})),
    by_name{});

// The typed file must not stand in for a standard input closed at the
// start either. Such an input is held open the wrong way round and cannot
// be read, which is a read error, no end: the file is made (or emptied),
// stays empty, and the run fails.
TEST(TypeinClosedInput, FileIsCreatedEmpty)
{
    for (bool existed : {false, true}) {
        temp_dir dir;
        if (existed)
            write_file(dir / "out.txt", "old content");
        run_options options;
        options.args = {"out.txt"};
        options.argv0 = "./typein";
        options.cwd = dir.path();
        options.timeout = milliseconds{5000};

        auto result = run(typein, options);

        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, 1) << (existed ? "existing file" : "new file");
        EXPECT_PRED_FORMAT2(same_bytes, result.out, banner("out.txt") + read_failure());
        ASSERT_TRUE(exists(dir / "out.txt"));
        EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "out.txt"),
                            "") << (existed ? "existing file" : "new file");
    }
}

// ------------------------------------------ a standard input that fails

// A read error is no end of the typing: the run fails, and every byte that
// arrived before it is in the file.
TEST(TypeinReadError, StandardInputIsADirectory)
{
    temp_dir dir;
    write_file(dir / "out.txt", "old content");
    run_options options;
    options.args = {"out.txt"};
    options.argv0 = "./typein";
    options.cwd = dir.path();
    options.input_path = dir.path();

    auto result = run(typein, options);

    EXPECT_FALSE(result.timed_out);
    EXPECT_PRED_FORMAT2(same_bytes, result.out, banner("out.txt") + read_failure());
    EXPECT_EQ(result.status, 1);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "out.txt"), "");
}

TEST(TypeinReadError, BytesBeforeTheFailingReadAreKept)
{
    SKIP_WITHOUT_FAULTY_FS();
    faulty_mount mount;
    std::string typed = bytes_without_escape(100000, 7);
    write_file(mount.backing("fails-at-50000.typed"), typed + "\x1b");
    temp_dir dir;
    run_options options;
    options.args = {"out.txt"};
    options.argv0 = "./typein";
    options.cwd = dir.path();
    options.input_path = mount.served("fails-at-50000.typed");

    auto result = run(typein, options);

    EXPECT_FALSE(result.timed_out);
    EXPECT_PRED_FORMAT2(same_bytes, result.out, banner("out.txt") + read_failure());
    EXPECT_EQ(result.status, 1);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "out.txt"), typed.substr(0, 50000));
}

// Bytes that arrived before the failing read and then could not be written
// are the loss a user must hear of: the file's refusal is told, not the read.
TEST(TypeinReadError, BytesBeforeItThatTheFileRefusesAreTold)
{
    SKIP_WITHOUT_FAULTY_FS();
    faulty_mount mount;
    write_file(mount.backing("fails-at-100.typed"), bytes_without_escape(200, 9) + "\x1b");
    temp_dir dir;
    run_options options;
    options.args = {"/dev/full"};
    options.argv0 = "./typein";
    options.cwd = dir.path();
    options.input_path = mount.served("fails-at-100.typed");

    auto result = run(typein, options);

    EXPECT_FALSE(result.timed_out);
    EXPECT_PRED_FORMAT2(same_bytes, result.out, banner("/dev/full") + close_failure("/dev/full"));
    EXPECT_EQ(result.status, 1);
}

// -------------------------------------- standard input is the file itself

// Opening the file would empty the very input it is to be typed from: it is
// refused before the file is touched, under whichever of its names.
TEST(TypeinOwnInput, FileIsLeftAsItWas)
{
    const std::string content = "typed earlier\n\x1b" "after the ESC";
    for (std::string name : {"typed.txt", "./sub/../typed.txt", "hard-link", "symbolic-link"}) {
        temp_dir dir;
        write_file(dir / "typed.txt", content, 0640);
        ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
        ASSERT_EQ(link((dir / "typed.txt").c_str(), (dir / "hard-link").c_str()), 0);
        ASSERT_EQ(symlink("typed.txt", (dir / "symbolic-link").c_str()), 0);
        run_options options;
        options.args = {name};
        options.argv0 = "./typein";
        options.cwd = dir.path();
        options.input_path = dir / "typed.txt";

        auto result = run(typein, options);

        EXPECT_FALSE(result.timed_out) << name;
        EXPECT_PRED_FORMAT2(same_bytes, result.out, input_is_output(name));
        EXPECT_EQ(result.status, 1) << name;
        EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "typed.txt"), content) << name;
        EXPECT_EQ(mode_of(dir / "typed.txt"), 0640u) << name;
    }
}

// A device empties nothing when opened, so the very device named on
// standard input is typed from as any other input.
TEST(TypeinOwnInput, DeviceNamedIsTypedFromAsAnyInput)
{
    temp_dir dir;
    run_options options;
    options.args = {"/dev/null"};
    options.argv0 = "./typein";
    options.cwd = dir.path();
    options.input_path = "/dev/null";

    auto result = run(typein, options);

    EXPECT_FALSE(result.timed_out);
    EXPECT_PRED_FORMAT2(same_bytes, result.out, banner("/dev/null"));
    EXPECT_EQ(result.status, 0);
}

// Files of two file systems may share an inode number and still be two
// files: the one named is typed into from the other.
TEST(TypeinOwnInput, FileOfAnotherFileSystemWithTheSameInodeNumber)
{
    SKIP_WITHOUT_FAULTY_FS();
    faulty_mount mount;
    temp_dir dir;
    write_file(dir / "typed", "typed\x1b" "after the ESC");
    std::string name = mount.name_with_inode_of(dir / "typed", "writable.out", "old content");
    run_options options;
    options.args = {mount.served(name)};
    options.argv0 = "./typein";
    options.cwd = dir.path();
    options.input_path = dir / "typed";

    auto result = run(typein, options);

    EXPECT_FALSE(result.timed_out);
    EXPECT_PRED_FORMAT2(same_bytes, result.out, banner(mount.served(name)));
    EXPECT_EQ(result.status, 0);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(mount.backing(name)), "typed");
}

// ------------------------------------- standard output is the file itself

// The shell has opened the file as standard output (">" empties it, ">>"
// keeps it): opening it again would empty it, and the banner would land in
// it. typein refuses before it opens the file, under whichever of its
// names, on standard error, and the file stays as the shell left it.
struct own_output_case {
    const char* name;
    const char* file_name;  // "typed.txt" or its hard link "hard-link"
    bool appended;
};

class TypeinOwnOutput : public testing::TestWithParam<own_output_case> {};

TEST_P(TypeinOwnOutput, IsRefusedAndTheFileStaysAsTheShellLeftIt)
{
    const auto& c = GetParam();
    temp_dir dir;
    write_file(dir / "typed.txt", "kept content\n", 0640);
    ASSERT_EQ(link((dir / "typed.txt").c_str(), (dir / "hard-link").c_str()), 0);
    run_options options;
    options.args = {c.file_name};
    options.argv0 = "./typein";
    options.cwd = dir.path();
    options.input = "typed line\n\x1b";
    options.output_path = dir / "typed.txt";
    options.output_appended = c.appended;

    auto result = run(typein, options);

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 1);
    EXPECT_PRED_FORMAT2(same_bytes, result.err, input_is_output(c.file_name));
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "typed.txt"), c.appended ? "kept content\n" : "");
    EXPECT_EQ(mode_of(dir / "typed.txt"), 0640u);
}

INSTANTIATE_TEST_SUITE_P(Redirections, TypeinOwnOutput,
                         testing::Values(own_output_case{"emptied_by_name", "typed.txt", false},
                                         own_output_case{"appended_by_name", "typed.txt", true},
                                         own_output_case{"emptied_by_hard_link", "hard-link", false},
                                         own_output_case{"appended_by_hard_link", "hard-link", true}),
                         by_name{});

// Standard output into another file, one with the same content or a hard
// link of its own, is no refusal.
TEST(TypeinOwnOutput, OutputIntoAnotherFileGetsTheBanner)
{
    for (bool appended : {false, true}) {
        temp_dir dir;
        write_file(dir / "typed.txt", "kept content\n");
        write_file(dir / "other.txt", "kept content\n");
        ASSERT_EQ(link((dir / "other.txt").c_str(), (dir / "other-link").c_str()), 0);
        run_options options;
        options.args = {"typed.txt"};
        options.argv0 = "./typein";
        options.cwd = dir.path();
        options.input = "typed line\n\x1b";
        options.output_path = dir / "other-link";
        options.output_appended = appended;

        auto result = run(typein, options);

        EXPECT_EQ(result.status, 0) << (appended ? ">>" : ">");
        EXPECT_PRED_FORMAT2(same_bytes, result.err, "");
        EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "typed.txt"), "typed line\n");
        EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "other.txt"),
                  (appended ? "kept content\n" : "") + banner("typed.txt"));
    }
}

// ------------------------------------------------ a stream that stays open

// A FIFO on standard input whose writer sends `typed` and keeps its end open
// until typein has ended, as a person at a keyboard who types no more.
run_result type_into_open_fifo(const temp_dir& dir, const std::string& typed, run_options options)
{
    fifo_writer writer(dir / "fifo", typed, 1, true);
    options.argv0 = "./typein";
    options.cwd = dir.path();
    options.input_path = writer.path();
    options.timeout = milliseconds{5000};
    auto result = run(typein, options);
    EXPECT_TRUE(writer.stop()) << "the FIFO did not take every typed byte";
    return result;
}

TEST(TypeinStream, EscEndsTheTypingWithoutWaitingForMore)
{
    temp_dir dir;
    run_options options;
    options.args = {"out.txt"};

    auto result = type_into_open_fifo(dir, "typed\x1b", options);

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "out.txt"), "typed");
}

TEST(TypeinStream, KeyWaitTakesTheByteThatFollowedTheEsc)
{
    temp_dir dir;
    run_options options;
    options.args = {"out.txt"};
    options.env = fail_call("fclose", 1);

    auto result = type_into_open_fifo(dir, "typed\x1bk", options);

    EXPECT_FALSE(result.timed_out) << "the key wait passed over the key already sent";
    EXPECT_PRED_FORMAT2(same_bytes, result.out, banner("out.txt") + close_failure("out.txt"));
    EXPECT_EQ(result.status, 1);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "out.txt"), "typed");
}

// More than the file's buffer holds is refused before the ESC behind it is
// taken: the ESC is then the key, already sent, and no other is awaited.
TEST(TypeinStream, KeyWaitAfterARefusedWriteTakesTheEscBehindIt)
{
    temp_dir dir;
    run_options options;
    options.args = {"/dev/full"};

    auto result = type_into_open_fifo(dir, bytes_without_escape(10000, 10) + "\x1b", options);

    EXPECT_FALSE(result.timed_out) << "the key wait passed over the ESC already sent";
    EXPECT_PRED_FORMAT2(same_bytes, result.out, banner("/dev/full") + write_failure("/dev/full"));
    EXPECT_EQ(result.status, 1);
}

// Waits until nothing sent into the pipe at `path` is left unread.
bool read_to_the_last_byte(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return false;
    int unread = 1;
    for (int tries = 0; tries < 500 && unread > 0; ++tries) {
        if (ioctl(fd, FIONREAD, &unread) != 0)
            break;
        if (unread > 0)
            usleep(10000);
    }
    close(fd);
    return unread == 0;
}

// Pieces from a pipe, each read before the next is sent: a small one stays
// in the file's buffer, and one too large for the buffer goes past it only
// once what the buffer holds is out. The file holds them in their order.
// The pipe holds more than a large read takes, so that the large pieces
// come in large reads.
TEST(TypeinStream, SmallAndLargePiecesKeepTheirOrder)
{
    temp_dir dir;
    held_pipe keys;
    int write_end = open(keys.write_end().c_str(), O_WRONLY);
    ASSERT_GE(write_end, 0);
    ASSERT_GE(fcntl(write_end, F_SETPIPE_SZ, 1 << 18), 1 << 18);
    close(write_end);
    run_options options;
    options.args = {"out.txt"};
    options.argv0 = "./typein";
    options.cwd = dir.path();
    options.input_path = keys.read_end();
    pty_run terminal(typein, options);
    ASSERT_TRUE(terminal.wait_for("Press ESC to exit\r\n"));

    std::string typed;
    for (std::size_t size : {10, 65536, 7, 3000, 200000, 1}) {
        std::string piece = bytes_without_escape(size, static_cast<unsigned>(size));
        keys.send(piece);
        typed += piece;
        ASSERT_TRUE(read_to_the_last_byte(keys.read_end())) << size;
    }
    keys.send("\x1b");

    EXPECT_EQ(terminal.wait_exit(), 0);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "out.txt"), typed);
}

// ------------------------------------------------ a stream that trickles

// `(printf 'line one\n'; sleep 3; printf two) | typein f`: what each read
// of a pipe, a FIFO or a socket gave is in the file before typein waits for
// more, as cat's output would be, so that an interrupt typed at the
// terminal or a kill in a pause leaves it there.
enum class trickling_stream { pipe, fifo, socket };

struct trickling_input {
    const char* name;
    trickling_stream kind;
};

struct ending_signal {
    const char* name;
    int signal;
};

class TypeinTricklingInput : public testing::TestWithParam<row_pair<trickling_input, ending_signal>> {
protected:
    // The test's end of the stream, and typein's as standard input,
    // inherited through the shell as descriptor `given`.
    void open_stream()
    {
        int ends[2] = {-1, -1};
        switch (GetParam().first.kind) {
        case trickling_stream::pipe:
            ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
            break;
        case trickling_stream::fifo:
            ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
            ends[0] = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ends[1] = open((dir / "fifo").c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(ends[1], 0);
            ASSERT_EQ(fcntl(ends[0], F_SETFL, 0), 0);
            break;
        case trickling_stream::socket:
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
            break;
        }
        given = ends[0];
        sent = ends[1];
    }
    ~TypeinTricklingInput() override
    {
        for (int fd : {given, sent})
            if (fd >= 0)
                close(fd);
    }
    void send(std::string_view bytes)
    {
        ASSERT_EQ(write(sent, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    temp_dir dir;
    int given = -1;
    int sent = -1;
};

TEST_P(TypeinTricklingInput, FileHoldsEachPieceBeforeTheNextAndAfterASignal)
{
    ASSERT_NO_FATAL_FAILURE(open_stream());
    // Only the program's shell inherits typein's end, and only until typein
    // has it as standard input.
    ASSERT_EQ(fcntl(given, F_SETFD, 0), 0);
    const std::string fd = std::to_string(given);
    run_options options;
    options.args = {"-c", "echo $$ > pid; exec \"$0\" out.txt <&" + fd + " " + fd + "<&-", typein};
    options.cwd = dir.path();
    pty_run terminal("/bin/sh", options);
    close(given);
    given = -1;
    ASSERT_TRUE(terminal.wait_for("Press ESC to exit\r\n"));

    send("line one\n");
    EXPECT_TRUE(comes_to_hold(dir / "out.txt", "line one\n"));
    send("two");
    EXPECT_TRUE(comes_to_hold(dir / "out.txt", "line one\ntwo"));
    EXPECT_TRUE(terminal.waits_quietly());
    const int signal = GetParam().second.signal;
    if (signal == SIGINT) {
        terminal.send("\x03");
    } else {
        std::string pid = read_file(dir / "pid");
        ASSERT_EQ(kill(std::stoi(pid), signal), 0);
    }

    EXPECT_EQ(terminal.wait_exit(), 128 + signal);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "out.txt"), "line one\ntwo");
}

INSTANTIATE_TEST_SUITE_P(
    Streams, TypeinTricklingInput,
    testing::ValuesIn(every_pair(std::vector<trickling_input>{{"pipe", trickling_stream::pipe},
                                                              {"fifo", trickling_stream::fifo},
                                                              {"socket", trickling_stream::socket}},
                                 std::vector<ending_signal>{{"interrupt", SIGINT}, {"terminate", SIGTERM}})),
    by_name{});

// ------------------------------------------------ the banner and the input

// The banner is out before typein reads a byte, wherever it goes: through a
// pipe, whose reader would otherwise see nothing until the ESC, or into a
// file another window follows. The text comes only once the banner is there.
TEST(TypeinBanner, IsDeliveredBeforeAnythingIsTyped)
{
    for (bool into_pipe : {true, false}) {
        const char* where = into_pipe ? "into a pipe" : "into a file";
        temp_dir dir;
        held_pipe keys, output;
        run_options options;
        options.args = {"out.txt"};
        options.argv0 = "./typein";
        options.cwd = dir.path();
        options.input_path = keys.read_end();
        options.output_path = into_pipe ? output.write_end() : dir / "banner";
        pty_run terminal(typein, options);

        bool delivered = into_pipe ? output.wait_for(banner("out.txt"))
                                   : comes_to_hold(dir / "banner", banner("out.txt"));
        keys.send("abc\x1b");

        EXPECT_TRUE(delivered) << where;
        EXPECT_EQ(terminal.wait_exit(), 0) << where;
        EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "out.txt"), "abc") << where;
    }
}

// From a regular file, standard input is left just past the ESC, as a read
// a byte at a time would leave it, however far ahead typein read: the next
// command gets the rest. A key wait after a failure then takes exactly the
// byte that follows: after a failed close the one past the ESC, after a
// failed write the ESC behind the bytes refused.
struct rest_of_input_case {
    const char* name;
    std::string typed;
    const char* file;
    bool close_fails;
    std::string rest;  // what the next command reads
};

class TypeinRestOfInput : public testing::TestWithParam<rest_of_input_case> {};

TEST_P(TypeinRestOfInput, IsLeftToTheNextCommand)
{
    const auto& c = GetParam();
    temp_dir dir;
    write_file(dir / "in", c.typed);
    run_options options;
    // The failing call is typein's alone.
    options.args = {"-c", "\"$0\" \"$1\" >/dev/null; unset LD_PRELOAD; cat", typein, c.file};
    options.cwd = dir.path();
    options.input_path = dir / "in";
    if (c.close_fails)
        options.env = fail_call("fclose", 1);

    auto result = run("/bin/sh", options);

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0) << "cat's status";
    EXPECT_PRED_FORMAT2(same_bytes, result.out, c.rest);
}

const std::string large_before = bytes_without_escape(300000, 12);

INSTANTIATE_TEST_SUITE_P(
    Files, TypeinRestOfInput,
    testing::Values(
        rest_of_input_case{"esc_in_the_first_read", "typed\x1b" "AFTER", "out.txt", false, "AFTER"},
        rest_of_input_case{"esc_past_the_first_read", large_before + "\x1b" "AFTER\x1b.", "out.txt", false,
                           "AFTER\x1b."},
        rest_of_input_case{"esc_last", "typed\x1b", "out.txt", false, ""},
        rest_of_input_case{"key_after_a_failed_close", "typed\x1bkAFTER", "out.txt", true, "AFTER"},
        rest_of_input_case{"key_after_a_failed_write", large_before.substr(0, 100000) + "\x1bkAFTER",
                           "/dev/full", false, "kAFTER"}),
    by_name{});

// ------------------------------------------- an input that has nothing yet

// Typed text that comes later, from a pipe the test holds or from the
// terminal itself, which another program may have left non-blocking: a read
// that finds nothing yet is no end of the typing, and no key for a key
// wait. What typein writes goes to the terminal.
struct later_input_case {
    const char* name;
    bool from_pipe;  // else typed at the terminal
    bool nonblocking;
};

class TypeinInputComesLater : public testing::TestWithParam<later_input_case> {
protected:
    // True once the banner is on the screen.
    bool start(std::string name)
    {
        run_options options;
        options.args = {std::move(name)};
        options.argv0 = "./typein";
        options.cwd = dir.path();
        options.input_nonblocking = GetParam().nonblocking;
        if (GetParam().from_pipe)
            options.input_path = keys.read_end();
        terminal.emplace(typein, options);
        return terminal->wait_for("Press ESC to exit\r\n");
    }
    // At the terminal, true once the echo is on the screen: a screen that
    // stays quiet afterwards is a program that waits.
    bool type(std::string_view text, std::string_view echo)
    {
        if (GetParam().from_pipe) {
            keys.send(text);
            return true;
        }
        terminal->send(text);
        return terminal->wait_for(echo);
    }
    temp_dir dir;
    held_pipe keys;
    std::optional<pty_run> terminal;
};

TEST_P(TypeinInputComesLater, TypingWaitsForIt)
{
    ASSERT_TRUE(start("out.txt"));
    EXPECT_TRUE(terminal->waits_quietly());

    ASSERT_TRUE(type("abc\n", "abc\r\n"));
    EXPECT_TRUE(terminal->waits_quietly());
    ASSERT_TRUE(type("\x1b\n", "^[\r\n"));

    EXPECT_EQ(terminal->wait_exit(), 0);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "out.txt"), "abc\n");
}

// At the terminal each line is written out as it comes, so one line meets
// the full device; from a pipe it takes more than the file's buffer holds.
TEST_P(TypeinInputComesLater, KeyWaitAfterAFailureWaitsForTheKey)
{
    ASSERT_TRUE(start("/dev/full"));
    if (GetParam().from_pipe)
        ASSERT_TRUE(type(bytes_without_escape(8192, 8), ""));
    else
        ASSERT_TRUE(type("a line\n", "a line\r\n"));

    ASSERT_TRUE(terminal->wait_for("Press any key..."));
    EXPECT_TRUE(terminal->screen_text().ends_with(write_failure("/dev/full")));
    EXPECT_TRUE(terminal->waits_quietly());

    ASSERT_TRUE(type("k\n", "k\r\n"));
    EXPECT_EQ(terminal->wait_exit(), 1);
}

INSTANTIATE_TEST_SUITE_P(Inputs, TypeinInputComesLater,
                         testing::Values(later_input_case{"pipe", true, false},
                                         later_input_case{"nonblocking_pipe", true, true},
                                         later_input_case{"nonblocking_terminal", false, true}),
                         by_name{});

// --------------------------------------------------------------- failures

TEST(TypeinErrors, FileInAMissingDirectory)
{
    temp_dir dir;
    auto result = type_in(dir, {"no/such/dir/out.txt"}, "typed\x1b", file_kind::pipe);

    EXPECT_PRED_FORMAT2(same_bytes, result.out, open_failure("no/such/dir/out.txt"));
    EXPECT_EQ(result.status, 1);
}

TEST(TypeinErrors, NamesArePrintedAsDataNotAsFormats)
{
    temp_dir dir;
    auto result = type_in(dir, {"no/%s%n%d/out"}, "typed\x1b", file_kind::pipe);

    EXPECT_PRED_FORMAT2(same_bytes, result.out, open_failure("no/%s%n%d/out"));
    EXPECT_EQ(result.status, 1);
}

TEST(TypeinErrors, FilesAPlainUserMayNotWrite)
{
    SKIP_WITHOUT_UNPRIVILEGED_USER();
    temp_dir dir;
    give_to_unprivileged(dir.path());
    ASSERT_EQ(mkdir((dir / "locked").c_str(), 0555), 0);
    write_file(dir / "read-only.txt", "kept content", 0444);
    give_to_unprivileged(dir / "read-only.txt");
    run_options options;
    options.argv0 = "./typein";
    options.cwd = dir.path();
    options.input = "typed\x1b";
    options.as_user = unprivileged_uid();
    std::string program = reachable_copy(typein, dir);

    for (std::string name : {"locked/out.txt", "read-only.txt"}) {
        options.args = {name};
        auto result = run(program, options);

        EXPECT_PRED_FORMAT2(same_bytes, result.out, open_failure(name));
        EXPECT_EQ(result.status, 1);
    }
    EXPECT_FALSE(exists(dir / "locked/out.txt"));
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "read-only.txt"), "kept content");
}

// /dev/full takes the open and refuses every write, so it holds nothing
// afterwards. Bytes that fit the file's buffer are refused when the close
// writes them out, more are refused on the way; and so is, from a pipe,
// what a read gave that no ESC followed in it, as it is written out before
// the next read.
struct full_device_case {
    const char* name;
    std::string typed;
    bool refused_at_close_from_file;
    bool refused_at_close_from_pipe;
};

class TypeinFullDevice : public testing::TestWithParam<row_of_kind<full_device_case>> {};

TEST_P(TypeinFullDevice, FailedWriteIsNeverASuccess)
{
    const auto& c = GetParam().row;
    const file_kind kind = GetParam().kind;
    temp_dir dir;

    auto result = type_in(dir, {"/dev/full"}, c.typed, kind);

    EXPECT_FALSE(result.timed_out);
    bool refused_at_close = kind == file_kind::pipe ? c.refused_at_close_from_pipe : c.refused_at_close_from_file;
    EXPECT_PRED_FORMAT2(same_bytes, result.out, banner("/dev/full") +
                              (refused_at_close ? close_failure("/dev/full") : write_failure("/dev/full")));
    EXPECT_EQ(result.status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, TypeinFullDevice,
    testing::ValuesIn(on_each_file_kind(std::vector<full_device_case>{
        {"short_text_then_esc", "a line\n\x1b", true, true},
        {"short_text_then_end", "a line\n", true, false},
        {"large_input_then_esc", bytes_without_escape(1000000, 2) + "\x1b", false, false},
        {"large_input_then_end", bytes_without_escape(1000000, 3), false, false}})),
    by_name{});

TEST(TypeinErrors, WriteRefusedPastAFileSizeLimitKeepsWhatFit)
{
    const off_t limit = 65536;
    std::string typed = bytes_without_escape(1000000, 4);
    for (file_kind kind : {file_kind::regular_file, file_kind::pipe}) {
        temp_dir dir;
        run_options options;
        options.file_size_limit = limit;

        auto result = type_in(dir, {"out.txt"}, typed, kind, options);

        EXPECT_PRED_FORMAT2(same_bytes, result.out,
                            banner("out.txt") + write_failure("out.txt")) << name_of(kind);
        EXPECT_EQ(result.status, 1);
        // Nothing lost of what the limit let through, nothing disordered.
        EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "out.txt"), typed.substr(0, limit))
            << name_of(kind);
    }
}

TEST(TypeinErrors, FailedCloseStillLeavesEveryTypedByteInTheFile)
{
    std::string typed = bytes_without_escape(100000, 5);
    for (std::string ending : {"\x1bnot this", ""}) {
        temp_dir dir;
        run_options options;
        options.env = fail_call("fclose", 1);

        auto result = type_in(dir, {"out.txt"}, typed + ending, file_kind::pipe, options);

        EXPECT_PRED_FORMAT2(same_bytes, result.out, banner("out.txt") + close_failure("out.txt"));
        EXPECT_EQ(result.status, 1);
        EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "out.txt"), typed);
    }
}

// A file system may tell of a failure only when the file is closed.
TEST(TypeinErrors, FileWhoseCloseFailsIsTold)
{
    SKIP_WITHOUT_FAULTY_FS();
    faulty_mount mount;
    temp_dir dir;
    const std::string file = mount.served("close-fails.writable.out");

    auto result = type_in(dir, {file}, "typed\x1b", file_kind::pipe);

    EXPECT_PRED_FORMAT2(same_bytes, result.out, banner(file) + close_failure(file));
    EXPECT_EQ(result.status, 1);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(mount.backing("close-fails.writable.out")), "typed");
}

// ------------------------------------------------------- at a terminal

class TypeinAtTerminal : public testing::Test {
protected:
    run_options options_in(std::string name)
    {
        run_options options;
        options.args = {std::move(name)};
        options.argv0 = "./typein";
        options.cwd = dir.path();
        return options;
    }
    temp_dir dir;
};

TEST_F(TypeinAtTerminal, TypedLineThenEscAndEnter)
{
    pty_run terminal(typein, options_in("out.txt"));
    ASSERT_TRUE(terminal.wait_for("Press ESC to exit\r\n"));
    EXPECT_PRED_FORMAT2(same_bytes, terminal.screen_text(), banner("out.txt"));
    EXPECT_TRUE(terminal.waits_quietly());

    terminal.send("hello, world\n");
    ASSERT_TRUE(terminal.wait_for("hello, world\r\n"));
    // The line is in the file while the program waits for the next.
    EXPECT_TRUE(comes_to_hold(dir / "out.txt", "hello, world\n"));
    EXPECT_TRUE(terminal.waits_quietly());

    terminal.send("\x1b\n");
    EXPECT_EQ(terminal.wait_exit(), 0);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "out.txt"), "hello, world\n");
}

TEST_F(TypeinAtTerminal, EscTakesEffectWhenItsLineIsSent)
{
    pty_run terminal(typein, options_in("out.txt"));
    ASSERT_TRUE(terminal.wait_for("Press ESC to exit\r\n"));

    terminal.send("kept\x1b");
    ASSERT_TRUE(terminal.wait_for("kept^["));
    EXPECT_TRUE(terminal.waits_quietly());
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "out.txt"), "");
    terminal.send("dropped\n");
    EXPECT_EQ(terminal.wait_exit(), 0);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "out.txt"), "kept");
}

TEST_F(TypeinAtTerminal, InterruptKeepsEveryLineSentBeforeIt)
{
    pty_run terminal(typein, options_in("out.txt"));
    ASSERT_TRUE(terminal.wait_for("Press ESC to exit\r\n"));

    terminal.send("first line\n");
    ASSERT_TRUE(comes_to_hold(dir / "out.txt", "first line\n"));
    terminal.send("second line\n");
    ASSERT_TRUE(comes_to_hold(dir / "out.txt", "first line\nsecond line\n"));
    terminal.send("not sent yet");
    terminal.send("\x03");

    EXPECT_EQ(terminal.wait_exit(), 128 + SIGINT);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "out.txt"), "first line\nsecond line\n");
}

// It is the typing at the terminal that a person may interrupt, wherever
// the banner went.
TEST_F(TypeinAtTerminal, InterruptKeepsTheLineSentWhileTheBannerGoesElsewhere)
{
    auto options = options_in("out.txt");
    options.output_path = "/dev/null";
    pty_run terminal(typein, options);

    terminal.send("first line\n");
    ASSERT_TRUE(comes_to_hold(dir / "out.txt", "first line\n"));
    terminal.send("\x03");

    EXPECT_EQ(terminal.wait_exit(), 128 + SIGINT);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "out.txt"), "first line\n");
}

TEST_F(TypeinAtTerminal, EndOfInputEndsTheTypingLikeEsc)
{
    pty_run terminal(typein, options_in("out.txt"));
    ASSERT_TRUE(terminal.wait_for("Press ESC to exit\r\n"));

    terminal.send("no escape\n");
    terminal.send("\x04");

    EXPECT_EQ(terminal.wait_exit(), 0);
    EXPECT_PRED_FORMAT2(same_bytes, terminal.screen_text(), banner("out.txt") + "no escape\n");
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "out.txt"), "no escape\n");
}

TEST_F(TypeinAtTerminal, LineRefusedByTheFileIsReportedAtOnce)
{
    pty_run terminal(typein, options_in("/dev/full"));
    ASSERT_TRUE(terminal.wait_for("Press ESC to exit\r\n"));

    terminal.send("a line\n");
    ASSERT_TRUE(terminal.wait_for("Press any key..."));
    EXPECT_PRED_FORMAT2(same_bytes, terminal.screen_text(),
                        banner("/dev/full") + "a line\n" + write_failure("/dev/full"));
    EXPECT_TRUE(terminal.waits_quietly());

    terminal.send("k\n");
    EXPECT_EQ(terminal.wait_exit(), 1);
}

TEST_F(TypeinAtTerminal, FailedCloseWaitsForAKeyWhenNoneIsLeftOver)
{
    // The line ends with its ESC and no Enter, so nothing of it is left over
    // for the key wait.
    auto options = options_in("out.txt");
    options.env = fail_call("fclose", 1);
    pty_run terminal(typein, options);
    ASSERT_TRUE(terminal.wait_for("Press ESC to exit\r\n"));

    terminal.send("typed\x1b\x04");
    ASSERT_TRUE(terminal.wait_for("Press any key..."));
    EXPECT_TRUE(terminal.waits_quietly());
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "out.txt"), "typed");

    terminal.send("k\n");
    EXPECT_EQ(terminal.wait_exit(), 1);
    EXPECT_TRUE(terminal.screen_text().ends_with(close_failure("out.txt") + "k\n"));
}

// An input that ended has no key left: the close failure's key wait
// returns at once rather than wait at the terminal for another.
TEST_F(TypeinAtTerminal, FailedCloseAfterTheEndOfInputEndsAtOnce)
{
    auto options = options_in("out.txt");
    options.env = fail_call("fclose", 1);
    pty_run terminal(typein, options);
    ASSERT_TRUE(terminal.wait_for("Press ESC to exit\r\n"));

    terminal.send("typed\n");
    ASSERT_TRUE(terminal.wait_for("typed\r\n"));
    terminal.send("\x04");

    EXPECT_EQ(terminal.wait_exit(), 1) << "the key wait waited past the end of input";
    EXPECT_PRED_FORMAT2(same_bytes, terminal.screen_text(),
                        banner("out.txt") + "typed\n" + close_failure("out.txt"));
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "out.txt"), "typed\n");
}

}  // namespace
