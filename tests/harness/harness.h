// What every program's tests share: running a built program as a process
// (with given arguments, directory, umask, standard input and user), running
// it at a real pseudo-terminal, and small temporary directories to run in.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace harness {

using std::chrono::milliseconds;

// The built program of that name (filecopy, dirlist, ...).
std::string program(std::string_view name);

// The preloadable library that makes one chosen call fail; see fault_inject.cpp.
std::string fault_library();

// "LD_PRELOAD=... FAULT_INJECT=call:n": the n-th call to `call` fails.
std::vector<std::string> fail_call(std::string_view call, int nth = 1);

// "LD_PRELOAD=... ENTRY_TYPE=code": every directory entry read has this type.
std::vector<std::string> entry_type(unsigned code);

struct run_options {
    std::vector<std::string> args;           // the words after argv[0]
    std::optional<std::string> argv0;        // default: the program's path
    std::string cwd;                         // default: the test's own
    mode_t umask = 022;
    // Standard input: these bytes through a pipe, or a file opened for
    // reading when input_path is set, or closed when neither is given.
    std::optional<std::string> input;
    std::string input_path;
    // Standard input left non-blocking (O_NONBLOCK) as the program starts,
    // as another program may leave a terminal or a pipe they share.
    bool input_nonblocking = false;
    // Standard output: captured through a pipe unless output_path is set,
    // in which case it is that file, opened for writing; or closed at the
    // start (">&-"); or a pipe whose reader has gone (with SIGPIPE ignored
    // its writes fail with EPIPE).
    std::string output_path;
    // output_path opened to append, as ">>" opens it, rather than emptied.
    bool output_appended = false;
    bool output_closed = false;
    bool output_reader_gone = false;
    // The captured output's pipe left non-blocking, as another program may
    // leave a pipe they share, and first read only after a while: a program
    // that writes more than the pipe holds finds it full (EAGAIN).
    bool output_nonblocking = false;
    // Started as under "trap '' PIPE": a write to a pipe nobody reads fails
    // instead of killing the program.
    bool sigpipe_ignored = false;
    std::vector<std::string> env;            // extra NAME=VALUE entries
    std::optional<uid_t> as_user;            // drop to this uid (and gid)
    milliseconds timeout{15000};
    // A file size limit (RLIMIT_FSIZE) in bytes: a write to a regular file
    // past it fails with EFBIG, a real write failure on a real file.
    std::optional<off_t> file_size_limit;
};

// The ways a program's output is lost: a full disk, a standard output closed
// at the start (which nothing the program opens later may stand in for), a
// reader gone away with SIGPIPE ignored.
struct lost_output {
    const char* name;
    void (*lose)(run_options&);
};

extern const std::vector<lost_output> lost_outputs;

void PrintTo(const lost_output& way, std::ostream* os);

struct run_result {
    std::string out;            // standard output bytes
    std::string err;            // standard error bytes
    int status = -1;            // exit status, or 128 + signal
    bool timed_out = false;     // killed after the time bound
    // The largest resident size of the run (wait4's ru_maxrss), the one
    // measure of a program's memory in these tests. It counts from the fork,
    // so it is never below what this test process held resident then: a
    // program's growth shows as the difference between a run on a small
    // input and one on a large input, never as a bound of its own.
    long peak_rss_kib = 0;
    // The processor time the run took, user and system (wait4's rusage):
    // a program that waits takes next to none, one that spins takes as much
    // as it waited.
    milliseconds cpu_time{0};
};

run_result run(const std::string& program, const run_options& options);

// The most processor time a run that waits about a second may take, where
// one that spins takes the whole second. Under an emulator (a cross build
// run under qemu-user) translating the program's code takes some of its
// own, and the work around the wait is slower.
milliseconds processor_time_of_a_waiting_run();

// The threads a program started here has beside its own: under qemu-user
// the emulator runs one of its own from the start.
int threads_of_the_emulator();

// The processors this test process may run on (its affinity mask, as
// `taskset` sets it), and the first `count` of them, fewer where it may run
// on fewer: the programs it starts inherit the mask.
int processors_it_may_run_on();
std::vector<int> first_processors(std::size_t count);

// A run of the program under one of the two names a user types for it.
struct named_run {
    std::string argv0;
    run_result result;
};

// Runs the program as "./<name>" and as "/usr/local/bin/<name>", each with
// these options: the messages must show the name exactly as it was typed.
std::vector<named_run> run_under_both_names(const std::string& program, run_options options);

