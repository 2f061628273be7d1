// filecopy as a user meets it: the copy, the modes it leaves, every message
// and the key wait.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

#include "harness.h"

using namespace harness;

namespace {
using harness::PrintTo;

const std::string filecopy = program("filecopy");

// filecopy invoked as ./filecopy from the directory holding the files.
run_result copy_in(const temp_dir& dir, std::vector<std::string> args, run_options options = {})
{
    options.args = std::move(args);
    options.argv0 = "./filecopy";
    if (options.cwd.empty())
        options.cwd = dir.path();
    return run(filecopy, options);
}

// The same as the unprivileged user, from a copy of the program that user may
// run, in a directory that user owns.
run_result copy_unprivileged(const temp_dir& dir, std::vector<std::string> args, mode_t umask = 022,
                             run_options options = {})
{
    options.args = std::move(args);
    options.argv0 = "./filecopy";
    options.cwd = dir.path();
    options.umask = umask;
    options.as_user = unprivileged_uid();
    return run(reachable_copy(filecopy, dir), options);
}

// A file of the unprivileged user's, with these bytes and this mode (given
// after the owner, whose change clears set-user-ID and set-group-ID bits).
void write_owned_file(const std::string& path, std::string_view bytes, mode_t mode)
{
    write_file(path, bytes, mode);
    give_to_unprivileged(path);
    if (chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("chmod " + path);
}

// The program at `path` running (as sleep) for the life of this object:
// meanwhile the system lets nobody open that file for writing.
class running_program {
public:
    explicit running_program(const std::string& path)
    {
        int started[2];
        if (pipe2(started, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            execl(path.c_str(), path.c_str(), "60", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(started[1]);
        // The pipe's end in the child closes as the program starts.
        char ignored = 0;
        while (read(started[0], &ignored, 1) == -1 && errno == EINTR) {
        }
        close(started[0]);
    }
    ~running_program()
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    running_program(const running_program&) = delete;
    running_program& operator=(const running_program&) = delete;

private:
    pid_t pid_ = -1;
};

// Where a file holds data, as its file system tells: (start, end) ranges.
std::vector<std::pair<off_t, off_t>> data_ranges(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd == -1)
        throw std::runtime_error("open " + path);
    std::vector<std::pair<off_t, off_t>> ranges;
    for (off_t data = lseek(fd, 0, SEEK_DATA); data != -1; data = lseek(fd, data, SEEK_DATA)) {
        off_t hole = lseek(fd, data, SEEK_HOLE);
        ranges.emplace_back(data, hole);
        data = hole;
    }
    close(fd);
    return ranges;
}

// The bytes of those ranges of a file, one after the other.
std::string bytes_in(const std::string& path, const std::vector<std::pair<off_t, off_t>>& ranges)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd == -1)
        throw std::runtime_error("open " + path);
    std::string bytes;
    for (auto [start, end] : ranges) {
        std::string range(static_cast<std::size_t>(end - start), '\0');
        if (pread(fd, range.data(), range.size(), start) != static_cast<ssize_t>(range.size()))
            throw std::runtime_error("pread " + path);
        bytes += range;
    }
    close(fd);
    return bytes;
}

// The 512-byte blocks a file takes on its file system.
blkcnt_t blocks_of(const std::string& path)
{
    struct stat status {};
    if (stat(path.c_str(), &status) != 0)
        throw std::runtime_error("stat " + path);
    return status.st_blocks;
}

// The disk's file system and tmpfs, which keep holes each in its own way.
struct file_system {
    const char* name;
    const char* path;
};

const std::vector<file_system> both_file_systems = {{"on_disk", "/tmp"}, {"on_tmpfs", "/dev/shm"}};

// "LD_PRELOAD=... KERNEL_MOVES_OF=n": no copy inside the kernel moves more
// than n bytes a call, as on some file systems.
std::vector<std::string> kernel_moves_of(std::size_t bytes)
{
    return {"LD_PRELOAD=" + fault_library(), "KERNEL_MOVES_OF=" + std::to_string(bytes)};
}

// The process id of the program, started through a shell that notes it in
// "pid" before it becomes the program, once the destination holds `bytes`:
// the program is then waiting for more from the FIFO it copies. None, and a
// failure, when that never comes.
std::optional<pid_t> pid_once_holding(const temp_dir& dir, const std::string& destination, std::string_view bytes)
{
    if (auto held = comes_to_hold(destination, bytes); !held) {
        ADD_FAILURE() << held.message();
        return std::nullopt;
    }
    return std::stoi(read_file(dir / "pid"));
}

// Run through a shell that notes the program's process id in "pid".
const char* const noting_the_pid = "echo $$ > pid && exec \"$0\" \"$@\"";

// ---------------------------------------------------------------- the copy

struct copy_case {
    const char* name;
    std::string source;
    std::optional<std::string> old_destination;
};

class CopiesBytes : public testing::TestWithParam<copy_case> {};

TEST_P(CopiesBytes, DestinationEqualsSourceAndNothingIsPrinted)
{
    temp_dir dir;
    write_file(dir / "a", GetParam().source);
    if (GetParam().old_destination)
        write_file(dir / "b", *GetParam().old_destination);

    auto result = copy_in(dir, {"a", "b"});

    EXPECT_EQ(result.status, 0);
    EXPECT_PRED_FORMAT2(same_bytes, result.out, "");
    EXPECT_PRED_FORMAT2(same_bytes, result.err, "");
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "b"), GetParam().source);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, CopiesBytes,
    testing::Values(copy_case{"random_bytes_ending_in_ff", random_bytes(300000, 1) + "\xff", {}},
                    copy_case{"empty_source", "", {}},
                    copy_case{"only_ff_and_nul", std::string("\xff\0\xff\xff\0", 5), {}},
                    copy_case{"longer_destination_cut_to_length", "short",
                              random_bytes(100000, 2)},
                    copy_case{"empty_source_empties_destination", "", "old content"},
                    copy_case{"empty_source_empties_a_one_byte_destination", "", "x"}),
    by_name{});

// Seeded sources of sizes around the blocks a copy moves, each copied from
// a regular file (which the kernel may copy by itself) and from a FIFO
// (which goes through the program's buffer), over an existing longer file.
class FilecopyGenerated : public testing::TestWithParam<unsigned> {};

TEST_P(FilecopyGenerated, CopyEqualsItsSourceFromAFileAndFromAFifo)
{
    const std::size_t sizes[] = {0, 1, 4095, 131071, 131072, 131073, 1048583};
    unsigned seed = GetParam();
    std::string bytes = random_bytes(sizes[seed % std::size(sizes)], seed);
    temp_dir dir;
    write_file(dir / "a", bytes);
    for (file_kind kind : {file_kind::regular_file, file_kind::pipe}) {
        write_file(dir / "b", random_bytes(bytes.size() + 100, seed + 1));
        std::optional<fifo_writer> writer;
        if (kind == file_kind::pipe)
            writer.emplace(dir / "fifo", bytes);
        const char* source = kind == file_kind::pipe ? "fifo" : "a";

        auto result = copy_in(dir, {source, "b"});

        if (writer) {
            EXPECT_TRUE(writer->stop()) << source;
        }
        EXPECT_EQ(result.status, 0) << source;
        EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "b"), bytes) << source;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, FilecopyGenerated, testing::Range(1u, 15u),
                         testing::PrintToStringParamName());

TEST(FilecopyStreams, CopiesFromAFifo)
{
    temp_dir dir;
    std::string bytes = random_bytes(200000, 3);
    fifo_writer writer(dir / "fifo", bytes);

    auto result = copy_in(dir, {"fifo", "b"});

    EXPECT_TRUE(writer.stop());
    EXPECT_EQ(result.status, 0);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "b"), bytes);
}

TEST(FilecopyStreams, WritesIntoAFifoDestinationAsItIs)
{
    temp_dir dir;
    std::string bytes = random_bytes(200000, 4);
    write_file(dir / "a", bytes, 0600);
    fifo_reader reader(dir / "fifo");

    auto result = copy_in(dir, {"a", "fifo"});

    EXPECT_EQ(result.status, 0);
    EXPECT_PRED_FORMAT2(same_bytes, reader.received(), bytes);
    EXPECT_EQ(mode_of(dir / "fifo"), 0644u);
}

// From a sparse source as well: /dev/null seeks, but has no length to be
// given, as a copy ending in a hole is.
TEST(FilecopyStreams, CopiesToDevNullWithoutChangingItsMode)
{
    temp_dir dir;
    write_file(dir / "a", "some bytes", 0600);
    write_sparse(dir / "sparse", 2 << 20, seeded_pieces({{0, 65536}}));
    mode_t before = mode_of("/dev/null");
    for (const char* source : {"a", "sparse"}) {
        auto result = copy_in(dir, {source, "/dev/null"});

        EXPECT_EQ(result.status, 0) << source;
        EXPECT_PRED_FORMAT2(same_bytes, result.out, "") << source;
    }
    EXPECT_EQ(mode_of("/dev/null"), before);
}

// What a pipe, a FIFO or a terminal gives is in the copy as it comes: each
// read is written before the next one waits.
TEST(FilecopyStreams, PipeThatPausesIsCopiedAsItComes)
{
    temp_dir dir;
    held_pipe input;
    run_options options;
    options.input_path = input.read_end();
    run_result result;
    std::thread copy([&] { result = copy_in(dir, {"/dev/stdin", "out"}, options); });

    input.send("line1\n");
    bool first_line_came = comes_to_hold(dir / "out", "line1\n");
    input.send("line2\n");
    input.end_input();
    copy.join();

    EXPECT_TRUE(first_line_came);
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "out"), "line1\nline2\n");
}

// A copy from a FIFO whose writer sends no more, cut off by a signal, keeps
// every byte it had read.
struct stream_cut_off_case {
    const char* name;
    int signal;
};

class FilecopyStreamCutOff : public testing::TestWithParam<stream_cut_off_case> {};

TEST_P(FilecopyStreamCutOff, KeepsEveryByteRead)
{
    temp_dir dir;
    const std::string bytes = "typed so far\n";
    fifo_writer writer(dir / "fifo", bytes, 1, true);
    run_options options;
    options.cwd = dir.path();
    options.args = {"-c", noting_the_pid, filecopy, "fifo", "b"};
    run_result result;
    std::thread copy([&] { result = run("/bin/sh", options); });

    if (auto pid = pid_once_holding(dir, dir / "b", bytes))
        kill(*pid, GetParam().signal);
    copy.join();
    writer.stop();

    EXPECT_EQ(result.status, 128 + GetParam().signal);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "b"), bytes);
}

INSTANTIATE_TEST_SUITE_P(Signals, FilecopyStreamCutOff,
                         testing::Values(stream_cut_off_case{"interrupted", SIGINT},
                                         stream_cut_off_case{"terminated", SIGTERM}),
                         by_name{});

