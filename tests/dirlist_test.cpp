// dirlist as a user meets it: the header, a line per entry with its type,
// every message, the key wait, and directories that no short path reaches.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>

#include "harness.h"

using namespace harness;

namespace {
using harness::PrintTo;

const std::string dirlist = program("dirlist");

using labels = std::map<std::string, std::string>;

// The name dirlist is invoked by in these tests.
const std::string as_typed = "./dirlist";

std::string header(const std::string& path)
{
    return "Curren directory - " + path + "\n";
}

// The path the kernel knows a directory by, as the current directory's
// path reads.
std::string physical(const std::string& path)
{
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr)
        ADD_FAILURE() << "realpath " << path << ": " << std::strerror(errno);
    return resolved;
}

// The listing lines a directory should give, in the order the test itself
// reads its entries, each with the label the test expects for that name.
std::vector<std::string> listing_lines(DIR* directory, const labels& expected)
{
    std::vector<std::string> lines;
    if (directory == nullptr) {
        ADD_FAILURE() << "opendir: " << std::strerror(errno);
        return lines;
    }
    while (const dirent* entry = readdir(directory)) {
        auto label = expected.find(entry->d_name);
        if (label == expected.end()) {
            ADD_FAILURE() << "no label expected for " << entry->d_name;
            continue;
        }
        std::string padded = std::string(7 - label->second.size(), ' ') + label->second;
        lines.push_back("[" + padded + "] " + entry->d_name + "\n");
    }
    closedir(directory);
    return lines;
}

std::vector<std::string> listing_lines(const std::string& path, const labels& expected)
{
    return listing_lines(opendir(path.c_str()), expected);
}

std::string joined(const std::vector<std::string>& lines, std::size_t count = SIZE_MAX)
{
    std::string text;
    for (std::size_t i = 0; i < lines.size() && i < count; ++i)
        text += lines[i];
    return text;
}

std::string listing(const std::string& path, const labels& expected)
{
    return joined(listing_lines(path, expected));
}

// dirlist invoked as ./dirlist, by default from the directory it is given.
run_result list(std::vector<std::string> args, run_options options = {})
{
    options.args = std::move(args);
    options.argv0 = as_typed;
    return run(dirlist, options);
}

run_result list_in(const std::string& cwd, std::vector<std::string> args = {}, run_options options = {})
{
    options.cwd = cwd;
    return list(std::move(args), options);
}

void make_socket(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(fd);
}

// A directory that holds one entry of every type a user can make: a
// subdirectory, a regular file, a symbolic link to the subdirectory, a
// named pipe and a Unix socket.
class EveryType : public testing::Test {
protected:
    void SetUp() override
    {
        path = physical(dir.path());
        ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
        write_file(dir / "notes.txt", "some notes\n");
        ASSERT_EQ(symlink("sub", (dir / "ln").c_str()), 0);
        ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
        make_socket(dir / "sock");
    }

    std::string expected_listing() const { return joined(expected_lines()); }
    std::vector<std::string> expected_lines() const { return listing_lines(path, types); }

    temp_dir dir;
    std::string path;
    const labels types{{".", "DT_DIR"},       {"..", "DT_DIR"},     {"sub", "DT_DIR"},
                       {"notes.txt", "DT_REG"}, {"ln", "DT_LNK"},    {"fifo", "DT_FIFO"},
                       {"sock", "DT_SOCK"}};
};

// Puts the test process in a directory for a while, so that a program
// started meanwhile inherits it: the one way into a directory that no
// path reaches, or that is gone.
class inside_directory {
public:
    explicit inside_directory(int directory) : saved_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        EXPECT_EQ(fchdir(directory), 0) << std::strerror(errno);
    }
    ~inside_directory()
    {
        EXPECT_EQ(fchdir(saved_), 0);
        close(saved_);
    }
    inside_directory(const inside_directory&) = delete;
    inside_directory& operator=(const inside_directory&) = delete;

private:
    int saved_;
};