// A table row that is only a set of arguments (the wrong counts, say).
struct arguments_case {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const arguments_case& c, std::ostream* os);

// What a program is given to read: a regular file (read in blocks) or a
// pipe (read as a stream, no further than it needs).
enum class file_kind { regular_file, pipe };

// "regular_file" or "pipe", as a test's name shows it.
std::string name_of(file_kind kind);

// For INSTANTIATE_TEST_SUITE_P: each row's test is called by its `name`, so
// that test names stay short words; a file_kind alone by its name_of.
struct by_name {
    template <typename Row>
    std::string operator()(const testing::TestParamInfo<Row>& info) const
    {
        return info.param.name;
    }
    std::string operator()(const testing::TestParamInfo<file_kind>& info) const
    {
        return name_of(info.param);
    }
};

// The printer of every table's rows: GoogleTest shows a row that fails by
// its name, as CTest does, where it would otherwise dump the row's bytes.
// A test file whose rows are its own takes it in beside them with
// "using harness::PrintTo;".
template <typename Row>
    requires requires(const Row& row) { std::string_view(row.name); }
void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

void PrintTo(file_kind kind, std::ostream* os);

// A row of one table taken with a row of another, named after both.
template <typename First, typename Second>
struct row_pair {
    std::string name;  // "<first's name>_<second's name>"
    First first;
    Second second;
};

template <typename First, typename Second>
std::vector<row_pair<First, Second>> every_pair(const std::vector<First>& firsts,
                                                const std::vector<Second>& seconds)
{
    std::vector<row_pair<First, Second>> pairs;
    for (const auto& first : firsts)
        for (const auto& second : seconds)
            pairs.push_back({std::string(first.name) + "_" + std::string(second.name), first, second});
    return pairs;
}

// A row of a table, given once as a regular file and once as a pipe.
template <typename Row>
struct row_of_kind {
    std::string name;  // "<row's name>_<kind>"
    Row row;
    file_kind kind;
};

template <typename Row>
std::vector<row_of_kind<Row>> on_each_file_kind(const std::vector<Row>& rows)
{
    std::vector<row_of_kind<Row>> rows_of_kind;
    for (const auto& row : rows)
        for (file_kind kind : {file_kind::regular_file, file_kind::pipe})
            rows_of_kind.push_back({std::string(row.name) + "_" + name_of(kind), row, kind});
    return rows_of_kind;
}

// What filecopy, dirlist and filecompare show when a step fails, invoked
// as `argv0`: the error line naming the file or directory, then the prompt.
// Without a subject, filepager's form: the message alone, then the prompt.
std::string error_line(std::string_view argv0, std::string_view message,
                       std::optional<std::string_view> subject = std::nullopt);

// A program running at a pseudo-terminal of its own, as its controlling
// terminal, with standard input, output and error all on it. The terminal
// keeps its default mode: line editing, echo, and "\n" shown as "\r\n".
// Where input_path or output_path is set, that stream is the file instead
// (a held_pipe, say), opened as run() opens it; the others stay on the
// terminal.
class pty_run {
public:
    pty_run(const std::string& program, const run_options& options);
    ~pty_run();
    pty_run(const pty_run&) = delete;
    pty_run& operator=(const pty_run&) = delete;

    // Reads until the screen holds `text` or the time runs out; a failure
    // tells what the screen showed, line by line, and whether the program
    // had ended.
    testing::AssertionResult wait_for(std::string_view text, milliseconds timeout = milliseconds{5000});
    // True when the program is still running after `period` and wrote
    // nothing new in it: it is waiting.
    bool waits_quietly(milliseconds period = milliseconds{300});
    // Types these bytes.
    void send(std::string_view keys);
    // Waits for the end; the exit status, 128 + signal, or -1 on time-out.
    int wait_exit(milliseconds timeout = milliseconds{5000});
    // Everything the program and the terminal's echo wrote so far, raw.
    const std::string& screen() const { return screen_; }
    // The same with the terminal's "\r\n" turned back into "\n".
    std::string screen_text() const;

private:
    bool read_some(milliseconds timeout);
    bool read_until(std::string_view text, milliseconds timeout);
    pid_t pid_ = -1;
    int master_ = -1;
    int status_ = -1;
    std::string screen_;
};