// The line typed at the terminal before Ctrl-C is in the copy.
TEST(FilecopyStreams, TerminalCutOffByCtrlCKeepsTheTypedLine)
{
    temp_dir dir;
    run_options options;
    options.cwd = dir.path();
    options.args = {"/dev/tty", "part.txt"};
    pty_run terminal(filecopy, options);

    terminal.send("a line\n");
    EXPECT_TRUE(comes_to_hold(dir / "part.txt", "a line\n"));
    terminal.send("\x03");

    EXPECT_EQ(terminal.wait_exit(), 128 + SIGINT);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "part.txt"), "a line\n");
}

// --------------------------------------------------------------- failures

TEST(FilecopyErrors, MissingSourceLeavesTheDestinationAlone)
{
    temp_dir dir;
    auto result = copy_in(dir, {"missing", "b"});

    EXPECT_PRED_FORMAT2(same_bytes, result.out,
                        error_line("./filecopy", "An error during calling fstat().File:", "missing"));
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(exists(dir / "b"));
}

// A symbolic link to no file is a source that does not exist.
TEST(FilecopyErrors, SourceLinkToNoFileLeavesTheDestinationAlone)
{
    temp_dir dir;
    ASSERT_EQ(symlink("missing", (dir / "link").c_str()), 0);

    auto result = copy_in(dir, {"link", "b"});

    EXPECT_PRED_FORMAT2(same_bytes, result.out,
                        error_line("./filecopy", "An error during calling fstat().File:", "link"));
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(exists(dir / "b"));
}

TEST(FilecopyErrors, NamesArePrintedAsDataNotAsFormats)
{
    temp_dir dir;
    auto result = copy_in(dir, {"100%s%n%d", "b"});

    EXPECT_PRED_FORMAT2(same_bytes, result.out,
                        error_line("./filecopy", "An error during calling fstat().File:", "100%s%n%d"));
    EXPECT_EQ(result.status, 1);
}

TEST(FilecopyErrors, DestinationThatCannotBeCreated)
{
    temp_dir dir;
    write_file(dir / "a", "abc");

    auto result = copy_in(dir, {"a", "no/such/dir/b"});

    EXPECT_PRED_FORMAT2(same_bytes, result.out,
                        error_line("./filecopy", "An error during calling create().File:", "no/such/dir/b"));
    EXPECT_EQ(result.status, 1);
}

TEST(FilecopyErrors, SourceDirectoryIsRefusedBeforeTheDestinationIsTouched)
{
    temp_dir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);

    auto result = copy_in(dir, {"sub", "b"});

    EXPECT_PRED_FORMAT2(same_bytes, result.out, error_line("./filecopy", "Can not open source file:", "sub"));
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(exists(dir / "b"));
}

// A directory never opens for writing; the message tells one whose mode
// the user may change from one the kernel refuses to change (another
// user's), and its mode stays as it was.
struct directory_destination_case {
    const char* name;
    bool of_another_user;
    const char* message;
};

class FilecopyDestinationDirectory : public testing::TestWithParam<directory_destination_case> {};

TEST_P(FilecopyDestinationDirectory, KeepsItsMode)
{
    SKIP_WITHOUT_UNPRIVILEGED_USER();
    const auto& c = GetParam();
    if (c.of_another_user) {
        SKIP_WITHOUT_OTHER_USER();
    }
    temp_dir dir;
    give_to_unprivileged(dir.path());
    write_owned_file(dir / "a", "abc", 0600);
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    if (c.of_another_user) {
        ASSERT_EQ(chown((dir / "sub").c_str(), other_uid(), other_uid()), 0);
    } else {
        give_to_unprivileged(dir / "sub");
    }

    auto result = copy_unprivileged(dir, {"a", "sub"});

    EXPECT_PRED_FORMAT2(same_bytes, result.out, error_line("./filecopy", c.message, "sub"));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(mode_of(dir / "sub"), 0755u);
}

INSTANTIATE_TEST_SUITE_P(
    Owners, FilecopyDestinationDirectory,
    testing::Values(directory_destination_case{"own", false, "Can not open destanation file:"},
                    directory_destination_case{"another_users", true, "An error during calling create().File:"}),
    by_name{});

// A destination that opens but cannot be emptied, as a memory file sealed
// against shrinking, is left as it was: nothing of the copy is written over
// its old bytes.
TEST(FilecopyErrors, DestinationThatCannotBeEmptiedKeepsItsBytes)
{
    temp_dir dir;
    write_file(dir / "a", "new", 0600);
    int sealed = memfd_create("destination", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_NE(sealed, -1);
    const std::string old_bytes = "the destination's old content";
    ASSERT_EQ(write(sealed, old_bytes.data(), old_bytes.size()), static_cast<ssize_t>(old_bytes.size()));
    ASSERT_EQ(fcntl(sealed, F_ADD_SEALS, F_SEAL_SHRINK), 0);
    const std::string destination = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(sealed);

    auto result = copy_in(dir, {"a", destination});

    EXPECT_PRED_FORMAT2(same_bytes, result.out,
                        error_line("./filecopy", "Can not open destanation file:", destination));
    EXPECT_EQ(result.status, 1);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(destination), old_bytes);
    close(sealed);
}

struct same_file_case {
    const char* name;
    std::string destination;
    int (*make)(const char* target, const char* path);
};

class FilecopySameFile : public testing::TestWithParam<same_file_case> {};

TEST_P(FilecopySameFile, IsRefusedAndTheFileIsNotTouched)
{
    temp_dir dir;
    write_file(dir / "a", "precious", 0640);
    if (GetParam().make != nullptr) {
        ASSERT_EQ(GetParam().make((dir / "a").c_str(), (dir / GetParam().destination).c_str()), 0);
    }

    auto result = copy_in(dir, {"a", GetParam().destination});

    EXPECT_PRED_FORMAT2(same_bytes, result.out, error_line("./filecopy", "Source and destination are the same file:", GetParam().destination));
    EXPECT_EQ(result.status, 1);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "a"), "precious");
    EXPECT_EQ(mode_of(dir / "a"), 0640u);
}

INSTANTIATE_TEST_SUITE_P(
    Names, FilecopySameFile,
    testing::Values(same_file_case{"same_name", "a", nullptr},
                    same_file_case{"other_spelling", "./a", nullptr},
                    same_file_case{"symbolic_link", "link", symlink},
                    same_file_case{"hard_link", "hard", link}),
    by_name{});

// A file of another user's that the user may read but not write: its other
// name is refused as the same file all the same, before any open could tell
// anything else.
TEST(FilecopySameFileOfAnotherUser, IsRefusedAsTheSameFile)
{
    SKIP_WITHOUT_UNPRIVILEGED_USER();
    SKIP_WITHOUT_OTHER_USER();
    temp_dir dir;
    give_to_unprivileged(dir.path());
    write_file(dir / "a", "someone else's", 0644);
    ASSERT_EQ(chown((dir / "a").c_str(), other_uid(), other_uid()), 0);
    ASSERT_EQ(symlink("a", (dir / "link").c_str()), 0);

    auto result = copy_unprivileged(dir, {"a", "link"});

    EXPECT_PRED_FORMAT2(same_bytes, result.out,
                        error_line("./filecopy", "Source and destination are the same file:", "link"));
    EXPECT_EQ(result.status, 1);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "a"), "someone else's");
    EXPECT_EQ(mode_of(dir / "a"), 0644u);
}

// Until stopped, the name `swapped` leads by turns to the file "other", by a
// hard link, and to `watched`, by a symbolic link. Each lasts while the next
// link is made, one call alike, so that a run meets both about equally
// often however this thread is scheduled (on two processors under an
// emulator, a longer step on one side left that side's state nearly alone).
std::thread swap_name(const temp_dir& dir, std::string swapped, std::string watched, std::atomic<bool>& stopping)
{
    return std::thread([&dir, &stopping, swapped = dir / swapped, watched = dir / watched] {
        while (!stopping) {
            // A rename onto a name of the same file does nothing and
            // leaves the hard link behind, where the next one would fail.
            unlink((dir / "file").c_str());
            if (link((dir / "other").c_str(), (dir / "file").c_str()) == 0)
                rename((dir / "file").c_str(), swapped.c_str());
            if (symlink(watched.c_str(), (dir / "link").c_str()) == 0)
                rename((dir / "link").c_str(), swapped.c_str());
        }
    });
}

// Counts, until stopped, the times the file is seen with a mode other than
// `mode`: a mode changed only for a moment within a run shows here.
std::thread watch_mode(const std::string& path, mode_t mode, std::atomic<bool>& stopping, std::atomic<int>& seen)
{
    return std::thread([path, mode, &stopping, &seen] {
        struct stat now {};
        while (!stopping)
            if (stat(path.c_str(), &now) == 0 && (now.st_mode & 07777) != mode)
                ++seen;
    });
}

// Copies "a" to "b" by `copy`, up to 2000 times in 20 seconds, while the
// name `swapped` leads by turns to "other" and to `watched`. Each run is a
// copy or the refusal of the same file, both happen, and `watched` keeps
// `bytes` and `mode` throughout: after each run (it is written again after
// a run that changed it, so that the count of such runs shows), and its
// mode, watched all along, even for a moment within a run.
void copy_while_swapped(const temp_dir& dir, const char* swapped, const char* watched, const std::string& bytes,
                        mode_t mode, const std::function<run_result()>& copy)
{
    std::atomic<bool> stopping{false};
    std::atomic<int> other_modes_seen{0};
    std::thread swapper = swap_name(dir, swapped, watched, stopping);
    std::thread watcher = watch_mode(dir / watched, mode, stopping, other_modes_seen);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{20};
    const std::string refused = error_line("./filecopy", "Source and destination are the same file:", "b");
    int copies = 0, refusals = 0;
    for (int run_number = 0; run_number < 2000 && std::chrono::steady_clock::now() < deadline; ++run_number) {
        auto result = copy();

        bool copied = result.status == 0 && result.out.empty();
        bool refusal = result.status == 1 && result.out == refused;
        EXPECT_TRUE(copied || refusal) << "run " << run_number << ": " << result.out;
        copies += copied;
        refusals += refusal;
        mode_t now_mode = mode_of(dir / watched);
        std::string now = now_mode & S_IRUSR ? read_file(dir / watched) : "";
        if (now != bytes || now_mode != mode) {
            ADD_FAILURE() << watched << " changed in run " << run_number << ": mode " << std::oct << now_mode
                          << std::dec << ", " << now.size() << " bytes";
            chmod((dir / watched).c_str(), 0600);
            write_file(dir / watched, bytes);
            chmod((dir / watched).c_str(), mode);
        }
    }
    stopping = true;
    swapper.join();
    watcher.join();
    EXPECT_GT(copies, 0);
    EXPECT_GT(refusals, 0);
    EXPECT_EQ(other_modes_seen, 0) << "times " << watched << " was seen with another mode";
}