// Nested directories whose innermost one has a path of exactly `length`
// characters and holds a file "leaf". Beyond the system's path limit no
// path opens it, so it is made and removed a level at a time through
// descriptors.
class deep_directory {
public:
    deep_directory(const std::string& base, std::size_t length) : path_(base)
    {
        levels_.push_back(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        while (path_.size() < length) {
            std::size_t left = length - path_.size() - 1;
            std::size_t size = std::min<std::size_t>(200, left);
            if (left - size == 1)
                --size;  // a last level needs two characters: "/" and a name
            std::string name(size, static_cast<char>('a' + names_.size() % 26));
            EXPECT_EQ(mkdirat(levels_.back(), name.c_str(), 0755), 0) << std::strerror(errno);
            levels_.push_back(openat(levels_.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            names_.push_back(name);
            path_ += "/" + name;
        }
        close(openat(innermost(), "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
    ~deep_directory()
    {
        unlinkat(innermost(), "leaf", 0);
        for (std::size_t i = names_.size(); i > 0; --i) {
            close(levels_[i]);
            unlinkat(levels_[i - 1], names_[i - 1].c_str(), AT_REMOVEDIR);
        }
        close(levels_[0]);
    }
    deep_directory(const deep_directory&) = delete;
    deep_directory& operator=(const deep_directory&) = delete;

    const std::string& path() const { return path_; }
    int innermost() const { return levels_.back(); }
    std::string expected_listing() const
    {
        int fresh = openat(innermost(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return joined(listing_lines(fdopendir(fresh),
                                    {{".", "DT_DIR"}, {"..", "DT_DIR"}, {"leaf", "DT_REG"}}));
    }

private:
    std::string path_;
    std::vector<std::string> names_;
    std::vector<int> levels_;  // the base, then each level down
};

// --------------------------------------------------------------- listings

enum class named_by { no_argument, dot, full_path, full_path_with_slash };

struct invocation_case {
    const char* name;
    named_by how;
};

class ListsEveryType : public EveryType, public testing::WithParamInterface<invocation_case> {};

TEST_P(ListsEveryType, OneLinePerEntryInReaddirOrderWithItsLabel)
{
    std::vector<std::string> args;
    std::string cwd = path;
    switch (GetParam().how) {
    case named_by::no_argument:
        break;
    case named_by::dot:
        args = {"."};
        break;
    case named_by::full_path:
        args = {path};
        cwd = "/";
        break;
    case named_by::full_path_with_slash:
        args = {path + "/"};
        cwd = "/";
        break;
    }

    auto result = list_in(cwd, args);

    std::string expected = expected_listing();
    if (GetParam().how == named_by::no_argument)
        expected = header(path) + expected;
    EXPECT_PRED_FORMAT2(same_bytes, result.out, expected);
    EXPECT_PRED_FORMAT2(same_bytes, result.err, "");
    EXPECT_EQ(result.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Invocations, ListsEveryType,
    testing::Values(invocation_case{"no_argument_lists_the_current_directory", named_by::no_argument},
                    invocation_case{"dot_has_no_header", named_by::dot},
                    invocation_case{"full_path", named_by::full_path},
                    invocation_case{"full_path_with_a_slash", named_by::full_path_with_slash}),
    by_name{});

labels types_by_lstat(const std::string& path)
{
    labels types;
    DIR* directory = opendir(path.c_str());
    while (const dirent* entry = directory != nullptr ? readdir(directory) : nullptr) {
        struct stat st {};
        if (lstat((path + "/" + entry->d_name).c_str(), &st) != 0)
            continue;
        types[entry->d_name] = S_ISDIR(st.st_mode)    ? "DT_DIR"
                               : S_ISREG(st.st_mode)  ? "DT_REG"
                               : S_ISLNK(st.st_mode)  ? "DT_LNK"
                               : S_ISCHR(st.st_mode)  ? "DT_CHR"
                               : S_ISBLK(st.st_mode)  ? "DT_BLK"
                               : S_ISFIFO(st.st_mode) ? "DT_FIFO"
                               : S_ISSOCK(st.st_mode) ? "DT_SOCK"
                                                      : "DT_UNKN";
    }
    if (directory != nullptr)
        closedir(directory);
    return types;
}

TEST(DirlistDevices, CharacterDevicesInDevAreListedAsSuch)
{
    auto result = list({"/dev"});

    EXPECT_NE(result.out.find("\n[ DT_CHR] null\n"), std::string::npos) << result.out;
    EXPECT_PRED_FORMAT2(same_bytes, result.out, listing("/dev", types_by_lstat("/dev")));
    EXPECT_EQ(result.status, 0);
}

TEST(DirlistNames, BlanksAndControlCharactersArePrintedByteForByte)
{
    temp_dir dir;
    labels types{{".", "DT_DIR"}, {"..", "DT_DIR"}};
    for (std::string name : {"a b", "  leading and trailing  ", "tab\there", "bell\a esc\x1b[31m del\x7f",
                             "new\nline", "carriage\rreturn", "100%s%n%d", "\xff\xfe high bytes", ".hidden"}) {
        write_file(dir / name, "");
        types[name] = "DT_REG";
    }

    auto result = list({dir.path()});

    EXPECT_PRED_FORMAT2(same_bytes, result.out, listing(dir.path(), types));
    EXPECT_EQ(result.status, 0);
}

// Every type code a directory entry can hold, with the label it shows.
// File systems on hand record only some codes; the rest are given to the
// entries as they are read.
struct label_case {
    std::string name;
    unsigned code;
    std::string label;
};

label_case labelled(unsigned code, const char* label)
{
    return {"code_" + std::to_string(code), code, label};
}

class DirlistLabels : public testing::TestWithParam<label_case> {};

TEST_P(DirlistLabels, TypeCodeShowsItsLabelRightAlignedInSevenColumns)
{
    temp_dir dir;
    write_file(dir / "entry", "");
    run_options options;
    options.env = entry_type(GetParam().code);

    auto result = list({dir.path()}, options);

    const std::string& label = GetParam().label;
    EXPECT_PRED_FORMAT2(same_bytes, result.out,
                        listing(dir.path(), {{".", label}, {"..", label}, {"entry", label}}));
    EXPECT_EQ(result.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Labelled, DirlistLabels,
    testing::Values(labelled(0, "DT_UNKN"), labelled(1, "DT_FIFO"), labelled(2, "DT_CHR"),
                    labelled(4, "DT_DIR"), labelled(6, "DT_BLK"), labelled(8, "DT_REG"),
                    labelled(10, "DT_LNK"), labelled(12, "DT_SOCK"), labelled(14, "DT_WHT")),
    by_name{});

INSTANTIATE_TEST_SUITE_P(
    WithoutALabelOfTheirOwn, DirlistLabels,
    testing::Values(labelled(3, "DT_UNKN"), labelled(5, "DT_UNKN"), labelled(7, "DT_UNKN"),
                    labelled(9, "DT_UNKN"), labelled(11, "DT_UNKN"), labelled(13, "DT_UNKN"),
                    labelled(15, "DT_UNKN"), labelled(16, "DT_UNKN"), labelled(128, "DT_UNKN"),
                    labelled(255, "DT_UNKN")),
    by_name{});

// -------------------------------------------------------- no path limit

struct path_length_case {
    std::string name;
    std::size_t length;
};

path_length_case of_length(std::size_t length)
{
    return {std::to_string(length) + "_characters", length};
}

class DeepCurrentDirectory : public testing::TestWithParam<path_length_case> {};

TEST_P(DeepCurrentDirectory, IsListedUnderItsFullPath)
{
    temp_dir dir;
    deep_directory deep(physical(dir.path()), GetParam().length);
    ASSERT_EQ(deep.path().size(), GetParam().length);
    std::string expected = header(deep.path()) + deep.expected_listing();

    run_result result;
    {
        inside_directory inside(deep.innermost());
        result = list({});
    }

    EXPECT_PRED_FORMAT2(same_bytes, result.out, expected);
    EXPECT_EQ(result.status, 0);
}

INSTANTIATE_TEST_SUITE_P(PathLengths, DeepCurrentDirectory,
                         testing::Values(of_length(199), of_length(200), of_length(300), of_length(1000),
                                         of_length(5000)),
                         by_name{});

TEST(DirlistLongArguments, AreUsedExactlyAsTyped)
{
    temp_dir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    write_file(dir / "sub/file", "");
    std::string detour;
    for (int i = 0; i < 60; ++i)
        detour += "sub/../";
    std::string relative = detour + "sub";
    std::string absolute = dir.path() + "/" + relative;
    ASSERT_GT(relative.size(), 400u);

    for (const auto& argument : {relative, absolute}) {
        auto result = list_in(dir.path(), {argument});

        EXPECT_PRED_FORMAT2(same_bytes, result.out,
                            listing(dir / "sub", {{".", "DT_DIR"}, {"..", "DT_DIR"}, {"file", "DT_REG"}}));
        EXPECT_EQ(result.status, 0);
    }
}

// --------------------------------------------------------------- failures

struct open_error_case {
    const char* name;
    std::string argument;
};

class DirlistOpenErrors : public testing::TestWithParam<open_error_case> {};

TEST_P(DirlistOpenErrors, NameTheArgumentByteForByte)
{
    temp_dir dir;
    write_file(dir / "notes.txt", "not a directory\n");

    auto result = list_in(dir.path(), {GetParam().argument});

    EXPECT_PRED_FORMAT2(same_bytes, result.out,
                        error_line(as_typed, "Can not open directory: ", GetParam().argument));
    EXPECT_EQ(result.status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, DirlistOpenErrors,
    testing::Values(open_error_case{"missing", "missing"},
                    open_error_case{"missing_absolute", "/no/such/directory"},
                    open_error_case{"empty", ""},
                    open_error_case{"regular_file", "notes.txt"},
                    open_error_case{"format_characters", "100%s%n%d"},
                    open_error_case{"missing_and_longer_than_200", std::string(300, 'm')},
                    open_error_case{"beyond_the_system_path_limit", std::string(5000, 'x')}),
    by_name{});

TEST(DirlistErrors, RemovedCurrentDirectoryGivesTheGetcwdLine)
{
    temp_dir dir;
    ASSERT_EQ(mkdir((dir / "gone").c_str(), 0755), 0);
    int gone = open((dir / "gone").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(rmdir((dir / "gone").c_str()), 0);

    run_result result;
    {
        inside_directory inside(gone);
        result = list({});
    }
    close(gone);

    EXPECT_PRED_FORMAT2(same_bytes, result.out,
                        error_line(as_typed, " An error while calling getcwd(). Directory:", "."));
    EXPECT_EQ(result.status, 1);
}

TEST(DirlistErrors, UnreadableCurrentDirectoryAsAPlainUser)
{
    SKIP_WITHOUT_UNPRIVILEGED_USER();
    temp_dir dir;
    std::string locked = physical(dir.path()) + "/locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    write_file(locked + "/secret", "");
    ASSERT_EQ(chmod(locked.c_str(), 0311), 0);
    run_options options;
    options.argv0 = as_typed;
    options.cwd = locked;
    options.as_user = unprivileged_uid();

    auto result = run(reachable_copy(dirlist, dir), options);

    EXPECT_PRED_FORMAT2(same_bytes, result.out,
                        header(locked) + error_line(as_typed, "Can not open directory: ", locked));
    EXPECT_EQ(result.status, 1);
}

// A call that fails before the listing, or after the whole of it: what was
// listed before it stays, then its line.
struct failed_call_case {
    const char* name;
    const char* call;
    bool after_the_listing;
    const char* message;
    bool names_the_directory;  // or "."
};

class DirlistFailedCalls : public EveryType, public testing::WithParamInterface<failed_call_case> {};

TEST_P(DirlistFailedCalls, ComeAfterWhatWasListed)
{
    const auto& c = GetParam();
    run_options options;
    options.env = fail_call(c.call);

    auto result = list_in(path, {}, options);

    std::string listed = c.after_the_listing ? header(path) + expected_listing() : "";
    EXPECT_PRED_FORMAT2(same_bytes, result.out,
                        listed + error_line(as_typed, c.message, c.names_the_directory ? path : "."));
    EXPECT_EQ(result.status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, DirlistFailedCalls,
    testing::Values(
        failed_call_case{"getcwd", "getcwd", false, " An error while calling getcwd(). Directory:", false},
        failed_call_case{"closedir", "closedir", true, "Can not close directory: ", true}),
    by_name{});

// A read that fails, as told apart from the directory's end: the lines
// listed before it stay, and the run ends with the read error.
struct failing_read_case {
    std::string name;
    int nth;
};

failing_read_case failing_read(int nth)
{
    return {"read_" + std::to_string(nth), nth};
}

class DirlistReadErrors : public EveryType, public testing::WithParamInterface<failing_read_case> {};

TEST_P(DirlistReadErrors, KeepTheLinesListedBefore)
{
    int nth = GetParam().nth;
    run_options options;
    options.env = fail_call("readdir", nth);

    auto with_argument = list_in("/", {path}, options);
    auto without = list_in(path, {}, options);

    std::string listed = joined(expected_lines(), static_cast<std::size_t>(nth - 1));
    EXPECT_PRED_FORMAT2(same_bytes, with_argument.out,
                        listed + error_line(as_typed, "Can not read directory: ", path));
    EXPECT_EQ(with_argument.status, 1);
    EXPECT_PRED_FORMAT2(same_bytes, without.out,
                        header(path) + listed + error_line(as_typed, "Can not read directory: ", path));
    EXPECT_EQ(without.status, 1);
}

// The fixture has seven entries; the eighth read is the one that would
// have found the end.
INSTANTIATE_TEST_SUITE_P(FailingRead, DirlistReadErrors,
                         testing::Values(failing_read(1), failing_read(3), failing_read(8)), by_name{});

// The C library may leave errno set by a write that succeeds, such as the
// write of the line before each read: the end of the directory is still no
// read error.
TEST_F(EveryType, ErrnoLeftByASuccessfulWriteIsNoReadError)
{
    run_options options;
    options.env = {"LD_PRELOAD=" + fault_library(), "WRITES_LEAVE_ERRNO=1"};

    auto with_argument = list_in("/", {path}, options);
    auto without = list_in(path, {}, options);

    EXPECT_PRED_FORMAT2(same_bytes, with_argument.out, expected_listing());
    EXPECT_EQ(with_argument.status, 0);
    EXPECT_PRED_FORMAT2(same_bytes, without.out, header(path) + expected_listing());
    EXPECT_EQ(without.status, 0);
}

// ------------------------------------------------------ standard input

TEST_F(EveryType, SuccessReadsNothingFromAnOpenEmptyStandardInput)
{
    // A pipe with a writer that never writes: a read from it would wait.
    std::string fifo = dir / "fifo";
    int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    run_options options;
    options.input_path = fifo;
    options.timeout = milliseconds{5000};

    auto result = list_in(path, {"."}, options);
    close(writer);

    EXPECT_FALSE(result.timed_out);
    EXPECT_PRED_FORMAT2(same_bytes, result.out, expected_listing());
    EXPECT_EQ(result.status, 0);
}

// A directory whose listing fails part-way on a real file system: the lines
// listed before the failure stay, and the run ends with the read error.
TEST(DirlistReadErrors, OnAFileSystemThatFailsPartWayKeepTheLinesBefore)
{
    SKIP_WITHOUT_FAULTY_FS();
    faulty_mount mount;
    std::string backing = mount.backing("fails-after-4.dir");
    ASSERT_EQ(mkdir(backing.c_str(), 0755), 0);
    for (const char* name : {"one", "two", "three", "four", "five", "six"})
        write_file(backing + "/" + name, "");
    ASSERT_EQ(mkdir((backing + "/sub").c_str(), 0755), 0);
    labels types{{".", "DT_DIR"}, {"..", "DT_DIR"}, {"sub", "DT_DIR"}};
    for (const char* name : {"one", "two", "three", "four", "five", "six"})
        types[name] = "DT_REG";
    std::string served = mount.served("fails-after-4.dir");
    run_options options;
    options.argv0 = as_typed;
    options.args = {served};

    auto result = run(dirlist, options);

    EXPECT_PRED_FORMAT2(same_bytes, result.out, joined(listing_lines(backing, types), 4) +
                              error_line(as_typed, "Can not read directory: ", served));
    EXPECT_EQ(result.status, 1);
}

TEST_F(EveryType, AtATerminalTheListingEndsWithoutAKeyWait)
{
    run_options options;
    options.argv0 = as_typed;
    options.cwd = path;
    pty_run terminal(dirlist, options);

    EXPECT_EQ(terminal.wait_exit(), 0);
    EXPECT_PRED_FORMAT2(same_bytes, terminal.screen_text(), header(path) + expected_listing());
}

// With standard input at a terminal, a listing into a file leaves in one
// write, as it would with any other input: how standard output is buffered
// follows standard output alone. A thousand entries make a listing larger
// than the C library's own buffer and smaller than the program's. The
// writes are counted by the kernel's accounting of the shell's children
// (/proc/<pid>/io), taken before and after the run.
TEST(DirlistOutput, ListingIntoAFileWithInputAtATerminalLeavesInOneWrite)
{
    if (!exists("/proc/self/io"))
        GTEST_SKIP() << "this kernel counts no writes in /proc/<pid>/io";
    temp_dir dir;
    ASSERT_EQ(mkdir((dir / "listed").c_str(), 0755), 0);
    for (int entry = 0; entry < 1000; ++entry)
        write_file(dir / ("listed/entry-" + std::to_string(entry)), "");
    run_options options;
    options.args = {"-c", "cat /proc/$$/io > before; \"$0\" listed > out; cat /proc/$$/io > after", dirlist};
    options.cwd = dir.path();
    pty_run terminal("/bin/sh", options);
    auto writes_in = [](const std::string& io) {
        auto at = io.find("syscw: ");
        return at == std::string::npos ? -1L : std::stol(io.substr(at + 7));
    };

    ASSERT_EQ(terminal.wait_exit(), 0);
    std::string listing = read_file(dir / "out");
    ASSERT_EQ(std::count(listing.begin(), listing.end(), '\n'), 1002);
    ASSERT_GT(listing.size(), std::size_t{8192});
    // Besides dirlist's own, the first cat's one write of what it read.
    long writes = writes_in(read_file(dir / "after")) - writes_in(read_file(dir / "before"));
    EXPECT_EQ(writes - 1, 1) << "dirlist's writes";
}

// ---------------------------------------------- positions past 32 bits

// On ext4, as the disk's file system here is, a directory's positions are
// hashes of 64 bits, past what a 32-bit offset holds: a directory of many
// entries there is listed whole, in the order the test reads it, on every
// processor.
TEST(DirlistOnTheDisk, EntriesAtPositionsPast32BitsAreListed)
{
    temp_dir dir;
    labels types{{".", "DT_DIR"}, {"..", "DT_DIR"}};
    for (int i = 0; i < 500; ++i) {
        std::string name = "entry-" + std::to_string(i);
        write_file(dir / name, "");
        types[name] = "DT_REG";
    }
    const std::string path = physical(dir.path());
    struct statfs file_system {};
    ASSERT_EQ(statfs(path.c_str(), &file_system), 0);
    if (file_system.f_type == EXT4_SUPER_MAGIC) {
        std::size_t wide = 0;
        DIR* directory = opendir(path.c_str());
        ASSERT_NE(directory, nullptr);
        while (const dirent* entry = readdir(directory))
            wide += static_cast<std::uint64_t>(entry->d_off) > UINT32_MAX ? 1 : 0;
        closedir(directory);
        EXPECT_GT(wide, 0u) << "no position past 32 bits in " << path;
    }

    auto result = list_in(path, {"."});

    EXPECT_PRED_FORMAT2(same_bytes, result.out, listing(path, types));
    EXPECT_EQ(result.status, 0);
}

}  // namespace