// A pipe that programs started while it lives inherit, named by a /dev/fd
// path: a thread writes these bytes into it, `times` times over, and then
// closes it, so that a
// program given the path reads the bytes as a stream, never as a regular
// file.
class fed_pipe {
public:
    explicit fed_pipe(std::string bytes, std::size_t times = 1);
    ~fed_pipe();
    fed_pipe(const fed_pipe&) = delete;
    fed_pipe& operator=(const fed_pipe&) = delete;

    const std::string& path() const { return path_; }

private:
    int read_end_ = -1;
    std::string path_;
    std::thread writer_;
};

// A pipe the test holds while a program has its other end as standard
// input or output, given by run_options::input_path or output_path (a
// /dev/fd path, opened before the program starts and by nothing it runs):
// keys go in only when sent and end only with end_input(); what the program
// wrote can be read at any time while it runs. One `named_on_command_lines`
// is a file a program opens itself, its read end named as an argument: that
// end is then left open to the programs started while it lives.
class held_pipe {
public:
    explicit held_pipe(bool named_on_command_lines = false);
    ~held_pipe();
    held_pipe(const held_pipe&) = delete;
    held_pipe& operator=(const held_pipe&) = delete;

    std::string read_end() const;
    std::string write_end() const;
    void send(std::string_view keys);
    void end_input();
    // Reads until what arrived holds `text` (true) or the time runs out.
    bool wait_for(std::string_view text, milliseconds timeout = milliseconds{5000});
    // Everything that arrived so far.
    const std::string& arrived();

private:
    int read_ = -1;
    int write_ = -1;
    std::string arrived_;
};

// A writer into a FIFO (made when there is none at `path`) that a program
// opens for reading: once a reader has opened it, a thread writes these
// bytes, `times` times over, and closes its end, or with `hold_open` keeps
// it open (a person who types no more) until stop(). Nothing of it ever
// blocks: a program that ends before it opens the FIFO, or stops reading,
// leaves the writer waiting only until stop() or its destructor.
class fifo_writer {
public:
    fifo_writer(std::string path, std::string bytes, std::size_t times = 1, bool hold_open = false);
    ~fifo_writer();
    fifo_writer(const fifo_writer&) = delete;
    fifo_writer& operator=(const fifo_writer&) = delete;

    const std::string& path() const { return path_; }
    // Ends the writer wherever it is and tells whether every byte was
    // written; later calls tell the same.
    bool stop();

private:
    std::string path_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> wrote_all_{false};
    std::thread thread_;
};

// A reader of a FIFO (made when there is none at `path`) that a program
// opens for writing: it keeps what arrives until every writer has closed.
// Its end is open from the start, so the program's open never waits, and
// nothing of it blocks when the program never writes.
class fifo_reader {
public:
    explicit fifo_reader(std::string path);
    ~fifo_reader();
    fifo_reader(const fifo_reader&) = delete;
    fifo_reader& operator=(const fifo_reader&) = delete;

    const std::string& path() const { return path_; }
    // What arrived, once a writer came and went, or after `timeout`.
    std::string received(milliseconds timeout = milliseconds{15000});

private:
    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> done_{false};
    std::string bytes_;
    std::thread thread_;
};

// Permission cases run as a user without privileges: when the suite runs as
// root they drop to nobody, otherwise they run as the user running the suite.
bool running_as_root();
uid_t unprivileged_uid();
// A second unprivileged user, who owns files the first may not manage.
// Only meaningful as root.
uid_t other_uid();

// Why a program cannot be run as the unprivileged user here, or "" when it
// can: the kernel's answer to a child that tries, which is no for root in a
// user namespace that maps only its own id (`unshare -r`). Every test that
// runs a program as that user, or gives a file to it, begins with
// SKIP_WITHOUT_UNPRIVILEGED_USER().
std::string unprivileged_user_unavailable();
#define SKIP_WITHOUT_UNPRIVILEGED_USER()                                                          \
    if (std::string unavailable = harness::unprivileged_user_unavailable(); !unavailable.empty()) \
    GTEST_SKIP() << unavailable
// Why no file can be given to other_uid() here, or "" when one can: the
// kernel's answer to a chown, no for a user other than root and for root in
// a user namespace that maps no such id. Every test that needs such a file
// begins with SKIP_WITHOUT_OTHER_USER().
std::string other_user_unavailable();
#define SKIP_WITHOUT_OTHER_USER()                                                          \
    if (std::string unavailable = harness::other_user_unavailable(); !unavailable.empty()) \
    GTEST_SKIP() << unavailable