// Another process swaps the destination's name, over and over, between a
// file of its own and a symbolic link to the source, as may happen in a
// shared folder. Whichever of the two each copy opens, the source keeps its
// bytes and its mode: the copy is made or refused as the same file.
TEST(FilecopySwappedDestination, SourceIsNeverChanged)
{
    temp_dir dir;
    const std::string bytes = random_bytes(5000, 15);
    write_file(dir / "a", bytes, 0640);
    write_file(dir / "other", "the other file");

    copy_while_swapped(dir, "b", "a", bytes, 0640, [&] { return copy_in(dir, {"a", "b"}); });
}

// The same race over a read-only destination of the user's own, which is
// lent the owner's write bit to be opened: whichever file the name leads to
// at each step, the source keeps its bytes and its mode.
TEST(FilecopySwappedDestination, ReadOnlyOwnDestinationLeavesTheSourceAlone)
{
    SKIP_WITHOUT_UNPRIVILEGED_USER();
    temp_dir dir;
    give_to_unprivileged(dir.path());
    const std::string bytes = random_bytes(5000, 18);
    write_owned_file(dir / "a", bytes, 0400);
    write_owned_file(dir / "other", "the other file", 0444);
    run_options options;
    options.args = {"a", "b"};
    options.argv0 = "./filecopy";
    options.cwd = dir.path();
    options.as_user = unprivileged_uid();
    std::string program_copy = reachable_copy(filecopy, dir);

    copy_while_swapped(dir, "b", "a", bytes, 0400, [&] { return run(program_copy, options); });
}

// The same race over the source's name, swapped between a file and a
// symbolic link to the destination, which holds what that file holds: the
// file opened as the source is the one compared, so that the destination is
// copied onto or refused, never emptied into itself.
TEST(FilecopySwappedSource, DestinationIsNeverEmptied)
{
    temp_dir dir;
    const std::string bytes = random_bytes(5000, 21);
    write_file(dir / "b", bytes, 0640);
    write_file(dir / "other", bytes, 0640);
    write_file(dir / "a", bytes, 0640);

    copy_while_swapped(dir, "a", "b", bytes, 0640, [&] { return copy_in(dir, {"a", "b"}); });
}

// The destination's name swapped, over and over, between an empty file and
// a longer one: whichever a copy finds when it looks and whichever it then
// opens, every copy made equals the source exactly, with nothing of the
// longer file's old bytes left past its end.
TEST(FilecopySwappedDestination, EveryCopyEqualsTheSourceWithNoLeftoverTail)
{
    temp_dir dir;
    const std::string bytes = random_bytes(5000, 23);
    const std::string longer = random_bytes(20000, 24);
    write_file(dir / "a", bytes, 0640);
    write_file(dir / "other", "");
    write_file(dir / "longer", longer);
    std::atomic<bool> stopping{false};
    std::thread swapper = swap_name(dir, "b", "longer", stopping);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
    int copies_onto_the_empty = 0, copies_onto_the_longer = 0;
    for (int run_number = 0; run_number < 1000 && std::chrono::steady_clock::now() < deadline; ++run_number) {
        auto result = copy_in(dir, {"a", "b"});

        EXPECT_EQ(result.status, 0) << "run " << run_number << ": " << result.out;
        std::string empty_now = read_file(dir / "other"), longer_now = read_file(dir / "longer");
        EXPECT_TRUE(empty_now.empty() || empty_now == bytes) << "run " << run_number << ": " << empty_now.size();
        EXPECT_TRUE(longer_now == longer || longer_now == bytes) << "run " << run_number << ": " << longer_now.size();
        copies_onto_the_empty += empty_now == bytes;
        copies_onto_the_longer += longer_now == bytes;
        write_file(dir / "other", "");
        write_file(dir / "longer", longer);
    }
    stopping = true;
    swapper.join();
    EXPECT_GT(copies_onto_the_empty, 0);
    EXPECT_GT(copies_onto_the_longer, 0);
}

TEST(FilecopyErrors, ReadErrorOnTheSourceIsReported)
{
    // /proc/self/mem is a regular file whose read at offset 0 fails.
    temp_dir dir;
    auto result = copy_in(dir, {"/proc/self/mem", "b"});

    EXPECT_PRED_FORMAT2(same_bytes, result.out,
                        error_line("./filecopy", "Can not read source file:", "/proc/self/mem"));
    EXPECT_EQ(result.status, 1);
}

TEST(FilecopyErrors, FailedWriteIsNeverASuccess)
{
    temp_dir dir;
    mode_t before = mode_of("/dev/full");
    for (std::size_t size : {std::size_t{10}, std::size_t{1000000}}) {
        write_file(dir / "a", random_bytes(size, 5), 0600);

        auto result = copy_in(dir, {"a", "/dev/full"});

        EXPECT_PRED_FORMAT2(same_bytes, result.out,
                            error_line("./filecopy", "Can not write destination file:", "/dev/full")) << size;
        EXPECT_EQ(result.status, 1);
    }
    EXPECT_EQ(mode_of("/dev/full"), before);
}

// A close that fails is reported with the file's name; the copy is whole
// either way, as the end of the process writes out and closes what is left.
// The copy failed, so an existing destination keeps its own mode and a new
// one the mode it was created with.
struct close_failure_case {
    const char* name;
    // The source's stream is closed first, then the destination's
    // descriptor; a read-only destination's lend closes one before.
    const char* failing_call;
    int nth;
    const char* message;
    const char* subject;
    std::optional<mode_t> old_destination_mode;
};

class FilecopyCloseFailures : public testing::TestWithParam<close_failure_case> {};

TEST_P(FilecopyCloseFailures, AreReportedAndLeaveTheWholeCopy)
{
    SKIP_WITHOUT_UNPRIVILEGED_USER();
    const auto& c = GetParam();
    temp_dir dir;
    give_to_unprivileged(dir.path());
    std::string bytes = random_bytes(5000, 6);
    write_owned_file(dir / "a", bytes, 0644);
    if (c.old_destination_mode)
        write_owned_file(dir / "b", "old content", *c.old_destination_mode);
    run_options options;
    options.env = fail_call(c.failing_call, c.nth);

    auto result = copy_unprivileged(dir, {"a", "b"}, 022, options);

    EXPECT_PRED_FORMAT2(same_bytes, result.out, error_line("./filecopy", c.message, c.subject));
    EXPECT_EQ(result.status, 1);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "b"), bytes);
    EXPECT_EQ(mode_of(dir / "b"), c.old_destination_mode.value_or(0644));
}

INSTANTIATE_TEST_SUITE_P(
    Closes, FilecopyCloseFailures,
    testing::Values(
        close_failure_case{"source", "fclose", 1, "Can not close source file:", "a", std::nullopt},
        close_failure_case{"destination", "close", 1, "Can not close destanation file:", "b", std::nullopt},
        close_failure_case{"source_over_an_own_file", "fclose", 1, "Can not close source file:", "a", 0600},
        close_failure_case{"destination_over_an_own_file", "close", 1, "Can not close destanation file:", "b",
                           0600},
        close_failure_case{"destination_over_an_own_read_only_file", "close", 2, "Can not close destanation file:",
                           "b", 0444}),
    by_name{});

// The last steps, after both closes: the mode given through the descriptor
// kept for it, then that descriptor's close. A mode that cannot be given
// fails the copy and leaves the destination the mode it had (set-ID bits
// too, which the system cleared at the writes); a last close that fails is
// reported after the mode was given.
struct last_step_case {
    const char* name;
    const char* failing_call;
    // The kernel is first asked whether the mode may be changed, by setting
    // the mode the file has (a destination lent the write bit has its mode
    // given back before that); the close of the descriptor the copy wrote
    // to comes before the kept descriptor's.
    int nth;
    std::optional<mode_t> old_destination_mode;
    const char* message;
    mode_t expected_mode;
};

class FilecopyLastSteps : public testing::TestWithParam<last_step_case> {};

TEST_P(FilecopyLastSteps, FailAndLeaveTheModeTheyTell)
{
    SKIP_WITHOUT_UNPRIVILEGED_USER();
    const auto& c = GetParam();
    temp_dir dir;
    give_to_unprivileged(dir.path());
    std::string bytes = random_bytes(5000, 17);
    write_owned_file(dir / "a", bytes, 0640);
    if (c.old_destination_mode)
        write_owned_file(dir / "b", "old content", *c.old_destination_mode);
    run_options options;
    options.env = fail_call(c.failing_call, c.nth);

    auto result = copy_unprivileged(dir, {"a", "b"}, 022, options);

    EXPECT_PRED_FORMAT2(same_bytes, result.out, error_line("./filecopy", c.message, "b"));
    EXPECT_EQ(result.status, 1);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "b"), bytes);
    EXPECT_EQ(mode_of(dir / "b"), c.expected_mode);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FilecopyLastSteps,
    testing::Values(
        last_step_case{"mode_over_an_own_file", "fchmod", 2, 0600, "Can not write destination file:", 0600},
        last_step_case{"mode_over_an_own_setuid_file", "fchmod", 2, 04755, "Can not write destination file:",
                       04755},
        last_step_case{"mode_over_an_own_read_only_file", "fchmod", 3, 0444, "Can not write destination file:",
                       0444},
        last_step_case{"mode_of_a_new_file", "fchmod", 2, std::nullopt, "Can not write destination file:", 0640},
        last_step_case{"kept_descriptor_over_an_own_file", "close", 2, 0600, "Can not close destanation file:",
                       0640},
        last_step_case{"kept_descriptor_of_a_new_file", "close", 2, std::nullopt,
                       "Can not close destanation file:", 0640}),
    by_name{});

// A read-only destination of the user's own is lent the write bit for its
// open, and its mode given back at once through the opened file: where that
// fails, the file goes back to its mode by name and is left as it was.
TEST(FilecopyLentWriteBit, ModeNotGivenBackAtTheOpenLeavesTheDestinationAsItWas)
{
    SKIP_WITHOUT_UNPRIVILEGED_USER();
    temp_dir dir;
    give_to_unprivileged(dir.path());
    write_owned_file(dir / "a", random_bytes(5000, 19), 0640);
    write_owned_file(dir / "b", "old content", 0444);
    run_options options;
    options.env = fail_call("fchmod", 1);

    auto result = copy_unprivileged(dir, {"a", "b"}, 022, options);

    EXPECT_PRED_FORMAT2(same_bytes, result.out,
                        error_line("./filecopy", "Can not open destanation file:", "b"));
    EXPECT_EQ(result.status, 1);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "b"), "old content");
    EXPECT_EQ(mode_of(dir / "b"), 0444u);
}

// A copy cut off inside the lend, just as the write bit is lent for the
// open, leaves the destination of the user's own with its old bytes and one
// of its two modes (its own, or the source's, which was lent), never a
// third; a signal that can be held back comes only once its own mode is
// back.
struct lend_cut_off_case {
    const char* name;
    int signal;
    std::vector<mode_t> modes_it_may_end_with;
};

class FilecopyCutOffInsideTheLend : public testing::TestWithParam<lend_cut_off_case> {};

TEST_P(FilecopyCutOffInsideTheLend, LeavesTheDestinationOneOfItsTwoModes)
{
    SKIP_WITHOUT_UNPRIVILEGED_USER();
    const auto& c = GetParam();
    temp_dir dir;
    give_to_unprivileged(dir.path());
    write_owned_file(dir / "a", random_bytes(5000, 22), 0640);
    write_owned_file(dir / "b", "old content", 0444);
    run_options options;
    options.env = {"LD_PRELOAD=" + fault_library(), "SIGNAL_AT_CHMOD=" + std::to_string(c.signal)};

    auto result = copy_unprivileged(dir, {"a", "b"}, 022, options);

    EXPECT_EQ(result.status, 128 + c.signal) << result.out;
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "b"), "old content");
    mode_t mode = mode_of(dir / "b");
    EXPECT_TRUE(std::ranges::find(c.modes_it_may_end_with, mode) != c.modes_it_may_end_with.end())
        << "mode " << std::oct << mode;
}

INSTANTIATE_TEST_SUITE_P(Signals, FilecopyCutOffInsideTheLend,
                         testing::Values(lend_cut_off_case{"killed", SIGKILL, {0444, 0640}},
                                         lend_cut_off_case{"terminated", SIGTERM, {0444}}),
                         by_name{});

// The write bit lent for the open is never lent with a set-user-ID or
// set-group-ID bit, which the old bytes must not run with for a moment:
// another process that watches the destination throughout the copy never
// sees such a bit on it while it holds its old bytes.
TEST(FilecopyLentWriteBit, NoSetIdBitIsLentToTheOldBytes)
{
    SKIP_WITHOUT_UNPRIVILEGED_USER();
    temp_dir dir;
    give_to_unprivileged(dir.path());
    const std::string program = "#!/bin/sh\necho copied\n";
    const std::string old_bytes = "#!/bin/sh\necho the old program\n";
    write_owned_file(dir / "a", program, 04755);
    std::string program_copy = reachable_copy(filecopy, dir);
    run_options options;
    options.args = {"a", "b"};
    options.argv0 = "./filecopy";
    options.cwd = dir.path();
    options.as_user = unprivileged_uid();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
    int seen = 0;
    for (int run_number = 0; run_number < 300 && std::chrono::steady_clock::now() < deadline; ++run_number) {
        unlink((dir / "b").c_str());
        write_owned_file(dir / "b", old_bytes, 0555);
        std::atomic<bool> stopping{false};
        std::thread watcher([&] {
            struct stat now {};
            while (!stopping)
                if (stat((dir / "b").c_str(), &now) == 0 && (now.st_mode & (S_ISUID | S_ISGID)) != 0 &&
                    now.st_size == static_cast<off_t>(old_bytes.size()))
                    ++seen;
        });

        auto result = run(program_copy, options);

        stopping = true;
        watcher.join();
        ASSERT_EQ(result.status, 0) << result.out;
        EXPECT_EQ(mode_of(dir / "b"), 04755u);
    }
    EXPECT_EQ(seen, 0) << "times a set-ID bit was seen on the old bytes";
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "b"), program);
}

// With standard output closed (">&-") the destination takes a descriptor
// number of its own, never 1: a message written after a failure must not
// end up in the copy.
TEST(FilecopyOutputClosed, ReadErrorMessageStaysOutOfTheDestination)
{
    temp_dir dir;
    run_options options;
    options.output_closed = true;

    auto result = copy_in(dir, {"/proc/self/mem", "out"}, options);

    EXPECT_EQ(result.status, 1);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "out"), "");
}

// A write that fails on a real file, past the file size limit, whichever
// way the bytes were on their way: copied in the kernel, a hole the copy
// gives its length, or read through the buffer from a pipe.
struct size_limit_case {
    const char* name;
    off_t source_size;
    // Where the source holds data, the rest being holes.
    std::vector<std::pair<off_t, std::size_t>> data;
    file_kind source_kind;
};

class FilecopyWriteFails : public testing::TestWithParam<size_limit_case> {};

TEST_P(FilecopyWriteFails, PastTheFileSizeLimitStopsWithTheWriteError)
{
    const off_t limit = 1 << 20;
    temp_dir dir;
    write_sparse(dir / "a", GetParam().source_size, seeded_pieces(GetParam().data));
    std::optional<fed_pipe> pipe;
    if (GetParam().source_kind == file_kind::pipe)
        pipe.emplace(read_file(dir / "a"));
    std::string source = pipe ? pipe->path() : "a";
    run_options options;
    options.file_size_limit = limit;

    auto result = copy_in(dir, {source, "b"}, options);

    EXPECT_PRED_FORMAT2(same_bytes, result.out,
                        error_line("./filecopy", "Can not write destination file:", "b"));
    EXPECT_EQ(result.status, 1);
    std::string copied = read_file(dir / "b");
    EXPECT_LE(copied.size(), static_cast<std::size_t>(limit));
    EXPECT_PRED_FORMAT2(same_bytes, copied, read_file(dir / "a").substr(0, copied.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Sources, FilecopyWriteFails,
    testing::Values(
        size_limit_case{"dense", 3 << 20, {{0, 3 << 20}}, file_kind::regular_file},
        size_limit_case{"data_past_the_limit", 4 << 20, {{0, 65536}, {2 << 20, 65536}}, file_kind::regular_file},
        size_limit_case{"hole_past_the_limit", 4 << 20, {{0, 65536}}, file_kind::regular_file},
        size_limit_case{"from_a_pipe", 3 << 20, {{0, 3 << 20}}, file_kind::pipe}),
    by_name{});

// ------------------------------------------- sizes that lie, reads that fail

// The end of a source is a read that finds nothing, whatever its size says
// and wherever the kernel's copy stopped: on the tests' own file system a
// size too small, reads of a few bytes and a read error part-way. Standard
// output closed or not, the destination holds exactly the bytes read.
struct faulty_source_case {
    const char* name;
    const char* file;
    std::size_t size;
    std::optional<std::size_t> fails_at;
};

class FilecopyFaultySource : public testing::TestWithParam<faulty_source_case> {};

TEST_P(FilecopyFaultySource, CopiesWhatTheReadsGive)
{
    SKIP_WITHOUT_FAULTY_FS();
    const auto& c = GetParam();
    faulty_mount mount;
    std::string bytes = random_bytes(c.size, 9);
    write_file(mount.backing(c.file), bytes);
    std::string source = mount.served(c.file);
    std::string expected = c.fails_at ? bytes.substr(0, *c.fails_at) : bytes;
    for (bool output_closed : {false, true}) {
        temp_dir dir;
        write_file(dir / "b", "old content");
        run_options options;
        options.output_closed = output_closed;

        auto result = copy_in(dir, {source, "b"}, options);

        std::string message = c.fails_at ? error_line("./filecopy", "Can not read source file:", source) : "";
        EXPECT_PRED_FORMAT2(same_bytes, result.out, output_closed ? "" : message);
        EXPECT_EQ(result.status, c.fails_at ? 1 : 0) << result.out;
        EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "b"), expected)
            << (output_closed ? "output closed" : "output open");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, FilecopyFaultySource,
    testing::Values(
        faulty_source_case{"size_0_data", "size-0.data", 300000, {}},
        faulty_source_case{"size_10_data", "size-10.data", 300000, {}},
        faulty_source_case{"size_300000_data", "size-300000.data", 100000, {}},
        faulty_source_case{"reads_of_7_data", "reads-of-7.data", 30000, {}},
        faulty_source_case{"size_0_reads_of_7_data", "size-0.reads-of-7.data", 30000, {}},
        faulty_source_case{"fails_at_70000_data", "fails-at-70000.data", 200000, 70000},
        faulty_source_case{"size_0_fails_at_70000_data", "size-0.fails-at-70000.data", 200000, 70000},
        faulty_source_case{"size_10_fails_at_70000_data", "size-10.fails-at-70000.data", 200000, 70000},
        faulty_source_case{"fails_at_0_data", "fails-at-0.data", 1000, 0}),
    by_name{});

// A /proc file says its size is 0, and its file system cannot tell holes
// from data: the copy reads it whole all the same.
TEST(FilecopyLyingSizes, ProcFileOfSizeZeroIsCopiedWhole)
{
    ASSERT_EQ(std::filesystem::file_size("/proc/version"), 0u);
    temp_dir dir;

    auto result = copy_in(dir, {"/proc/version", "b"});

    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "b"), read_file("/proc/version"));
    EXPECT_FALSE(read_file(dir / "b").empty());
}

// A regular file that cannot seek (as on some network file systems) is
// copied exactly, from it or onto it: the holes of a sparse source reach
// such a destination as written zeros.
struct nonseekable_case {
    const char* name;
    bool source_served;       // the source served nonseekable, else on the disk
    bool destination_served;  // the destination served nonseekable and writable
    bool destination_exists;
};

class FilecopyNonseekable : public testing::TestWithParam<nonseekable_case> {};

TEST_P(FilecopyNonseekable, CopyIsExact)
{
    SKIP_WITHOUT_FAULTY_FS();
    const auto& c = GetParam();
    faulty_mount mount;
    temp_dir dir;
    const std::string source_file = "nonseekable.data", destination_file = "nonseekable.writable.copy";
    std::string source = c.source_served ? mount.served(source_file) : dir / "a";
    std::string destination = c.destination_served ? mount.served(destination_file) : dir / "b";
    // Where the served files are written and read behind the file system.
    std::string source_written = c.source_served ? mount.backing(source_file) : source;
    std::string destination_read = c.destination_served ? mount.backing(destination_file) : destination;
    write_sparse(source_written, 3 << 20, seeded_pieces({{0, 65536}, {1 << 20, 65536}, {(3 << 20) - 4096, 4096}}));
    if (c.destination_exists)
        write_file(destination_read, random_bytes(4 << 20, 10));

    auto result = copy_in(dir, {source, destination});

    EXPECT_PRED_FORMAT2(same_bytes, result.out, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(destination_read), read_file(source_written));
}

INSTANTIATE_TEST_SUITE_P(Files, FilecopyNonseekable,
                         testing::Values(nonseekable_case{"from_such_a_file", true, false, false},
                                         nonseekable_case{"onto_such_a_file", false, true, true},
                                         nonseekable_case{"onto_a_new_such_file", false, true, false},
                                         nonseekable_case{"between_two", true, true, true}),
                         by_name{});

// Files of two file systems may have one inode number: they are two files
// all the same, and the one is copied onto the other.
TEST(FilecopyTwoFileSystems, FilesWithOneInodeNumberAreNotTheSameFile)
{
    SKIP_WITHOUT_FAULTY_FS();
    faulty_mount mount;
    temp_dir dir;
    write_file(dir / "b", "the destination's old content");
    std::string bytes = random_bytes(5000, 11);
    std::string name = mount.name_with_inode_of(dir / "b", "data", bytes);

    auto result = copy_in(dir, {mount.served(name), "b"});

    EXPECT_PRED_FORMAT2(same_bytes, result.out, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "b"), bytes);
}

// ------------------------------------------------------ a growing source