// Whether the file at `path` comes to hold exactly `bytes` within the time
// bound, as a program still running writes them; a failure tells what it
// held last.
testing::AssertionResult comes_to_hold(const std::string& path, std::string_view bytes,
                                       milliseconds timeout = milliseconds{10000});

// A directory below /tmp, or below `base` (/dev/shm, say, for another file
// system), removed with its content at the end of its scope; one that a
// test process killed at its time-out left is removed by the next test
// process that makes one.
class temp_dir {
public:
    explicit temp_dir(const std::string& base = "/tmp");
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const;

private:
    std::string path_;
};

// The tests' own FUSE file system (tests/faulty_fs), mounted for the life of
// this object: each file or directory written below backing() is served
// below served(), with the faults its name asks for ("size-0.notes",
// "fails-at-4096.notes", "reads-of-7.notes", "fails-after-3.dir"; see
// faulty_fs.cpp). Anyone may read what it serves.
//
// The file system is built only where libfuse3-dev is installed; every test
// that mounts it begins with SKIP_WITHOUT_FAULTY_FS(), so that without it
// the test is reported as skipped, by name, rather than failing or missing.
// It is skipped the same way where the file system is built but FUSE cannot
// be used (a user other than root where /dev/fuse is root's alone, a
// container without it), with the reason in one line.
bool faulty_fs_built();
// Why the file system cannot be mounted here, or "" when it can.
std::string faulty_fs_unavailable();
#define SKIP_WITHOUT_FAULTY_FS()                                                         \
    if (std::string unavailable = harness::faulty_fs_unavailable(); !unavailable.empty()) \
    GTEST_SKIP() << unavailable
class faulty_mount {
public:
    faulty_mount();
    ~faulty_mount();
    faulty_mount(const faulty_mount&) = delete;
    faulty_mount& operator=(const faulty_mount&) = delete;

    std::string backing(std::string_view name) const;
    std::string served(std::string_view name) const;
    // A file served with the inode number of `path`, a file of another file
    // system, as two file systems may give one: its name is
    // "inode-<number>.<rest>" and it holds `bytes`. Throws where the two
    // files do not come to share the number, or share a device.
    std::string name_with_inode_of(const std::string& path, std::string_view rest,
                                   std::string_view bytes) const;

private:
    temp_dir root_;
    pid_t server_ = -1;
};

// Makes a file or directory the unprivileged user's own (a no-op when the
// suite runs unprivileged), so cases run as that user may change it.
void give_to_unprivileged(const std::string& path);

// A copy of a program in a directory anyone may enter, so that an
// unprivileged user can run it wherever the build tree is.
std::string reachable_copy(const std::string& program, const temp_dir& dir);

void write_file(const std::string& path, std::string_view bytes, mode_t mode = 0644);

// The sizes of the large-file tables: the first offsets that a signed and
// an unsigned 32-bit offset cannot hold.
constexpr off_t two_gib = off_t{1} << 31;
constexpr off_t four_gib = off_t{1} << 32;

// Bytes at an offset of a sparse file.
using sparse_piece = std::pair<off_t, std::string>;
// A file of `size` bytes holding these pieces, holes everywhere else.
void write_sparse(const std::string& path, off_t size, const std::vector<sparse_piece>& pieces);
// Pieces of seeded random bytes, or of zeros written out, at these ranges of
// (offset, length): the same ranges give the same bytes.
std::vector<sparse_piece> seeded_pieces(const std::vector<std::pair<off_t, std::size_t>>& ranges,
                                        bool zeros = false);
std::string read_file(const std::string& path);
// The permission bits (07777) of a path, following links.
mode_t mode_of(const std::string& path);
bool exists(const std::string& path);
// For EXPECT_PRED_FORMAT2(same_bytes, actual, expected): byte strings of
// any size, told apart by their lengths and the first offset at which they
// differ, with a short window of each around it (GoogleTest's own diff of
// strings of many megabytes runs out of memory).
testing::AssertionResult same_bytes(const char* actual_expression, const char* expected_expression,
                                    std::string_view actual, std::string_view expected);

// n bytes from a seeded generator: the same seed gives the same bytes.
std::string random_bytes(std::size_t n, unsigned seed);

}  // namespace harness