// Appends seeded bytes to a file, as a log or a download grows, a thousand
// at a time, until stop() or until it has added `most`.
class appender {
public:
    appender(const std::string& path, std::size_t most)
        : fd_(open(path.c_str(), O_WRONLY | O_APPEND)), bytes_(random_bytes(most, 12))
    {
        if (fd_ == -1)
            throw std::runtime_error("open " + path);
        thread_ = std::thread([this] {
            for (std::size_t at = 0; at < bytes_.size() && !stopping_; at += 1000)
                if (write(fd_, bytes_.data() + at, std::min<std::size_t>(1000, bytes_.size() - at)) <= 0)
                    return;
        });
    }
    ~appender() { stop(); }
    appender(const appender&) = delete;
    appender& operator=(const appender&) = delete;

    void stop()
    {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ != -1)
            close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    std::string bytes_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// While the test appends to the source, the copy is the source as
// it was up to some point no earlier than the size it had at the start:
// nothing of it is left out or made up, not even zeros past a hole.
struct growing_case {
    const char* name;
    off_t size;
    std::vector<std::pair<off_t, std::size_t>> data;
};

class FilecopyGrowingSource : public testing::TestWithParam<row_pair<growing_case, file_system>> {};

TEST_P(FilecopyGrowingSource, CopyIsAPrefixOfTheSource)
{
    const auto& [name, c, file_system] = GetParam();
    temp_dir dir(file_system.path);
    run_options options;
    options.args = {dir / "a", dir / "b"};
    for (int run_number = 0; run_number < 40; ++run_number) {
        write_sparse(dir / "a", c.size, seeded_pieces(c.data));
        appender growth(dir / "a", 4 << 20);

        auto result = run(filecopy, options);

        growth.stop();
        ASSERT_EQ(result.status, 0) << result.out;
        std::string copy = read_file(dir / "b");
        ASSERT_GE(copy.size(), static_cast<std::size_t>(c.size)) << "run " << run_number;
        ASSERT_PRED_FORMAT2(same_bytes, copy, read_file(dir / "a").substr(0, copy.size()))
            << "run " << run_number;
    }
}

const std::vector<growing_case> growing_files = {
    {"dense", 1 << 20, {{0, 1 << 20}}},
    {"ending_in_a_hole", 2 << 20, {{0, 65536}, {1 << 20, 65536}}},
};

INSTANTIATE_TEST_SUITE_P(Files, FilecopyGrowingSource,
                         testing::ValuesIn(every_pair(growing_files, both_file_systems)), by_name{});

// The source grows just as the walk over its holes finds no data left
// before its end: what was appended then is read on, all of it, and no
// zeros stand in for any of it.
class FilecopyGrowingAtTheLastHole : public testing::TestWithParam<file_system> {};

TEST_P(FilecopyGrowingAtTheLastHole, CopyIsTheWholeGrownSource)
{
    const off_t size = 2 << 20;
    const std::size_t appended = 100000;
    temp_dir dir(GetParam().path);
    write_sparse(dir / "a", size, seeded_pieces({{0, 65536}, {1 << 20, 65536}}));
    run_options options;
    options.args = {dir / "a", dir / "b"};
    options.env = {"LD_PRELOAD=" + fault_library(), "GROWS_AT_LAST_HOLE=" + std::to_string(appended)};

    auto result = run(filecopy, options);

    EXPECT_EQ(result.status, 0) << result.out;
    std::string source = read_file(dir / "a");
    ASSERT_EQ(source.size(), size + appended) << "the walk never found the data at an end";
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "b"), source);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, FilecopyGrowingAtTheLastHole, testing::ValuesIn(both_file_systems),
                         by_name{});

// ------------------------------------------------------------ sparse files

// A source's holes stay holes in the copy, on tmpfs and on the disk's file
// system: the copy holds data exactly where the source does and takes no
// more blocks; zeros that were written stay written.
struct sparse_case {
    const char* name;
    off_t size;
    std::vector<std::pair<off_t, std::size_t>> data;
    bool zeros = false;
    off_t kept_past_the_end = 0;  // blocks given to the file beyond its size
};

// The copy on one file system, and from one to another, where the kernel
// copies by another call.
struct copy_direction {
    const char* name;
    const char* from;
    const char* to;
};

const std::vector<copy_direction> copy_directions = {{"on_disk", "/tmp", "/tmp"},
                                                     {"on_tmpfs", "/dev/shm", "/dev/shm"},
                                                     {"disk_to_tmpfs", "/tmp", "/dev/shm"},
                                                     {"tmpfs_to_disk", "/dev/shm", "/tmp"}};

class FilecopySparse : public testing::TestWithParam<row_pair<sparse_case, copy_direction>> {};

TEST_P(FilecopySparse, HolesStayHolesAndTheBytesAreTheSame)
{
    const auto& [name, c, direction] = GetParam();
    temp_dir from(direction.from), to(direction.to);
    write_sparse(from / "a", c.size, seeded_pieces(c.data, c.zeros));
    if (c.kept_past_the_end > 0) {
        int fd = open((from / "a").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fallocate(fd, FALLOC_FL_KEEP_SIZE, c.size, c.kept_past_the_end), 0);
        close(fd);
    }
    run_options options;
    options.args = {from / "a", to / "b"};

    auto result = run(filecopy, options);

    ASSERT_EQ(result.status, 0) << result.out;
    EXPECT_PRED_FORMAT2(same_bytes, result.out, "");
    EXPECT_EQ(std::filesystem::file_size(to / "b"), static_cast<std::uintmax_t>(c.size));
    auto ranges = data_ranges(from / "a");
    EXPECT_EQ(data_ranges(to / "b"), ranges);
    EXPECT_PRED_FORMAT2(same_bytes, bytes_in(to / "b", ranges), bytes_in(from / "a", ranges));
    EXPECT_LE(blocks_of(to / "b"), blocks_of(from / "a"));
    if (c.size > (16 << 20))
        return;
    std::string bytes = read_file(from / "a");
    EXPECT_PRED_FORMAT2(same_bytes, read_file(to / "b"), bytes);

    // From a pipe the holes cannot be seen, but the bytes are the same.
    fed_pipe pipe(bytes);
    options.args = {pipe.path(), to / "c"};
    auto from_pipe = run(filecopy, options);
    EXPECT_EQ(from_pipe.status, 0) << from_pipe.out;
    EXPECT_PRED_FORMAT2(same_bytes, read_file(to / "c"), bytes);
}

const off_t mib = off_t{1} << 20;

const std::vector<sparse_case> sparse_files = {
    sparse_case{"holes_between_data", 4 * mib, {{0, 65536}, {mib, 131072}, {3 * mib, 65536}}},
    sparse_case{"starts_with_a_hole", 2 * mib, {{mib, 65536}}},
    sparse_case{"hole_at_the_very_end", 2 * mib, {{0, 65536}}},
    sparse_case{"data_at_the_very_end", 3 * mib + 1000, {{4096, 4096}, {3 * mib - 4096, 5096}}},
    sparse_case{"only_a_hole", 3 * mib, {}},
    sparse_case{"dense_zeros", 2 * mib, {{0, 2 * mib}}, true},
    // More blocks than its size needs, most of them past its end.
    sparse_case{"blocks_kept_past_the_end", 8 * mib, {{0, 65536}}, false, 16 * mib},
    // A hole of one block, and two blocks past the end: one block more in
    // all than the size needs, the smallest surplus by which the copy can
    // tell that the source has a hole and must look for it.
    sparse_case{"one_block_more_than_its_size", 2 * mib, {{0, mib}, {mib + 4096, mib - 4096}}, false, 8192},
    sparse_case{"four_gib_of_little_data", 4096 * mib,
                {{0, 65536}, {2048 * mib, 65536}, {4096 * mib - 4096, 4096}}},
};

INSTANTIATE_TEST_SUITE_P(Files, FilecopySparse, testing::ValuesIn(every_pair(sparse_files, copy_directions)),
                         by_name{});

// A source whose blocks hold exactly its size has no room for a hole, and
// is copied whole without a single seek for data, which would make the file
// system look at every page of it; a sparse source is walked.
struct hole_walk_case {
    const char* name;
    off_t size;
    std::vector<std::pair<off_t, std::size_t>> data;
    bool walked;
};

class FilecopyHoleWalk : public testing::TestWithParam<row_pair<hole_walk_case, file_system>> {};

TEST_P(FilecopyHoleWalk, IsTakenOnlyWhereTheBlocksLeaveRoomForHoles)
{
    const auto& [name, c, file_system] = GetParam();
    temp_dir dir(file_system.path);
    write_sparse(dir / "a", c.size, seeded_pieces(c.data));
    run_options options;
    options.args = {dir / "a", dir / "b"};
    options.env = {"LD_PRELOAD=" + fault_library(), "LOG_SEEKS_FOR_DATA=" + dir / "seeks"};

    auto result = run(filecopy, options);

    ASSERT_EQ(result.status, 0) << result.out;
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "b"), read_file(dir / "a"));
    std::string seeks = exists(dir / "seeks") ? read_file(dir / "seeks") : "";
    auto count = std::count(seeks.begin(), seeks.end(), '\n');
    if (c.walked) {
        EXPECT_GT(count, 0);
    } else {
        EXPECT_EQ(count, 0);
    }
}

const std::vector<hole_walk_case> hole_walk_files = {
    {"dense_in_whole_blocks", 2 * mib, {{0, 2 * mib}}, false},
    {"dense_ending_in_part_of_a_block", mib + 1000, {{0, mib + 1000}}, false},
    {"holes_between_data", 4 * mib, {{0, 65536}, {mib, 131072}, {3 * mib, 65536}}, true},
};

INSTANTIATE_TEST_SUITE_P(Files, FilecopyHoleWalk, testing::ValuesIn(every_pair(hole_walk_files, both_file_systems)),
                         by_name{});

// Where the kernel moves a few bytes a call, as on some file systems, a
// range of data is still copied whole in the kernel: the copy is exact and
// its holes stay holes.
class FilecopyShortKernelMoves : public testing::TestWithParam<row_pair<sparse_case, file_system>> {};

TEST_P(FilecopyShortKernelMoves, CopyIsExactAndKeepsItsHoles)
{
    const auto& [name, c, file_system] = GetParam();
    temp_dir dir(file_system.path);
    write_sparse(dir / "a", c.size, seeded_pieces(c.data));
    run_options options;
    options.args = {dir / "a", dir / "b"};
    options.env = kernel_moves_of(1000);

    auto result = run(filecopy, options);

    ASSERT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(data_ranges(dir / "b"), data_ranges(dir / "a"));
    EXPECT_LE(blocks_of(dir / "b"), blocks_of(dir / "a"));
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "b"), read_file(dir / "a"));
}

const std::vector<sparse_case> files_for_short_moves = {
    {"dense", 300000, {{0, 300000}}},
    {"holes_between_data", 4 * mib, {{0, 65536}, {mib, 131072}, {3 * mib, 65536}}},
};

INSTANTIATE_TEST_SUITE_P(Files, FilecopyShortKernelMoves,
                         testing::ValuesIn(every_pair(files_for_short_moves, both_file_systems)), by_name{});

// A copy in the kernel asks each call for no more than its request size
// holds, a 32-bit size_t on a 32-bit build: a mebibyte is copied there as
// here without a single read() that gives its data, on one file system
// (copy_file_range) and from one to another (sendfile, where the kernel
// refuses the first).
class FilecopyInTheKernel : public testing::TestWithParam<copy_direction> {};

TEST_P(FilecopyInTheKernel, OneMebibyteIsCopiedWithoutAReadOfItsData)
{
    temp_dir from(GetParam().from), to(GetParam().to), logs;
    const std::string bytes = random_bytes(1 << 20, 26);
    write_file(from / "a", bytes);
    run_options options;
    options.args = {from / "a", to / "b"};
    options.env = {"LD_PRELOAD=" + fault_library(), "LOG_READS=" + logs / "reads"};

    auto result = run(filecopy, options);

    ASSERT_EQ(result.status, 0) << result.out;
    EXPECT_PRED_FORMAT2(same_bytes, read_file(to / "b"), bytes);
    std::string reads = exists(logs / "reads") ? read_file(logs / "reads") : "";
    EXPECT_EQ(std::count(reads.begin(), reads.end(), '\n'), 0) << "reads that gave bytes";
}

INSTANTIATE_TEST_SUITE_P(Directions, FilecopyInTheKernel, testing::ValuesIn(copy_directions), by_name{});

// filepager shows a whole file through the same copy inside the kernel.
TEST(KernelCopyShortMoves, FilepagerShowsTheWholeFile)
{
    temp_dir dir;
    std::string bytes = random_bytes(300000, 13);
    write_file(dir / "a", bytes);
    run_options options;
    options.args = {dir / "a", "0"};
    options.env = kernel_moves_of(1000);
    options.output_path = dir / "shown";

    auto result = run(program("filepager"), options);

    EXPECT_EQ(result.status, 0);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "shown"), bytes + "\n");
}

// -------------------------------------------------- modes, as a plain user

// A source that cannot be opened is found before the destination is
// touched: whatever was there stays exactly as it was, and nothing is
// created. With standard output closed the message must not land in the
// destination either.
struct unopenable_source_case {
    const char* name;
    bool source_is_directory;
    // The destination before the run: none, the user's own, or another
    // user's that the user may write.
    enum { none, own, another_users } destination;
};

struct standard_output {
    const char* name;
    bool closed;
};

class FilecopyUnopenableSource
    : public testing::TestWithParam<row_pair<unopenable_source_case, standard_output>> {};

TEST_P(FilecopyUnopenableSource, LeavesTheDestinationAsItWas)
{
    SKIP_WITHOUT_UNPRIVILEGED_USER();
    const auto& [name, c, output] = GetParam();
    bool output_closed = output.closed;
    if (c.destination == unopenable_source_case::another_users) {
        SKIP_WITHOUT_OTHER_USER();
    }
    temp_dir dir;
    give_to_unprivileged(dir.path());
    if (c.source_is_directory) {
        ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
        give_to_unprivileged(dir / "a");
    } else {
        write_owned_file(dir / "a", "secret", 0200);
    }
    const mode_t old_mode = c.destination == unopenable_source_case::own ? 0640 : 0666;
    if (c.destination != unopenable_source_case::none)
        write_owned_file(dir / "b", "old content", old_mode);
    if (c.destination == unopenable_source_case::another_users) {
        ASSERT_EQ(chown((dir / "b").c_str(), other_uid(), other_uid()), 0);
    }
    run_options options;
    options.output_closed = output_closed;

    auto result = copy_unprivileged(dir, {"a", "b"}, 022, options);

    EXPECT_PRED_FORMAT2(same_bytes, result.out,
                        output_closed ? "" : error_line("./filecopy", "Can not open source file:", "a"));
    EXPECT_EQ(result.status, 1);
    if (c.destination == unopenable_source_case::none) {
        EXPECT_FALSE(exists(dir / "b"));
    } else {
        EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "b"), "old content");
        EXPECT_EQ(mode_of(dir / "b"), old_mode);
    }
}

const std::vector<unopenable_source_case> unopenable_sources = {
    {"unreadable_no_destination", false, unopenable_source_case::none},
    {"unreadable_own_destination", false, unopenable_source_case::own},
    {"unreadable_another_users_destination", false, unopenable_source_case::another_users},
    {"directory_no_destination", true, unopenable_source_case::none},
    {"directory_own_destination", true, unopenable_source_case::own},
};

const std::vector<standard_output> output_open_or_closed = {{"output_open", false}, {"output_closed", true}};

INSTANTIATE_TEST_SUITE_P(Sources, FilecopyUnopenableSource,
                         testing::ValuesIn(every_pair(unopenable_sources, output_open_or_closed)), by_name{});

// Who runs the copy: a user without privileges; root; root inside a user
// namespace that maps only that user's own id (a rootless container), which
// may change no mode of a file whose owner is not mapped; root without
// CAP_FOWNER, which may write any file but change the mode of its own alone.
enum class copy_runner { plain_user, root, root_in_a_user_namespace, root_without_cap_fowner };

// The destination before the copy: none, or a file (or a FIFO) of the one
// who runs the copy, of another user, or of root.
enum class destination_owner { none, runner, another_user, root };

struct mode_case {
    const char* name;
    copy_runner runner;
    mode_t source_mode;
    destination_owner owner;
    mode_t destination_mode;
    mode_t umask;
    // The message of a copy that fails, or none where it succeeds.
    const char* message;
    mode_t expected_mode;
    bool destination_is_fifo = false;
};

// Why a user namespace cannot be made here by the unprivileged user, or ""
// when it can.
std::string user_namespace_unavailable()
{
    run_options options;
    options.args = {"-r", "-U", "/bin/true"};
    options.as_user = unprivileged_uid();
    auto result = run("/usr/bin/unshare", options);
    return result.status == 0 ? "" : "unshare -r -U fails for the unprivileged user here: " + result.err;
}

// Why this case cannot run here, or "" when it can.
std::string mode_case_unavailable(const mode_case& c)
{
    // Every case gives its folder to the unprivileged user.
    if (std::string unavailable = unprivileged_user_unavailable(); !unavailable.empty())
        return unavailable;
    bool needs_root = c.runner == copy_runner::root || c.runner == copy_runner::root_without_cap_fowner ||
                      c.owner == destination_owner::root;
    if (needs_root && !running_as_root())
        return "needs root, for a file of root's or for root's own runs";
    if (c.owner == destination_owner::another_user) {
        if (std::string unavailable = other_user_unavailable(); !unavailable.empty())
            return unavailable;
    }
    if (c.runner == copy_runner::root_in_a_user_namespace)
        return user_namespace_unavailable();
    return "";
}

uid_t uid_of(const mode_case& c)
{
    bool runner_is_root = c.runner == copy_runner::root || c.runner == copy_runner::root_without_cap_fowner;
    switch (c.owner) {
    case destination_owner::runner:
        return runner_is_root ? 0 : unprivileged_uid();
    case destination_owner::another_user:
        return other_uid();
    default:
        return 0;
    }
}

// "./filecopy a b" in the directory, run as the case's runner says.
run_result copy_as(copy_runner runner, const temp_dir& dir, mode_t umask)
{
    run_options options;
    options.cwd = dir.path();
    options.umask = umask;
    std::vector<std::string> copy{"./filecopy", "a", "b"};
    std::string program_copy = reachable_copy(filecopy, dir);
    std::string wrapper;
    if (runner == copy_runner::plain_user || runner == copy_runner::root_in_a_user_namespace)
        options.as_user = unprivileged_uid();
    if (runner == copy_runner::root_in_a_user_namespace) {
        wrapper = "/usr/bin/unshare";
        options.args = {"-r", "-U"};
    }
    if (runner == copy_runner::root_without_cap_fowner) {
        wrapper = "/usr/bin/setpriv";
        options.args = {"--bounding-set=-fowner", "--inh-caps=-fowner"};
    }
    if (wrapper.empty()) {
        options.argv0 = copy[0];
        options.args = {copy.begin() + 1, copy.end()};
        return run(program_copy, options);
    }
    options.args.insert(options.args.end(), copy.begin(), copy.end());
    return run(wrapper, options);
}

class FilecopyModes : public testing::TestWithParam<mode_case> {};

TEST_P(FilecopyModes, DestinationEndsWithTheModeTheKernelAllows)
{
    const auto& c = GetParam();
    if (std::string unavailable = mode_case_unavailable(c); !unavailable.empty())
        GTEST_SKIP() << unavailable;
    temp_dir dir;
    give_to_unprivileged(dir.path());
    const std::string bytes = random_bytes(70000, 8);
    const std::string old_bytes = "the destination's longer old content";
    if (c.runner == copy_runner::plain_user || c.runner == copy_runner::root_in_a_user_namespace)
        write_owned_file(dir / "a", bytes, c.source_mode);
    else
        write_file(dir / "a", bytes, c.source_mode);
    if (c.owner != destination_owner::none) {
        if (c.destination_is_fifo)
            ASSERT_EQ(mkfifo((dir / "b").c_str(), 0600), 0);
        else
            write_file(dir / "b", old_bytes);
        ASSERT_EQ(lchown((dir / "b").c_str(), uid_of(c), uid_of(c)), 0);
        ASSERT_EQ(chmod((dir / "b").c_str(), c.destination_mode), 0);
    }

    auto result = copy_as(c.runner, dir, c.umask);

    EXPECT_PRED_FORMAT2(same_bytes, result.out, c.message ? error_line("./filecopy", c.message, "b") : "");
    EXPECT_EQ(result.status, c.message ? 1 : 0) << result.err;
    EXPECT_EQ(mode_of(dir / "b"), c.expected_mode);
    if (!c.destination_is_fifo) {
        EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "b"), c.message ? old_bytes : bytes);
    }
}

using runner = copy_runner;
using owner = destination_owner;
const char* const neither_changed_nor_written = "An error during calling create().File:";

INSTANTIATE_TEST_SUITE_P(
    Destinations, FilecopyModes,
    testing::Values(
        mode_case{"own_file_umask_022", runner::plain_user, 0640, owner::runner, 0606, 022, nullptr, 0640},
        mode_case{"own_file_umask_077", runner::plain_user, 0640, owner::runner, 0606, 077, nullptr, 0640},
        mode_case{"new_file_umask_022", runner::plain_user, 0755, owner::none, 0, 022, nullptr, 0755},
        mode_case{"new_file_umask_077", runner::plain_user, 0755, owner::none, 0, 077, nullptr, 0700},
        mode_case{"read_only_source_to_a_new_file", runner::plain_user, 0444, owner::none, 0, 022, nullptr, 0444},
        mode_case{"read_only_source_over_an_own_file", runner::plain_user, 0444, owner::runner, 0644, 022, nullptr,
                  0444},
        mode_case{"read_only_source_over_an_own_read_only_file", runner::plain_user, 0444, owner::runner, 0444, 022,
                  nullptr, 0444},
        mode_case{"another_users_writable_file", runner::plain_user, 0600, owner::another_user, 0666, 022, nullptr,
                  0666},
        mode_case{"another_users_unwritable_file", runner::plain_user, 0600, owner::another_user, 0644, 022,
                  neither_changed_nor_written, 0644},
        // The way round a read-only mode is for a regular file; a FIFO its
        // owner may not write stays so.
        mode_case{"own_unwritable_fifo", runner::plain_user, 0444, owner::runner, 0400, 022,
                  "Can not open destanation file:", 0400, true},
        mode_case{"another_users_file_from_root", runner::root, 04750, owner::another_user, 0600, 022, nullptr,
                  04750},
        mode_case{"own_file_in_a_user_namespace", runner::root_in_a_user_namespace, 0640, owner::runner, 0606, 022,
                  nullptr, 0640},
        mode_case{"own_read_only_file_in_a_user_namespace", runner::root_in_a_user_namespace, 0640, owner::runner,
                  0444, 022, nullptr, 0640},
        mode_case{"new_file_in_a_user_namespace", runner::root_in_a_user_namespace, 0755, owner::none, 0, 077,
                  nullptr, 0700},
        mode_case{"roots_writable_file_in_a_user_namespace", runner::root_in_a_user_namespace, 0640, owner::root,
                  0666, 022, nullptr, 0666},
        mode_case{"unmapped_users_read_only_file_in_a_user_namespace", runner::root_in_a_user_namespace, 0640,
                  owner::another_user, 0644, 022, neither_changed_nor_written, 0644},
        mode_case{"own_file_without_cap_fowner", runner::root_without_cap_fowner, 0640, owner::runner, 0600, 022,
                  nullptr, 0640},
        mode_case{"another_users_writable_file_without_cap_fowner", runner::root_without_cap_fowner, 0640,
                  owner::another_user, 0666, 022, nullptr, 0666},
        // Root still writes any file: only the mode stays the file's own.
        mode_case{"another_users_read_only_file_without_cap_fowner", runner::root_without_cap_fowner, 0640,
                  owner::another_user, 0444, 022, nullptr, 0444}),
    by_name{});

// A file system may refuse a change of mode in its own words, as sftp
// mounts answer EACCES and others EOPNOTSUPP or ENOSYS where the kernel
// answers EPERM: each is a refusal, and the copy goes on as for EPERM. A
// destination that opens is written and keeps its own mode; one that does
// not is asked only about its mode, for the message. A failure that is no
// refusal (EIO) fails the run before anything is emptied. The answer comes
// from the test library, in place of the kernel's, or from the tests' own
// file system, whose chmod fails so.
struct mode_change_answer {
    const char* name;
    int error;
    bool refusal;
};

const std::vector<mode_change_answer> mode_change_answers = {{"eperm", EPERM, true},
                                                             {"eacces", EACCES, true},
                                                             {"eopnotsupp", EOPNOTSUPP, true},
                                                             {"enosys", ENOSYS, true},
                                                             {"eio", EIO, false}};

enum class old_destination { none, file, read_only_file, directory };

struct answered_destination {
    const char* name;
    // The call the test library fails with the answer, for the unprivileged
    // user; none where the destination is served by the tests' own file
    // system, for the suite's user.
    const char* failing_call;
    old_destination before;
    bool served_writable;  // a served destination that opens for writing
    // The message where the change is refused, none where the copy is made;
    // a failure that is no refusal always gives "Can not open destanation
    // file:".
    const char* refused_message;
    mode_t mode_afterwards;
};

const std::vector<answered_destination> answered_destinations = {
    {"own_file", "fchmod", old_destination::file, false, nullptr, 0600},
    {"own_read_only_file", "chmod", old_destination::read_only_file, false, neither_changed_nor_written, 0444},
    {"own_directory", "chmod", old_destination::directory, false, neither_changed_nor_written, 0755},
    {"served_file", nullptr, old_destination::file, true, nullptr, 0600},
    {"served_new_file", nullptr, old_destination::none, true, nullptr, 0640},
    {"served_file_that_does_not_open", nullptr, old_destination::file, false, neither_changed_nor_written, 0600},
};

class FilecopyModeChangeAnswers
    : public testing::TestWithParam<row_pair<answered_destination, mode_change_answer>> {};

TEST_P(FilecopyModeChangeAnswers, RefusalIsTakenAsForEpermAnyOtherFailureEmptiesNothing)
{
    const auto& [name, d, answer] = GetParam();
    std::optional<faulty_mount> mount;
    if (d.failing_call != nullptr) {
        SKIP_WITHOUT_UNPRIVILEGED_USER();
    } else {
        SKIP_WITHOUT_FAULTY_FS();
        mount.emplace();
    }
    temp_dir dir;
    const std::string bytes = random_bytes(70000, 25);
    const std::string old_bytes = "the destination's longer old content";
    const std::string served_name = std::string(d.served_writable ? "writable." : "") + "chmod-fails-" +
                                    std::to_string(answer.error) + ".copy";
    // As typed, and where its bytes and mode are looked at (behind the file
    // system, for a served one).
    const std::string destination = mount ? mount->served(served_name) : "b";
    const std::string seen = mount ? mount->backing(served_name) : dir / "b";
    auto make = [&](const std::string& path, std::string_view content, mode_t mode) {
        if (mount)
            write_file(path, content, mode);
        else
            write_owned_file(path, content, mode);
    };
    if (!mount)
        give_to_unprivileged(dir.path());
    make(dir / "a", bytes, 0640);
    if (d.before == old_destination::file)
        make(seen, old_bytes, 0600);
    if (d.before == old_destination::read_only_file)
        make(seen, old_bytes, 0444);
    if (d.before == old_destination::directory) {
        ASSERT_EQ(mkdir(seen.c_str(), 0755), 0);
        give_to_unprivileged(seen);
    }
    run_options options;
    if (d.failing_call != nullptr) {
        options.env = fail_call(d.failing_call);
        options.env.push_back("FAULT_ERRNO=" + std::to_string(answer.error));
    }

    auto result = mount ? copy_in(dir, {"a", destination}, options)
                        : copy_unprivileged(dir, {"a", destination}, 022, options);

    const char* message = answer.refusal ? d.refused_message : "Can not open destanation file:";
    EXPECT_PRED_FORMAT2(same_bytes, result.out, message ? error_line("./filecopy", message, destination) : "");
    EXPECT_EQ(result.status, message ? 1 : 0);
    EXPECT_EQ(mode_of(seen), d.mode_afterwards);
    if (d.before != old_destination::directory) {
        std::string expected = message == nullptr ? bytes : d.before == old_destination::none ? "" : old_bytes;
        EXPECT_PRED_FORMAT2(same_bytes, read_file(seen), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, FilecopyModeChangeAnswers,
                         testing::ValuesIn(every_pair(answered_destinations, mode_change_answers)), by_name{});

// The set-user-ID and set-group-ID bits, which the system clears at a write
// by a user without privileges, are the copy's all the same.
struct special_bits_case {
    const char* name;
    mode_t source_mode;
    bool destination_exists;
    mode_t umask;
    mode_t expected;
};

class FilecopySpecialBits : public testing::TestWithParam<special_bits_case> {};

TEST_P(FilecopySpecialBits, ReachTheCopy)
{
    SKIP_WITHOUT_UNPRIVILEGED_USER();
    const auto& c = GetParam();
    temp_dir dir;
    give_to_unprivileged(dir.path());
    write_owned_file(dir / "a", "#!/bin/sh\necho copied\n", c.source_mode);
    if (c.destination_exists)
        write_owned_file(dir / "b", "the destination's longer old content", 0644);

    auto result = copy_unprivileged(dir, {"a", "b"}, c.umask);

    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "b"), "#!/bin/sh\necho copied\n");
    EXPECT_EQ(mode_of(dir / "b"), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Modes, FilecopySpecialBits,
                         testing::Values(special_bits_case{"setuid_over_own_file", 04755, true, 022, 04755},
                                         special_bits_case{"setgid_over_own_file", 02755, true, 077, 02755},
                                         special_bits_case{"setuid_to_new_file", 04755, false, 077, 04700},
                                         special_bits_case{"setgid_to_new_file", 02750, false, 022, 02750}),
                         by_name{});

// A copy that fails gives the destination back the mode it had: an open
// that fails leaves it exactly as it was, a write that fails leaves it the
// bytes written before. A program without owner write is refused twice: for
// its mode, then, with the write bit lent, because it runs.
struct running_program_case {
    const char* name;
    mode_t mode;
};

class FilecopyFailedCopies : public testing::TestWithParam<running_program_case> {};

TEST_P(FilecopyFailedCopies, DestinationThatIsARunningProgramIsLeftAsItWas)
{
    SKIP_WITHOUT_UNPRIVILEGED_USER();
    temp_dir dir;
    give_to_unprivileged(dir.path());
    write_owned_file(dir / "a", "not a program", 0666);
    std::string program_bytes = read_file("/bin/sleep");
    write_owned_file(dir / "program", program_bytes, GetParam().mode);
    running_program running(dir / "program");

    auto result = copy_unprivileged(dir, {"a", "program"});

    EXPECT_PRED_FORMAT2(same_bytes, result.out,
                        error_line("./filecopy", "Can not open destanation file:", "program"));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(mode_of(dir / "program"), GetParam().mode);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "program"), program_bytes);
}

INSTANTIATE_TEST_SUITE_P(Programs, FilecopyFailedCopies,
                         testing::Values(running_program_case{"writable", 0755},
                                         running_program_case{"without_owner_write", 0555}),
                         by_name{});

// The descriptor a program started now gets at its first open: this test
// process may hold some of its own (from ctest, say) that pass on to it.
int first_free_descriptor_of_a_child()
{
    int fd = STDERR_FILENO + 1;
    for (int flags = fcntl(fd, F_GETFD); flags != -1 && (flags & FD_CLOEXEC) == 0; flags = fcntl(fd, F_GETFD))
        ++fd;
    return fd;
}

// With no descriptor left for the destination: prlimit --nofile leaves
// room for the source alone.
struct no_descriptor_case {
    const char* name;
    bool destination_exists;
    const char* message;
};

class FilecopyNoDescriptorLeft : public testing::TestWithParam<no_descriptor_case> {};

TEST_P(FilecopyNoDescriptorLeft, DestinationIsLeftAsItWas)
{
    SKIP_WITHOUT_UNPRIVILEGED_USER();
    const auto& c = GetParam();
    temp_dir dir;
    give_to_unprivileged(dir.path());
    write_owned_file(dir / "a", "new content", 0644);
    if (c.destination_exists)
        write_owned_file(dir / "b", "old content", 0600);
    std::string program_copy = reachable_copy(filecopy, dir);
    run_options options;
    options.args = {"--nofile=" + std::to_string(first_free_descriptor_of_a_child() + 1), program_copy, "a", "b"};
    options.cwd = dir.path();
    options.as_user = unprivileged_uid();

    auto result = run("/usr/bin/prlimit", options);

    EXPECT_PRED_FORMAT2(same_bytes, result.out, error_line(program_copy, c.message, "b"));
    EXPECT_EQ(result.status, 1);
    if (c.destination_exists) {
        EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "b"), "old content");
        EXPECT_EQ(mode_of(dir / "b"), 0600u);
    } else {
        EXPECT_FALSE(exists(dir / "b"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, FilecopyNoDescriptorLeft,
    testing::Values(no_descriptor_case{"own_file", true, "Can not open destanation file:"},
                    no_descriptor_case{"new_file", false, "An error during calling create().File:"}),
    by_name{});

// Lowers the program's descriptor limit to `limit` once the destination
// holds `bytes`; the FIFO's end comes only after that, as `end` closes its
// one writer.
void lower_descriptor_limit_once_copied(const temp_dir& dir, const std::string& destination, std::string_view bytes,
                                        rlim_t limit, int end)
{
    if (auto pid = pid_once_holding(dir, destination, bytes)) {
        rlimit lowered{limit, limit};
        if (prlimit(*pid, RLIMIT_NOFILE, &lowered, nullptr) != 0)
            ADD_FAILURE() << "prlimit";
    }
    close(end);
}

// The descriptor the mode is given through is taken with the destination's
// own, before any byte is written: a limit that comes down below both
// meanwhile takes nothing the copy still needs, and the copy ends with the
// source's mode.
TEST(FilecopyLoweredDescriptorLimit, TakesNothingTheCopyStillNeeds)
{
    temp_dir dir;
    write_file(dir / "b", "old content", 0600);
    ASSERT_EQ(mkfifo((dir / "a").c_str(), 0640), 0);
    ASSERT_EQ(chmod((dir / "a").c_str(), 0640), 0);
    int held = open((dir / "a").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_NE(held, -1);
    const std::size_t given = 256 << 10;
    ASSERT_GE(fcntl(held, F_SETPIPE_SZ, static_cast<int>(given)), static_cast<int>(given));
    std::string bytes = random_bytes(given, 20);
    ASSERT_EQ(write(held, bytes.data(), given), static_cast<ssize_t>(given));
    // The source's descriptor: no other may be opened from then on.
    auto limit = static_cast<rlim_t>(first_free_descriptor_of_a_child());
    run_options options;
    options.cwd = dir.path();
    options.args = {"-c", noting_the_pid, filecopy, "a", "b"};
    // In a sanitized build the leak check at the end opens files of its own,
    // which the lowered limit refuses.
    options.env = {"ASAN_OPTIONS=detect_leaks=0"};
    std::thread lowering(lower_descriptor_limit_once_copied, std::cref(dir), dir / "b", std::string_view(bytes), limit,
                         held);

    auto result = run("/bin/sh", options);

    lowering.join();
    EXPECT_PRED_FORMAT2(same_bytes, result.out, "");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "b"), bytes);
    EXPECT_EQ(mode_of(dir / "b"), 0640u);
}

// A write past the file size limit, into a destination of the user's own.
struct failed_write_case {
    const char* name;
    mode_t destination_mode;
};

class FilecopyFailedWrite : public testing::TestWithParam<failed_write_case> {};

TEST_P(FilecopyFailedWrite, DestinationGetsItsModeBack)
{
    SKIP_WITHOUT_UNPRIVILEGED_USER();
    const off_t limit = 1 << 20;
    temp_dir dir;
    give_to_unprivileged(dir.path());
    std::string bytes = random_bytes(3 << 20, 14);
    write_owned_file(dir / "a", bytes, 0644);
    write_owned_file(dir / "b", "old content", GetParam().destination_mode);
    run_options options;
    options.file_size_limit = limit;

    auto result = copy_unprivileged(dir, {"a", "b"}, 022, options);

    EXPECT_PRED_FORMAT2(same_bytes, result.out,
                        error_line("./filecopy", "Can not write destination file:", "b"));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(mode_of(dir / "b"), GetParam().destination_mode);
    EXPECT_TRUE(bytes.starts_with(read_file(dir / "b")));
}

INSTANTIATE_TEST_SUITE_P(Destinations, FilecopyFailedWrite,
                         testing::Values(failed_write_case{"own_file", 0600},
                                         failed_write_case{"own_read_only_file", 0444},
                                         failed_write_case{"own_setuid_file", 04755},
                                         failed_write_case{"own_read_only_setuid_file", 04555}),
                         by_name{});

// A copy cut off part-way by a signal that nothing can catch or that ends
// the program where it stands, as the file size limit's SIGXFSZ and SIGKILL
// do, leaves an existing destination of the user's own one of the two
// modes it may have: its own, or the source's, never a third. One without
// owner write is lent that bit to be opened.
struct cut_off_destination {
    const char* name;
    mode_t source_mode;
    mode_t destination_mode;
};

struct cut_off_way {
    const char* name;
    int signal;
};

class FilecopyCutOff : public testing::TestWithParam<row_pair<cut_off_destination, cut_off_way>> {};

// SIGKILL once the destination holds the bytes the source has given so far.
void kill_once_copied(const temp_dir& dir, const std::string& destination, std::string_view bytes)
{
    if (auto pid = pid_once_holding(dir, destination, bytes))
        kill(*pid, SIGKILL);
}

TEST_P(FilecopyCutOff, DestinationKeepsOneOfItsTwoModes)
{
    SKIP_WITHOUT_UNPRIVILEGED_USER();
    const auto& [name, c, way] = GetParam();
    temp_dir dir;
    give_to_unprivileged(dir.path());
    write_owned_file(dir / "b", "the destination's old content", c.destination_mode);
    std::string program_copy = reachable_copy(filecopy, dir);
    run_options options;
    options.cwd = dir.path();
    options.as_user = unprivileged_uid();
    const std::size_t given = 256 << 10;
    std::string bytes = random_bytes(3 << 20, 16);
    int held = -1;
    std::thread killer;
    if (way.signal == SIGXFSZ) {
        write_owned_file(dir / "a", bytes, c.source_mode);
        options.args = {"--fsize=" + std::to_string(1 << 20), program_copy, "a", "b"};
        // Ignored by whoever started the suite, it would be ignored here too.
        signal(SIGXFSZ, SIG_DFL);
    } else {
        // The FIFO holds the bytes before the program starts, and stays
        // open for writing here, whatever its mode, so that no end comes.
        ASSERT_EQ(mkfifo((dir / "a").c_str(), 0600), 0);
        held = open((dir / "a").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_NE(held, -1);
        ASSERT_GE(fcntl(held, F_SETPIPE_SZ, static_cast<int>(given)), static_cast<int>(given));
        ASSERT_EQ(write(held, bytes.data(), given), static_cast<ssize_t>(given));
        give_to_unprivileged(dir / "a");
        ASSERT_EQ(chmod((dir / "a").c_str(), c.source_mode), 0);
        options.args = {"-c", noting_the_pid, program_copy, "a", "b"};
        killer = std::thread(kill_once_copied, std::cref(dir), dir / "b", std::string_view(bytes).substr(0, given));
    }

    auto result = run(way.signal == SIGXFSZ ? "/usr/bin/prlimit" : "/bin/sh", options);

    if (killer.joinable())
        killer.join();
    if (held != -1)
        close(held);
    EXPECT_EQ(result.status, 128 + way.signal) << result.out;
    mode_t mode = mode_of(dir / "b");
    EXPECT_TRUE(mode == c.destination_mode || mode == c.source_mode)
        << "mode " << std::oct << mode << " after a copy from " << c.source_mode << " onto "
        << c.destination_mode;
    std::string copied = read_file(dir / "b");
    EXPECT_FALSE(copied.empty()) << "cut off before the copy began";
    EXPECT_TRUE(bytes.starts_with(copied));
}

const std::vector<cut_off_destination> cut_off_destinations = {
    {"own_writable_file", 0640, 0600},
    {"own_read_only_file", 0600, 0444},
    {"own_read_only_file_from_a_read_only_source", 0400, 0444},
    {"own_read_only_file_from_a_setuid_source", 04755, 0555},
};

const std::vector<cut_off_way> cut_off_ways = {{"by_the_file_size_limit", SIGXFSZ}, {"killed", SIGKILL}};

INSTANTIATE_TEST_SUITE_P(Destinations, FilecopyCutOff,
                         testing::ValuesIn(every_pair(cut_off_destinations, cut_off_ways)), by_name{});

// ----------------------------------------------- files past 2 GiB and 4 GiB

// Sizes and data past what a signed and an unsigned 32-bit offset hold, and
// data across each of those two boundaries: the copy holds the same bytes
// at the same places, holes where the source has them, and the source's
// mode, onto a new destination (less the umask) and over an older one.
struct large_file_case {
    const char* name;
    off_t size;
    std::vector<std::pair<off_t, std::size_t>> data;
};

class FilecopyLargeFiles : public testing::TestWithParam<row_pair<large_file_case, file_system>> {};

TEST_P(FilecopyLargeFiles, CopyIsExactAndHasTheSourceMode)
{
    const auto& [name, c, file_system] = GetParam();
    temp_dir dir(file_system.path);
    write_sparse(dir / "a", c.size, seeded_pieces(c.data));
    ASSERT_EQ(chmod((dir / "a").c_str(), 0751), 0);
    write_file(dir / "older", "an older file", 0600);
    struct {
        const char* destination;
        mode_t mode;
    } destinations[] = {{"new", 0750}, {"older", 0751}};
    for (const auto& [destination, mode] : destinations) {
        run_options options;
        options.args = {dir / "a", dir / destination};
        options.umask = 027;

        auto result = run(filecopy, options);

        ASSERT_EQ(result.status, 0) << destination << ": " << result.out;
        EXPECT_PRED_FORMAT2(same_bytes, result.out, "");
        EXPECT_EQ(std::filesystem::file_size(dir / destination), static_cast<std::uintmax_t>(c.size))
            << destination;
        auto ranges = data_ranges(dir / "a");
        EXPECT_EQ(data_ranges(dir / destination), ranges) << destination;
        EXPECT_PRED_FORMAT2(same_bytes, bytes_in(dir / destination, ranges), bytes_in(dir / "a", ranges));
        EXPECT_EQ(mode_of(dir / destination), mode) << destination;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, FilecopyLargeFiles,
    testing::ValuesIn(every_pair(
        std::vector<large_file_case>{
            {"past_two_gibibytes", two_gib + 12345, {{0, 4096}, {two_gib - 2048, 4096}, {two_gib + 11345, 1000}}},
            {"past_four_gibibytes",
             four_gib + 12345,
             {{0, 4096}, {two_gib - 2048, 4096}, {four_gib - 2048, 4096}, {four_gib + 11345, 1000}}},
        },
        both_file_systems)),
    by_name{});

}  // namespace
