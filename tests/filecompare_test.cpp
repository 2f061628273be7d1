// filecompare as a user meets it: the difference lines, the summary line,
// every message and the exit status, with the files given as regular files
// and as pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/btrfs.h>
#include <linux/fiemap.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "harness.h"

using namespace harness;

namespace {
using harness::PrintTo;

const std::string filecompare = program("filecompare");

const std::string identical = "Files are indentical\n";

// How the two files reach the program: both as regular files, both as
// pipes, or the first a regular file and the second a pipe.
struct given_as {
    const char* name;
    file_kind first;
    file_kind second;
};

const given_as regular_files{"regular_files", file_kind::regular_file, file_kind::regular_file};
const given_as pipes{"pipes", file_kind::pipe, file_kind::pipe};
const given_as file_and_pipe{"file_and_pipe", file_kind::regular_file, file_kind::pipe};
const std::vector<given_as> every_way = {regular_files, pipes, file_and_pipe};

// A row of a table, given in every way, named "<row's name>_<way's name>".
template <typename Row>
using row_given = row_pair<Row, given_as>;

template <typename Row>
std::vector<row_given<Row>> in_every_way(const std::vector<Row>& rows)
{
    return every_pair(rows, every_way);
}

// The bytes of both files, as the program sees them when given `way`.
class file_pair {
public:
    file_pair(const given_as& way, const std::string& first, const std::string& second)
    {
        if (way.first == file_kind::pipe)
            first_pipe_ = std::make_unique<fed_pipe>(first);
        else
            write_file(dir_ / "first", first);
        if (way.second == file_kind::regular_file)
            write_file(dir_ / "second", second);
        else
            second_pipe_ = std::make_unique<fed_pipe>(second);
    }
    std::string first() const { return first_pipe_ ? first_pipe_->path() : "first"; }
    std::string second() const { return second_pipe_ ? second_pipe_->path() : "second"; }
    const temp_dir& dir() const { return dir_; }

private:
    temp_dir dir_;
    std::unique_ptr<fed_pipe> first_pipe_;
    std::unique_ptr<fed_pipe> second_pipe_;
};

// filecompare invoked as ./filecompare from `cwd` with standard input at its end.
run_result compare_in(const std::string& cwd, std::vector<std::string> args, run_options options = {})
{
    options.args = std::move(args);
    options.argv0 = "./filecompare";
    options.cwd = cwd;
    if (!options.input)
        options.input = "";
    return run(filecompare, options);
}

run_result compare(const given_as& way, const std::string& first, const std::string& second,
                   run_options options = {})
{
    file_pair files(way, first, second);
    return compare_in(files.dir().path(), {files.first(), files.second()}, std::move(options));
}

// The difference lines a user expects for the first `last` bytes of both,
// written out from the rules a person would apply by hand; the first of
// them are at position `first_position`.
std::string expected_lines(const std::string& first, const std::string& second,
                           std::size_t last = std::string::npos, std::uint64_t first_position = 1)
{
    auto side = [](const std::string& bytes, std::size_t i) {
        return i < bytes.size() ? std::string(1, bytes[i]) : std::string("EOF");
    };
    std::string out;
    for (std::size_t i = 0; i < std::min(last, std::max(first.size(), second.size())); ++i) {
        std::string a = side(first, i), b = side(second, i);
        if (a == b)
            continue;
        std::string shown_a = a, shown_b = b;
        if (a == "\n")
            shown_a = "\\n";
        else if (b == "\n")
            shown_b = "\\n";
        else if (a == " ")
            shown_a = "' '";
        else if (b == " ")
            shown_b = "' '";
        out += "Byte " + std::to_string(first_position + i) + ":  " + shown_a + " " + shown_b + "\n";
    }
    return out;
}

// What a user expects to read for two files; used on generated files.
std::string expected_output(const std::string& first, const std::string& second)
{
    std::string lines = expected_lines(first, second);
    return lines.empty() ? identical : lines;
}

// ------------------------------------------------------ difference lines

struct compare_case {
    const char* name;
    std::string first;
    std::string second;
    std::string expected;
};

class Compares : public testing::TestWithParam<row_given<compare_case>> {};

TEST_P(Compares, PrintsExactlyTheExpectedBytesAndExitsWithZero)
{
    const auto& [name, c, way] = GetParam();

    auto result = compare(way, c.first, c.second);

    EXPECT_PRED_FORMAT2(same_bytes, result.out, c.expected);
    EXPECT_EQ(result.status, 0);
    EXPECT_PRED_FORMAT2(same_bytes, result.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    OneOfEachLineForm, Compares,
    testing::ValuesIn(in_every_way(std::vector<compare_case>{
        {"six_against_seven_bytes", "a\nY Wp", "aX\nZ qr",
         "Byte 2:  \\n X\n"
         "Byte 3:  Y \\n\n"
         "Byte 4:  ' ' Z\n"
         "Byte 5:  W ' '\n"
         "Byte 6:  p q\n"
         "Byte 7:  EOF r\n"}})),
    by_name{});

INSTANTIATE_TEST_SUITE_P(
    NewlineBlankAndEnd, Compares,
    testing::ValuesIn(in_every_way(std::vector<compare_case>{
        {"newline_against_letter", "\n", "X", "Byte 1:  \\n X\n"},
        {"letter_against_newline", "Y", "\n", "Byte 1:  Y \\n\n"},
        {"blank_against_letter", " ", "Z", "Byte 1:  ' ' Z\n"},
        {"letter_against_blank", "W", " ", "Byte 1:  W ' '\n"},
        {"letter_against_letter", "p", "q", "Byte 1:  p q\n"},
        {"newline_against_blank", "\n", " ", "Byte 1:  \\n  \n"},
        {"blank_against_newline", " ", "\n", "Byte 1:    \\n\n"},
        {"newline_against_end", "\n", "", "Byte 1:  \\n EOF\n"},
        {"end_against_newline", "", "\n", "Byte 1:  EOF \\n\n"},
        {"blank_against_end", " ", "", "Byte 1:  ' ' EOF\n"},
        {"end_against_blank", "", " ", "Byte 1:  EOF ' '\n"}})),
    by_name{});

INSTANTIATE_TEST_SUITE_P(
    Lengths, Compares,
    testing::ValuesIn(in_every_way(std::vector<compare_case>{
        {"two_empty_files", "", "", identical},
        {"equal_contents", random_bytes(300000, 11), random_bytes(300000, 11), identical},
        {"only_the_tenth_byte_differs", "abcdefghijklm", "abcdefghiJklm", "Byte 10:  j J\n"},
        {"empty_first_file", "", "ab", "Byte 1:  EOF a\nByte 2:  EOF b\n"},
        {"empty_second_file", "ab", "", "Byte 1:  a EOF\nByte 2:  b EOF\n"},
        {"longer_second_file", "abc", "abcde", "Byte 4:  EOF d\nByte 5:  EOF e\n"},
        {"first_longer_by_ff", "ab\xff", "ab", "Byte 3:  \xff EOF\n"},
        {"second_longer_by_ff_run", "ab", "ab\xff\xff", "Byte 3:  EOF \xff\nByte 4:  EOF \xff\n"},
        {"shorter_file_differs_too", "xb", "ab\xff", "Byte 1:  x a\nByte 3:  EOF \xff\n"}})),
    by_name{});

INSTANTIATE_TEST_SUITE_P(
    RawBytes, Compares,
    testing::ValuesIn(in_every_way(std::vector<compare_case>{
        {"nul_against_letter", std::string("\0", 1), "a", std::string("Byte 1:  \0 a\n", 13)},
        {"control_bytes", "\x01\x1b\r\t\x7f", "\x02\x1c\n\v\x80",
         "Byte 1:  \x01 \x02\n"
         "Byte 2:  \x1b \x1c\n"
         "Byte 3:  \r \\n\n"
         "Byte 4:  \t \v\n"
         "Byte 5:  \x7f \x80\n"},
        {"ff_against_other_bytes", "\xff\xff\xfe", "a\xfe\xff",
         "Byte 1:  \xff a\nByte 2:  \xff \xfe\nByte 3:  \xfe \xff\n"},
        {"ff_against_ff_is_equal", "\xff\xff", "\xff\xff", identical},
        {"ff_against_newline_and_blank", "\xff\xff", "\n ",
         "Byte 1:  \xff \\n\nByte 2:  \xff ' '\n"}})),
    by_name{});

// A few differences far apart in long equal files: the positions go on
// counting across everything that was equal.
compare_case far_apart_differences()
{
    std::string first = random_bytes(1000001, 12);
    std::string second = first;
    for (std::size_t position :
         {1u, 4096u, 4097u, 65536u, 131072u, 131073u, 262145u, 524288u, 524289u, 1000000u})
        second[position - 1] = static_cast<char>(first[position - 1] ^ 0x40);
    second += "z";
    return {"far_apart_in_a_million_bytes", first, second, expected_output(first, second)};
}

INSTANTIATE_TEST_SUITE_P(Positions, Compares,
                         testing::ValuesIn(in_every_way(std::vector{far_apart_differences()})),
                         by_name{});

TEST(FilecompareFiles, OneFileNamedTwiceIsIdentical)
{
    temp_dir dir;
    write_file(dir / "a", random_bytes(200000, 13));

    auto result = compare_in(dir.path(), {"a", "a"});

    EXPECT_PRED_FORMAT2(same_bytes, result.out, identical);
    EXPECT_EQ(result.status, 0);
}

TEST(FilecompareFiles, PositionsGoOnPastFourGibibytes)
{
    // Sparse files cost nothing on a memory file system, and reading their
    // holes there is quick.
    const std::string base = exists("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string first = base + "/filecompare-test-XXXXXX";
    int fd = mkstemp(first.data());
    ASSERT_GE(fd, 0);
    close(fd);
    std::string second = first + "-second";
    const off_t size = (off_t{1} << 32) + 3;
    ASSERT_EQ(truncate(first.c_str(), size), 0);
    write_file(second, "");
    ASSERT_EQ(truncate(second.c_str(), size), 0);
    fd = open(second.c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, "x", 1, off_t{1} << 32), 1);
    close(fd);
    run_options options;
    options.timeout = milliseconds{240000};

    auto result = compare_in("/", {first, second}, options);
    unlink(first.c_str());
    unlink(second.c_str());

    EXPECT_PRED_FORMAT2(same_bytes, result.out, std::string("Byte 4294967297:  \0 x\n", 22));
    EXPECT_EQ(result.status, 0);
}

// Seeded random pairs, rich in the bytes shown in a form of their own and in runs
// of them, mostly equal, of equal and unequal lengths around the sizes at
// which reading is split up.
class generated_pairs {
public:
    explicit generated_pairs(unsigned seed) : generator_(seed) {}

    std::pair<std::string, std::string> next()
    {
        std::string first = bytes(pick_size());
        std::string second = first;
        for (int change = 0; change < 5 && !second.empty(); ++change) {
            std::size_t at = below(second.size());
            std::string run = bytes(std::min<std::size_t>(second.size() - at, 30));
            second.replace(at, run.size(), run);
        }
        if (below(3) != 0) {
            std::size_t size = pick_size();
            if (size < second.size())
                second.resize(size);
            else
                second += bytes(size - second.size());
        }
        return {first, second};
    }

private:
    std::size_t below(std::size_t n)
    {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(generator_);
    }

    std::size_t pick_size()
    {
        static const std::size_t sizes[] = {0,     1,     7,      8,      9,      4095,   4096,
                                            4097,  65537, 131071, 131072, 131073, 262144, 300001};
        return sizes[below(std::size(sizes))];
    }

    std::string bytes(std::size_t size)
    {
        static const std::string alphabet("\n \xff\0ab", 6);
        std::string made;
        while (made.size() < size)
            made.append(std::min(1 + below(40), size - made.size()), alphabet[below(alphabet.size())]);
        return made;
    }

    std::mt19937 generator_;
};

TEST(FilecompareFiles, GeneratedPairsGiveTheSameLinesAsFilesAndAsPipes)
{
    generated_pairs pairs(20240531);
    for (int pair = 0; pair < 24; ++pair) {
        auto [first, second] = pairs.next();
        SCOPED_TRACE("pair " + std::to_string(pair) + ": " + std::to_string(first.size()) + " and " +
                     std::to_string(second.size()) + " bytes");

        auto as_files = compare(regular_files, first, second);
        auto as_pipes = compare(pipes, first, second);

        EXPECT_PRED_FORMAT2(same_bytes, as_files.out, expected_output(first, second));
        EXPECT_PRED_FORMAT2(same_bytes, as_pipes.out, as_files.out);
        EXPECT_EQ(as_files.status, 0);
        EXPECT_EQ(as_pipes.status, 0);
    }
}

// Held to one processor, as in a container given only one, two regular
// files are compared by one thread; held to two, by two, which take pairs
// of blocks as they come: the lines are the same.
TEST(FilecompareFiles, GeneratedPairsGiveTheSameLinesOnOneAndTwoProcessors)
{
    std::vector<int> processors = first_processors(2);
    std::string one = std::to_string(processors.front());
    std::string two = one + "," + std::to_string(processors.back());
    // Many blocks, differing on both sides of their edges, the second
    // file the shorter.
    std::string long_first = random_bytes(3000000, 21);
    std::string long_second = long_first;
    for (std::size_t position : {262144u, 262145u, 1048576u, 2097153u, 2500000u})
        long_second[position - 1] = static_cast<char>(long_first[position - 1] ^ 0x40);
    long_second.resize(2900000);
    // Blocks that differ in nearly every byte, whose lines take long to
    // gather while the blocks after them are being read.
    const std::pair<std::string, std::string> unlike{random_bytes(1100000, 23), random_bytes(1100000, 24)};
    for (const std::string& held_to : {one, two}) {
        generated_pairs generated(20240601);
        std::vector<std::pair<std::string, std::string>> pairs;
        for (int pair = 0; pair < 12; ++pair)
            pairs.push_back(generated.next());
        pairs.emplace_back(long_first, long_second);
        pairs.push_back(unlike);
        for (std::size_t pair = 0; pair < pairs.size(); ++pair) {
            const auto& [first, second] = pairs[pair];
            SCOPED_TRACE("processors " + held_to + ", pair " + std::to_string(pair) + ": " +
                         std::to_string(first.size()) + " and " + std::to_string(second.size()) +
                         " bytes");
            file_pair files(regular_files, first, second);
            run_options options;
            options.args = {"-c", held_to, filecompare, files.first(), files.second()};
            options.cwd = files.dir().path();
            options.input = "";
            // A million lines take a while on one processor under an emulator.
            options.timeout = milliseconds{120000};

            auto result = run("/usr/bin/taskset", options);

            EXPECT_PRED_FORMAT2(same_bytes, result.out, expected_output(first, second));
            EXPECT_EQ(result.status, 0);
        }
    }
}

// Files under /proc are regular files that give a page or so per read long
// before their end; a short read is no end of the file, on either side.
TEST(FilecompareFiles, RegularFileGivingShortReadsIsReadToItsEnd)
{
    temp_dir dir;
    std::string symbols = read_file("/proc/kallsyms");
    ASSERT_GT(symbols.size(), std::size_t{1} << 20);
    write_file(dir / "copy", symbols);

    for (std::vector<std::string> files : {std::vector<std::string>{"copy", "/proc/kallsyms"},
                                           std::vector<std::string>{"/proc/kallsyms", "copy"}}) {
        auto result = compare_in(dir.path(), files);

        EXPECT_PRED_FORMAT2(same_bytes, result.out, identical) << files[0];
        EXPECT_EQ(result.status, 0);
    }
}

// Two regular files are compared by a few threads where processors are to
// spare; where the system starts only some of them, or none, the lines are
// the same.
TEST(FilecompareFiles, ReadingThreadsRefusedByTheSystemGiveTheSameLines)
{
    std::string first = random_bytes(1600000, 13);
    std::string second = first;
    for (std::size_t position : {524288u, 524289u, 1048576u, 1048577u, 1599999u})
        second[position - 1] = static_cast<char>(first[position - 1] ^ 0x01);
    second.resize(1500000);
    for (int refused : {1, 2, 3}) {
        run_options options;
        options.env = fail_call("pthread_create", refused);

        auto result = compare(regular_files, first, second, options);

        EXPECT_PRED_FORMAT2(same_bytes, result.out, expected_output(first, second)) << "thread " << refused;
        EXPECT_EQ(result.status, 0);
    }
}

// Two equal files of zeros, as sparse regular files and as pipes.
run_result compare_zeros(file_kind kind, std::size_t mebibytes)
{
    temp_dir dir;
    const std::size_t mebibyte = std::size_t{1} << 20;
    if (kind == file_kind::regular_file) {
        for (const char* name : {"first", "second"}) {
            write_file(dir / name, "");
            if (truncate((dir / name).c_str(), static_cast<off_t>(mebibytes * mebibyte)) != 0)
                throw std::runtime_error("truncate");
        }
        return compare_in(dir.path(), {"first", "second"});
    }
    fed_pipe first(std::string(mebibyte, '\0'), mebibytes);
    fed_pipe second(std::string(mebibyte, '\0'), mebibytes);
    run_options options;
    options.timeout = milliseconds{60000};
    return compare_in(dir.path(), {first.path(), second.path()}, options);
}

TEST(FilecompareMemory, DoesNotGrowWithTheFiles)
{
    for (file_kind kind : {file_kind::regular_file, file_kind::pipe}) {
        SCOPED_TRACE(name_of(kind));
        auto small = compare_zeros(kind, 1);
        auto large = compare_zeros(kind, 128);

        ASSERT_PRED_FORMAT2(same_bytes, large.out, identical);
        EXPECT_LT(large.peak_rss_kib - small.peak_rss_kib, 4096)
            << small.peak_rss_kib << " KiB, then " << large.peak_rss_kib << " KiB";
    }
}

// ------------------------------------------------------------- streams

TEST(FilecompareStreams, EachLineIsShownAsSoonAsItsTwoBytesHaveArrived)
{
    held_pipe first(true), second(true);
    run_options options;
    options.args = {first.read_end(), second.read_end()};
    options.argv0 = "./filecompare";
    pty_run terminal(filecompare, options);

    // Each line is waited for to its end: the terminal may hand the text
    // of a line and the "\r\n" of its newline to the reader apart, and the
    // quiet wait after the text would take the newline for output too many.
    first.send("abc");
    second.send("abX");
    ASSERT_TRUE(terminal.wait_for("Byte 3:  c X\r\n"));
    EXPECT_TRUE(terminal.waits_quietly());

    first.send("d ");
    second.send("d");
    EXPECT_TRUE(terminal.waits_quietly());
    second.send("\n");
    ASSERT_TRUE(terminal.wait_for("Byte 5:    \\n\r\n"));

    first.end_input();
    second.send("e");
    ASSERT_TRUE(terminal.wait_for("Byte 6:  EOF e\r\n"));
    EXPECT_TRUE(terminal.waits_quietly());
    second.end_input();
    EXPECT_EQ(terminal.wait_exit(), 0);
    EXPECT_PRED_FORMAT2(same_bytes, terminal.screen_text(), "Byte 3:  c X\nByte 5:    \\n\nByte 6:  EOF e\n");
}

// --------------------------------------------------------------- failures

struct open_failure_case {
    const char* name;
    std::vector<std::string> present;  // files made, readable
    std::vector<std::string> args;
    std::string expected;
};

class FilecompareOpenFailures : public testing::TestWithParam<open_failure_case> {};

TEST_P(FilecompareOpenFailures, NamesTheFileThatDidNotOpen)
{
    temp_dir dir;
    for (const auto& name : GetParam().present)
        write_file(dir / name, "content");

    auto result = compare_in(dir.path(), GetParam().args);

    EXPECT_PRED_FORMAT2(same_bytes, result.out, GetParam().expected);
    EXPECT_EQ(result.status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Missing, FilecompareOpenFailures,
    testing::Values(
        open_failure_case{"first", {"b"}, {"a", "b"},
                          error_line("./filecompare", "Can not open first file:", "a")},
        open_failure_case{"second", {"a"}, {"a", "b"},
                          error_line("./filecompare", "Can not open second file:", "b")},
        open_failure_case{"neither_reports_only_the_first", {}, {"a", "b"},
                          error_line("./filecompare", "Can not open first file:", "a")},
        open_failure_case{"name_with_formats", {"b"}, {"100%s%n%d", "b"},
                          error_line("./filecompare", "Can not open first file:", "100%s%n%d")}),
    by_name{});

TEST(FilecompareUnreadable, FileTheUserMayNotReadIsNamed)
{
    SKIP_WITHOUT_UNPRIVILEGED_USER();
    struct {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {{"secret", "open"}, error_line("./filecompare", "Can not open first file:", "secret")},
        {{"open", "secret"}, error_line("./filecompare", "Can not open second file:", "secret")}};
    for (const auto& c : cases) {
        temp_dir dir;
        write_file(dir / "secret", "content", 0200);
        write_file(dir / "open", "content", 0644);
        give_to_unprivileged(dir / "secret");
        run_options options;
        options.args = c.args;
        options.argv0 = "./filecompare";
        options.cwd = dir.path();
        options.input = "";
        options.as_user = unprivileged_uid();

        auto result = run(reachable_copy(filecompare, dir), options);

        EXPECT_PRED_FORMAT2(same_bytes, result.out, c.expected);
        EXPECT_EQ(result.status, 1);
    }
}

struct read_error_case {
    const char* name;
    std::vector<std::string> args;
    std::string expected;
};

class FilecompareReadErrors : public testing::TestWithParam<read_error_case> {};

// A directory opens for reading and then fails every read; /proc/self/mem
// is a regular file whose first read fails.
TEST_P(FilecompareReadErrors, EndTheComparisonWithTheFilesName)
{
    temp_dir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    write_file(dir / "file", "some content");
    write_file(dir / "empty", "");

    auto result = compare_in(dir.path(), GetParam().args);

    EXPECT_PRED_FORMAT2(same_bytes, result.out, GetParam().expected);
    EXPECT_EQ(result.status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FilecompareReadErrors,
    testing::Values(
        read_error_case{"first_a_directory", {"sub", "file"},
                        error_line("./filecompare", "Can not read first file:", "sub")},
        read_error_case{"second_a_directory", {"file", "sub"},
                        error_line("./filecompare", "Can not read second file:", "sub")},
        read_error_case{"second_a_directory_after_an_empty_first", {"empty", "sub"},
                        error_line("./filecompare", "Can not read second file:", "sub")},
        read_error_case{"both_directories_report_the_first", {"sub", "sub"},
                        error_line("./filecompare", "Can not read first file:", "sub")},
        read_error_case{"first_regular_but_unreadable", {"/proc/self/mem", "file"},
                        error_line("./filecompare", "Can not read first file:", "/proc/self/mem")},
        read_error_case{"second_regular_but_unreadable", {"file", "/proc/self/mem"},
                        error_line("./filecompare", "Can not read second file:", "/proc/self/mem")},
        read_error_case{"second_unreadable_after_an_empty_first", {"empty", "/proc/self/mem"},
                        error_line("./filecompare", "Can not read second file:", "/proc/self/mem")}),
    by_name{});

struct close_failure_case {
    const char* name;
    int failing_close;
    std::string first;
    std::string second;
    std::string lines;
};

class FilecompareCloseFailures : public testing::TestWithParam<row_given<close_failure_case>> {};

// Whatever was written before the failed close stays ahead of its line.
TEST_P(FilecompareCloseFailures, FollowTheLinesAlreadyWritten)
{
    const auto& [name, c, way] = GetParam();
    file_pair files(way, c.first, c.second);
    run_options options;
    options.env = fail_call("fclose", c.failing_close);

    auto result = compare_in(files.dir().path(), {files.first(), files.second()}, options);

    std::string expected =
        c.failing_close == 1 ? error_line("./filecompare", "Can not close source file:", files.first())
                             : error_line("./filecompare", "Can not close destanation file:", files.second());
    EXPECT_PRED_FORMAT2(same_bytes, result.out, c.lines + expected);
    EXPECT_EQ(result.status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FilecompareCloseFailures,
    testing::ValuesIn(in_every_way(std::vector<close_failure_case>{
        {"first_after_differences", 1, "abc", "aXcd", "Byte 2:  b X\nByte 4:  EOF d\n"},
        {"second_after_differences", 2, "abc", "aXcd", "Byte 2:  b X\nByte 4:  EOF d\n"},
        {"first_after_the_summary", 1, "same", "same", identical},
        {"second_after_the_summary", 2, "same", "same", identical}})),
    by_name{});

// ------------------------------------------------------ output into an input

// An output appended to a file being compared would be read back and
// compared in its turn, growing the file until the disk is full. While
// bytes of the file are still to be read the run is refused, on standard
// error since standard output is that very file, and the file is left as
// it was. An empty file, or an output elsewhere, is compared as ever.
TEST(FilecompareOutputIntoInput, IsRefusedWhileBytesOfTheInputAreAhead)
{
    const std::string bytes = "ab\n";
    const std::string refusal = error_line("./filecompare", "Input file is output file", "f");
    struct {
        const char* name;
        std::string f;  // its bytes before the run
        std::vector<std::string> args;
        const char* appended_to;
        int status;
        std::string appended_to_after;
        std::string err;
    } cases[] = {
        {"first_file", bytes, {"f", "empty"}, "f", 1, bytes, refusal},
        {"second_file", bytes, {"empty", "f"}, "f", 1, bytes, refusal},
        {"both_files", bytes, {"f", "f"}, "f", 1, bytes, refusal},
        {"an_empty_file", "", {"f", "empty"}, "f", 0, identical, ""},
        {"another_file", bytes, {"f", "empty"}, "other", 0, expected_output(bytes, ""), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        write_file(dir / "f", c.f);
        write_file(dir / "empty", "");
        run_options options;
        options.output_path = dir / c.appended_to;
        options.output_appended = true;

        auto result = compare_in(dir.path(), c.args, options);

        EXPECT_EQ(result.status, c.status);
        EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / c.appended_to), c.appended_to_after);
        EXPECT_PRED_FORMAT2(same_bytes, result.err, c.err);
    }
}

// ------------------------------------------------------------ lost output

run_options options_losing(const lost_output& way)
{
    run_options options;
    way.lose(options);
    return options;
}

class FilecompareLostOutput : public testing::TestWithParam<lost_output> {};

// Inputs that never end: only the failed write can end the run, and a run
// that has to be stopped failed the test.
TEST_P(FilecompareLostOutput, EndsARunOnEndlessInputsAtOnce)
{
    auto result = compare_in("/", {"/dev/zero", "/dev/urandom"}, options_losing(GetParam()));

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 1);
}

TEST_P(FilecompareLostOutput, IsNoSuccessWhicheverWayTheFilesCome)
{
    const std::string bytes = random_bytes(1 << 20, 3);
    for (const auto& [first, second] :
         {std::pair{bytes, random_bytes(1 << 20, 4)}, std::pair{bytes, bytes}}) {
        for (const auto& way : every_way) {
            auto result = compare(way, first, second, options_losing(GetParam()));

            EXPECT_FALSE(result.timed_out) << way.name;
            EXPECT_EQ(result.status, 1) << way.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, FilecompareLostOutput, testing::ValuesIn(lost_outputs), by_name{});

// ------------------------------------------- files that lie or fail (FUSE)

// The bytes with those positions (counted from 1) changed.
std::string changed(std::string bytes, std::initializer_list<std::size_t> positions)
{
    for (std::size_t position : positions)
        if (position <= bytes.size())
            bytes[position - 1] = static_cast<char>(bytes[position - 1] ^ 0x21);
    return bytes;
}

const std::string long_bytes = random_bytes(700001, 21);
const std::string long_changed = changed(long_bytes, {1, 4096, 4097, 262144, 262145, 262146, 299999,
                                                      300000, 300001, 599999, 600000, 600001, 700001});
const std::string short_bytes = random_bytes(40000, 22);

// A file served by the tests' FUSE file system with the faults its name
// asks for, against another file that holds `other`. `fails_at` is the
// offset at which the served file's reads fail, if they do.
struct served_case {
    std::string name;
    std::string served_as;
    std::string served;
    std::string other;
    std::size_t fails_at = std::string::npos;
};

// A row's file against another file, given as a regular file (both are
// read in blocks) or as a pipe (both byte by byte), with the row's file
// named first or second: each row four times, named
// "<row's name>_beside_a_<file or pipe>_<first or second>".
template <typename Row>
struct row_placed {
    std::string name;
    Row row;
    file_kind other;
    bool row_first;
};

template <typename Row>
std::vector<row_placed<Row>> in_every_place(const std::vector<Row>& rows)
{
    std::vector<row_placed<Row>> placed;
    for (const auto& row : rows)
        for (file_kind other : {file_kind::regular_file, file_kind::pipe})
            for (bool row_first : {true, false})
                placed.push_back(
                    {std::string(row.name) +
                         (other == file_kind::pipe ? "_beside_a_pipe" : "_beside_a_file") +
                         (row_first ? "_first" : "_second"),
                     row, other, row_first});
    return placed;
}

class FilecompareServedFiles : public testing::TestWithParam<row_placed<served_case>> {};

// A size that says too little, reads that come short and reads that fail
// part-way are met as reading byte by byte meets them: the end is where a
// read finds nothing, and a failed read ends the run after the lines of
// the positions before the failed byte.
TEST_P(FilecompareServedFiles, GiveTheLinesOfWhatWasRead)
{
    SKIP_WITHOUT_FAULTY_FS();
    const auto& [name, c, other_as, served_first] = GetParam();
    faulty_mount mount;
    write_file(mount.backing(c.served_as), c.served);
    const std::string served = mount.served(c.served_as);
    temp_dir dir;
    std::unique_ptr<fed_pipe> pipe;
    std::string other = dir / "other";
    if (other_as == file_kind::pipe) {
        pipe = std::make_unique<fed_pipe>(c.other);
        other = pipe->path();
    } else {
        write_file(other, c.other);
    }

    auto result = compare_in(dir.path(), served_first ? std::vector{served, other}
                                                      : std::vector{other, served});

    const std::string& first = served_first ? c.served : c.other;
    const std::string& second = served_first ? c.other : c.served;
    if (c.fails_at == std::string::npos) {
        EXPECT_PRED_FORMAT2(same_bytes, result.out, expected_output(first, second));
        EXPECT_EQ(result.status, 0);
    } else {
        EXPECT_PRED_FORMAT2(same_bytes, result.out,
                            expected_lines(first, second, c.fails_at) +
                                error_line("./filecompare", served_first ? "Can not read first file:"
                                                        : "Can not read second file:",
                                           served));
        EXPECT_EQ(result.status, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FilecompareServedFiles,
    testing::ValuesIn(in_every_place(std::vector<served_case>{
        {"size_says_zero", "size-0.data", long_bytes, long_bytes},
        {"size_says_too_little", "size-1000.data", long_bytes, long_bytes},
        {"size_says_zero_and_bytes_differ", "size-0.data", long_bytes, long_changed},
        {"size_says_zero_and_the_file_is_longer", "size-0.data", long_bytes + "tail", long_bytes},
        {"size_says_too_little_and_the_file_is_shorter", "size-1000.data",
         long_bytes.substr(0, 300000), long_bytes}})),
    by_name{});

INSTANTIATE_TEST_SUITE_P(
    ShortReads, FilecompareServedFiles,
    testing::ValuesIn(in_every_place(std::vector<served_case>{
        {"of_seven_bytes", "reads-of-7.data", short_bytes, short_bytes},
        {"of_seven_bytes_and_bytes_differ", "reads-of-7.data", short_bytes,
         changed(short_bytes, {1, 7, 8, 14, 15, 39999, 40000})},
        {"of_seven_bytes_and_a_size_of_zero", "size-0.reads-of-7.data", short_bytes,
         short_bytes + "more"},
        {"of_a_page_and_one", "reads-of-4097.data", long_bytes, long_changed},
        // Such a file gives its bytes only to reads in order.
        {"of_a_page_made_anew_out_of_order", "remade.reads-of-4096.data", long_bytes,
         long_changed},
        // Whole blocks first, then one cut short far past the first: the
        // pairs read ahead of it are read again, none of them left out.
        {"cut_short_once_past_the_first_blocks", "short-at-600000.data", long_bytes, long_changed},
        {"cut_short_once_where_the_other_file_ends", "short-at-600000.data", long_bytes,
         long_bytes.substr(0, 650000)}})),
    by_name{});

// Some network and FUSE file systems refuse to seek in a regular file, or
// to read it at an offset: it is compared all the same, from front to back.
INSTANTIATE_TEST_SUITE_P(
    NoSeeking, FilecompareServedFiles,
    testing::ValuesIn(in_every_place(std::vector<served_case>{
        {"against_its_twin", "nonseekable.data", long_bytes, long_bytes},
        {"with_bytes_changed", "nonseekable.data", long_bytes, long_changed},
        {"longer_by_a_tail", "nonseekable.data", long_bytes + "tail", long_bytes},
        {"failing_at_300000", "nonseekable.fails-at-300000.data", long_bytes, long_changed,
         300000}})),
    by_name{});

served_case failing_at(std::size_t offset, std::string other = long_changed,
                       const std::string& more_faults = "")
{
    return {"at_" + std::to_string(offset) + (more_faults.empty() ? "" : "_and_a_size_of_zero"),
            more_faults + "fails-at-" + std::to_string(offset) + ".data", long_bytes,
            std::move(other), offset};
}

INSTANTIATE_TEST_SUITE_P(
    ReadFails, FilecompareServedFiles,
    testing::ValuesIn(in_every_place(std::vector<served_case>{
        failing_at(0), failing_at(1), failing_at(4096), failing_at(262143), failing_at(262144),
        failing_at(262145), failing_at(300000), failing_at(600000),
        failing_at(70000, long_changed, "size-0."),
        {"after_the_other_file_ended", "fails-at-9000.data", long_bytes, long_bytes.substr(0, 5000),
         9000},
        // The read that finds the end is the file's last: a failing byte past it is never met.
        {"past_its_own_end", "fails-at-9000.data", long_bytes.substr(0, 5000), long_bytes}})),
    by_name{});

// Both files fail to read: reading byte by byte meets the failure at the
// earlier byte first, and at the same byte the first file's, as the first
// file is read first.
struct both_fail_case {
    const char* name;
    std::size_t first_fails_at;
    std::size_t second_fails_at;
};

class FilecompareBothReadsFail : public testing::TestWithParam<both_fail_case> {};

TEST_P(FilecompareBothReadsFail, TheFailureMetFirstIsReported)
{
    SKIP_WITHOUT_FAULTY_FS();
    const auto& c = GetParam();
    faulty_mount mount;
    const std::string first_as = "fails-at-" + std::to_string(c.first_fails_at) + ".first";
    const std::string second_as = "fails-at-" + std::to_string(c.second_fails_at) + ".second";
    write_file(mount.backing(first_as), long_bytes);
    write_file(mount.backing(second_as), long_changed);

    auto result = compare_in("/", {mount.served(first_as), mount.served(second_as)});

    std::string reported =
        c.first_fails_at <= c.second_fails_at
            ? error_line("./filecompare", "Can not read first file:", mount.served(first_as))
            : error_line("./filecompare", "Can not read second file:", mount.served(second_as));
    EXPECT_PRED_FORMAT2(same_bytes, result.out,
                        expected_lines(long_bytes, long_changed,
                                       std::min(c.first_fails_at, c.second_fails_at)) +
                            reported);
    EXPECT_EQ(result.status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, FilecompareBothReadsFail,
    testing::Values(both_fail_case{"both_at_the_start", 0, 0},
                    both_fail_case{"same_byte", 5000, 5000},
                    both_fail_case{"same_byte_further_on", 600000, 600000},
                    both_fail_case{"first_earlier", 5000, 9000},
                    both_fail_case{"second_earlier", 9000, 5000},
                    both_fail_case{"first_earlier_by_one", 262144, 262145},
                    both_fail_case{"second_earlier_by_one", 262145, 262144},
                    both_fail_case{"second_earlier_by_far", 600000, 300000}),
    by_name{});

// A read still running when its program ends is left behind by it. The
// FUSE file system notes such a read of a slow file ("slow-N."), and a run
// killed in the middle of one shows that it does. Every way a comparison
// of two regular files ends, while reads of it are on their way, must
// wait for them first.
TEST(FilecompareReadsAtTheEnd, NoReadIsLeftRunning)
{
    SKIP_WITHOUT_FAULTY_FS();
    const std::string a_mebibyte(1 << 20, 'a');
    {
        faulty_mount mount;
        write_file(mount.backing("slow-400.data"), a_mebibyte);
        run_options options;
        options.timeout = milliseconds{100};

        auto killed = compare_in("/", {mount.served("slow-400.data"), "/etc/hostname"}, options);

        ASSERT_TRUE(killed.timed_out);
        ASSERT_TRUE(exists(mount.backing("abandoned-reads")));
    }
    run_options to_a_full_disk;
    to_a_full_disk.output_path = "/dev/full";
    struct {
        const char* name;
        std::string first_as;  // each served, or a regular file when empty
        std::string second_as;
        std::string first;
        std::string second;
        run_options options;
        int status;
    } cases[] = {
        // The files agree for longer than the reads ahead reach, so that the
        // reads of the differing blocks are made in order, the first of them
        // before those ahead of it, which are still on their way when the
        // first write fails.
        {"a_failed_write", "", "slow-100.second", a_mebibyte + a_mebibyte,
         a_mebibyte + std::string(1 << 20, 'b'), to_a_full_disk, 1},
        {"a_failed_write_the_first_file_slow", "slow-100.first", "", a_mebibyte + a_mebibyte,
         a_mebibyte + std::string(1 << 20, 'b'), to_a_full_disk, 1},
        {"a_read_error_in_the_other_file", "fails-at-300000.first", "slow-100.second", long_bytes,
         long_changed, {}, 1},
        {"the_end_of_both", "", "slow-100.second", a_mebibyte, a_mebibyte, {}, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        faulty_mount mount;
        temp_dir dir;
        auto given = [&](const std::string& served_as, const char* name, const std::string& bytes) {
            if (served_as.empty()) {
                write_file(dir / name, bytes);
                return dir / name;
            }
            write_file(mount.backing(served_as), bytes);
            return mount.served(served_as);
        };
        std::string first = given(c.first_as, "first", c.first);
        std::string second = given(c.second_as, "second", c.second);
        c.options.timeout = milliseconds{60000};

        auto result = compare_in("/", {first, second}, c.options);

        EXPECT_EQ(result.status, c.status);
        EXPECT_FALSE(exists(mount.backing("abandoned-reads")))
            << read_file(mount.backing("abandoned-reads"));
    }
}

// ------------------------------------------- who reads, and how far ahead

// What only costs speed is seen in who makes the reads of two files served
// as "noted." and how far they go: the FUSE file system notes each read
// with its offset and the thread that made it.
struct noted_read {
    std::string file;
    off_t offset;
    bool by_the_comparing_thread;  // the program's first thread
};

std::vector<noted_read> noted_reads(const faulty_mount& mount)
{
    std::istringstream lines(read_file(mount.backing("noted-reads")));
    std::vector<noted_read> reads;
    std::string file;
    off_t offset = 0;
    long thread = 0, process = 0;
    while (lines >> file >> offset >> thread >> process)
        reads.push_back({file, offset, thread == process});
    return reads;
}

// Two served files of 4 MiB, held to `processors` (taskset's list). They
// differ in every byte of their first 64 KiB, and in their last byte.
// Before each write of the first block's lines the program waits until no
// read is running, and the pairs after it wait for the threads that had
// nothing left to do.
run_result compare_noted(const faulty_mount& mount, const std::string& processors,
                         const std::string& first_as = "noted.first")
{
    const std::string bytes = random_bytes(4 << 20, 41);
    std::string other = changed(bytes, {bytes.size()});
    for (std::size_t i = 0; i < 65536; ++i)
        other[i] = static_cast<char>(other[i] ^ 0x21);
    write_file(mount.backing(first_as), bytes);
    write_file(mount.backing("noted.second"), other);
    run_options options;
    options.args = {"-c", processors, filecompare, mount.served(first_as),
                    mount.served("noted.second")};
    options.argv0 = "./filecompare";
    options.cwd = "/";
    options.input = "";
    return run("/usr/bin/taskset", options);
}

std::string processor_list(const std::vector<int>& processors)
{
    std::string list;
    // Appended a piece at a time: g++ 12 for armhf takes a literal put in
    // front of a number's text for an overlapping copy (-Wrestrict).
    for (int processor : processors) {
        if (!list.empty())
            list += ',';
        list += std::to_string(processor);
    }
    return list;
}

// Threads would only add hand-overs to the one processor's work.
TEST(FilecompareReadingThreads, OnOneProcessorTheComparingThreadMakesEveryRead)
{
    SKIP_WITHOUT_FAULTY_FS();
    faulty_mount mount;

    auto result = compare_noted(mount, processor_list(first_processors(1)));

    ASSERT_EQ(result.status, 0);
    auto reads = noted_reads(mount);
    ASSERT_FALSE(reads.empty());
    for (const auto& read : reads)
        EXPECT_TRUE(read.by_the_comparing_thread) << read.file << " at " << read.offset;
}

// On two processors one thread is started beside the comparing one: it
// takes pairs handed out, those of the second MiB on too, and the
// comparing thread compares those that it has not taken yet rather than
// wait for it, past the first pair, which it compares alone.
TEST(FilecompareReadingThreads, OnTwoProcessorsBothThreadsMakeReadsSentAhead)
{
    SKIP_WITHOUT_FAULTY_FS();
    std::vector<int> processors = first_processors(2);
    if (processors.size() < 2)
        GTEST_SKIP() << "this test may run on one processor only";
    faulty_mount mount;

    auto result = compare_noted(mount, processor_list(processors));

    ASSERT_EQ(result.status, 0);
    auto reads = noted_reads(mount);
    auto by_another_thread = [](const noted_read& read) {
        return !read.by_the_comparing_thread && read.offset >= (1 << 20);
    };
    auto by_the_comparing_thread_ahead = [](const noted_read& read) {
        return read.by_the_comparing_thread && read.offset >= 262144;
    };
    EXPECT_TRUE(std::any_of(reads.begin(), reads.end(), by_another_thread));
    EXPECT_TRUE(std::any_of(reads.begin(), reads.end(), by_the_comparing_thread_ahead));
}

// A pair of blocks is read by whichever thread takes it, once: an equal
// pair costs one read of each of its blocks, and so does one that differs,
// however far the threads had read past it when its lines were written,
// up to the last block of each file.
TEST(FilecompareReadingThreads, EachBlockIsReadOnce)
{
    SKIP_WITHOUT_FAULTY_FS();
    std::vector<int> processors = first_processors(2);
    if (processors.size() < 2)
        GTEST_SKIP() << "this test may run on one processor only";
    faulty_mount mount;
    const std::string bytes = random_bytes(4 << 20, 43);
    const std::string other = changed(bytes, {(1 << 20) + 5, (2 << 20) + 5, (3 << 20) + 5});
    write_file(mount.backing("noted.first"), bytes);
    write_file(mount.backing("noted.second"), other);
    run_options options;
    options.args = {"-c", processor_list(processors), filecompare, mount.served("noted.first"),
                    mount.served("noted.second")};
    options.cwd = "/";
    options.input = "";

    auto result = run("/usr/bin/taskset", options);

    EXPECT_PRED_FORMAT2(same_bytes, result.out, expected_output(bytes, other));
    std::set<std::pair<std::string, off_t>> read_once;
    for (const auto& read : noted_reads(mount))
        EXPECT_TRUE(read_once.insert({read.file, read.offset}).second) << read.file << " at " << read.offset;
    const off_t last_block = (off_t{4} << 20) - 131072;
    EXPECT_EQ(read_once.count({"noted.first", last_block}), 1u);
    EXPECT_EQ(read_once.count({"noted.second", last_block}), 1u);
}

// ------------------------------------------ threads for the processors it may use

// Where the control groups with `controller` are made: its own hierarchy of
// version 1, or version 2's where its root hands the controller down.
// Empty where neither is mounted.
std::string hierarchy_with(const std::string& controller)
{
    auto lists = [](const std::string& list, char separator, const std::string& word) {
        return (separator + list + separator).find(separator + word + separator) != std::string::npos;
    };
    std::istringstream mounts(read_file("/proc/self/mountinfo"));
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mount_point, word, type, source, options;
        fields >> id >> parent >> device >> root >> mount_point;
        while (fields >> word && word != "-") {
        }
        fields >> type >> source >> options;
        if (type == "cgroup" && lists(options, ',', controller))
            return mount_point;
        if (type == "cgroup2") {
            std::string handed_down = read_file(mount_point + "/cgroup.subtree_control");
            if (!handed_down.empty() && handed_down.back() == '\n')
                handed_down.pop_back();
            if (lists(handed_down, ' ', controller))
                return mount_point;
        }
    }
    return "";
}

// Writes a control group's setting, as the kernel takes it: in one write.
bool set_in_group(const std::string& path, const std::string& value)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool written = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    close(fd);
    return written;
}

// A control group of the test's own, `name` below `parent`; removed, once
// no process is left in it, with the groups made below it.
struct made_group {
    std::string path;
    bool made;
    made_group(const std::string& parent, const std::string& name)
        : path(parent + "/" + name), made(!parent.empty() && mkdir(path.c_str(), 0755) == 0)
    {
    }
    ~made_group()
    {
        if (made)
            rmdir(path.c_str());
    }
    made_group(const made_group&) = delete;
    made_group& operator=(const made_group&) = delete;
};

// A group for the test below the hierarchy's top, the program's own group
// of the quota inside it, and the group its tasks are counted in: the own
// one where one hierarchy has both controllers, one of the pids hierarchy's
// otherwise.
struct quota_groups {
    made_group above;
    made_group own;
    bool one_hierarchy;
    made_group counted;
    quota_groups(const std::string& cpu_hierarchy, const std::string& pids_hierarchy, const std::string& row)
        : above(cpu_hierarchy, "filecompare-test-" + std::to_string(getpid()) + "-" + row),
          own(enable_controllers(above) ? above.path : "", "own"),
          one_hierarchy(pids_hierarchy == cpu_hierarchy),
          counted(one_hierarchy ? "" : pids_hierarchy, "filecompare-test-" + std::to_string(getpid()) + "-" + row)
    {
    }
    const std::string& counting() const { return one_hierarchy ? own.path : counted.path; }

    // Version 2 hands the controllers down one group at a time, and counts
    // the tasks of the program's own group there.
    static bool enable_controllers(const made_group& group)
    {
        if (group.made && exists(group.path + "/cgroup.subtree_control"))
            set_in_group(group.path + "/cgroup.subtree_control", "+cpu +pids");
        return group.made;
    }
};

// A CPU quota of `processors` in tenths, none where it is 0, for a period
// of 100 ms, in either version's files.
bool set_quota(const made_group& group, int tenths)
{
    std::string quota = tenths == 0 ? "-1" : std::to_string(tenths * 10000);
    if (exists(group.path + "/cpu.max"))
        return set_in_group(group.path + "/cpu.max", (tenths == 0 ? "max" : quota) + " 100000");
    return set_in_group(group.path + "/cpu.cfs_period_us", "100000") &&
           set_in_group(group.path + "/cpu.cfs_quota_us", quota);
}

// A hierarchy of control groups mounted anew in the program's mount
// namespace, at a folder of the test's, with a tmpfs over it that holds
// these files: the program finds the hierarchy in its mountinfo, and the
// files where its groups are.
struct hierarchy_over {
    const char* what;                   // as a skip names it
    std::vector<std::string> mounting;  // mount's arguments before the folder
    std::vector<std::pair<const char*, const char*>> files;
};

// Version 2's, holding a quota of one processor.
const hierarchy_over version_2_held_to_one{
    "a cgroup2 hierarchy",
    {"-t", "cgroup2", "cgroup2"},
    {{"cgroup.controllers", "cpuset cpu pids\n"}, {"cpu.max", "100000 100000\n"}}};
// A version 1 hierarchy of the cpuset controller alone, which is no cpu
// controller for all that its name starts with one, holding the quota
// files of one processor.
const hierarchy_over cpuset_alone_with_quota_files{
    "a cgroup v1 hierarchy of the cpuset controller",
    {"-t", "cgroup", "-o", "cpuset", "cgroup"},
    {{"cpu.cfs_quota_us", "100000\n"}, {"cpu.cfs_period_us", "100000\n"}, {"cpuset.cpus", "0-1023\n"}}};

struct quota_case {
    const char* name;
    int tenths_above;  // the quota of the group above the program's; 0: none
    int own_tenths;    // the quota of the program's own group; 0: none
    std::size_t file_size;
    int threads;  // reading threads started; -1: as many as are worth it
    std::size_t second_file_size = 0;  // 0: as large as the first
    // Whether the group above is what the program sees mounted, as a
    // container sees its own group: a mount whose root is that group.
    bool above_mounted_alone = false;
    // A hierarchy the program sees beside the host's; none where null.
    const hierarchy_over* mounted_hierarchy = nullptr;
};

void PrintTo(const quota_case& c, std::ostream* os)
{
    *os << c.name;
}

class FilecompareThreadsStarted : public testing::TestWithParam<quota_case> {};

// The process is started in a group of its own with the row's quota, below
// one with the quota above it, and in a group that counts its threads: the
// most tasks it held at once, less the program's first thread. It runs in
// a mount namespace of its own, where the row may mount a group, or a
// hierarchy beside the host's.
TEST_P(FilecompareThreadsStarted, FollowTheProcessorsItMayUseAndTheSizeOfTheFiles)
{
    const quota_case& c = GetParam();
    const int most_worth_starting = 7;
    std::string cpu_hierarchy = hierarchy_with("cpu"), pids_hierarchy = hierarchy_with("pids");
    if (cpu_hierarchy.empty() || pids_hierarchy.empty())
        GTEST_SKIP() << "no control group hierarchy with the cpu and pids controllers is mounted";
    quota_groups groups(cpu_hierarchy, pids_hierarchy, c.name);
    const made_group& above = groups.above;
    const made_group& own = groups.own;
    bool one_hierarchy = groups.one_hierarchy;
    const std::string& counting = groups.counting();
    // Where the group above is mounted over the hierarchy, the groups below
    // it are seen under the hierarchy's mount point.
    std::string counting_seen = counting;
    if (c.above_mounted_alone && one_hierarchy)
        counting_seen = cpu_hierarchy + counting.substr(above.path.size());
    if (!own.made || !set_quota(above, c.tenths_above) || !set_quota(own, c.own_tenths))
        GTEST_SKIP() << "control groups with a CPU quota cannot be made here (as root only)";
    if (!exists(counting + "/pids.peak"))
        GTEST_SKIP() << "this kernel's pids controller has no pids.peak to count threads by";
    std::string first = random_bytes(c.file_size, 51);
    std::string second = c.second_file_size == 0 ? first : random_bytes(c.second_file_size, 52);
    file_pair files(regular_files, first, second);
    // The row's hierarchy is mounted first, before the program is in any
    // group of the test's; where it cannot be, the shell ends with 77.
    temp_dir hierarchy, hierarchy_files;
    std::string mount_hierarchy;
    if (c.mounted_hierarchy != nullptr) {
        for (const auto& [file, content] : c.mounted_hierarchy->files)
            write_file(hierarchy_files / file, content);
        for (const std::string& word : c.mounted_hierarchy->mounting)
            mount_hierarchy += word + " ";
        mount_hierarchy = "{ mount " + mount_hierarchy +
                          "\"$5\" && mount -t tmpfs tmpfs \"$5\" && cp \"$6\"/* \"$5\"; } || exit 77; ";
    }
    run_options options;
    // The group above is mounted over the hierarchy, in a mount namespace
    // of the program's own, once the program is in its group of the quota
    // and before it is in the counting one, which would count the mount.
    std::string mount_above = c.above_mounted_alone ? "mount --bind \"$3\" \"$4\" && " : "";
    options.args = {"-m", "--propagation", "private", "sh", "-c",
                    mount_hierarchy + "echo $$ >\"$1/cgroup.procs\" && " + mount_above +
                        "echo $$ >\"$2/cgroup.procs\" && shift 6 && exec \"$@\"",
                    "sh", own.path, counting_seen, above.path, cpu_hierarchy, hierarchy.path(),
                    hierarchy_files.path(), filecompare, files.first(), files.second()};
    options.cwd = files.dir().path();
    options.input = "";
    // In a sanitized build, the leak check at the end holds the program's
    // threads from a task of its own, which would be counted too.
    options.env = {"ASAN_OPTIONS=detect_leaks=0"};

    auto result = run("/usr/bin/unshare", options);

    if (result.status == 77)
        GTEST_SKIP() << c.mounted_hierarchy->what << " cannot be mounted here";
    EXPECT_PRED_FORMAT2(same_bytes, result.out, expected_output(first, second));
    EXPECT_EQ(result.status, 0) << result.err;
    int expected = c.threads >= 0 ? c.threads : std::min(processors_it_may_run_on() - 1, most_worth_starting);
    EXPECT_EQ(std::stoi(read_file(counting + "/pids.peak")) - 1 - threads_of_the_emulator(), expected);
}

const std::size_t two_blocks = 2 * 262144;
// A group of version 1 may hold no larger quota than the one above it.
const std::vector<quota_case> quota_cases = {
    {"no_quota", 0, 0, std::size_t{1} << 20, -1},
    {"one_processor", 0, 10, std::size_t{1} << 20, 0},
    {"two_processors", 0, 20, std::size_t{1} << 20, 1},
    {"three_processors", 0, 30, std::size_t{1} << 20, 2},
    {"one_and_a_half_rounded_up", 0, 15, std::size_t{1} << 20, 1},
    {"one_and_a_quarter_rounded_down", 0, 12, std::size_t{1} << 20, 0},
    {"a_tenth_still_one", 0, 1, std::size_t{1} << 20, 0},
    {"one_above_none_of_its_own", 10, 0, std::size_t{1} << 20, 0},
    {"three_above_two_of_its_own", 30, 20, std::size_t{1} << 20, 1},
    {"files_of_960_bytes", 0, 0, 960, 0},
    {"files_of_two_blocks", 0, 0, two_blocks, 0},
    {"files_a_byte_past_two_blocks", 0, 0, two_blocks + 1, -1},
    {"its_own_below_a_group_mounted_as_in_a_container", 0, 10, std::size_t{1} << 20, 0, 0, true},
    {"a_small_file_beside_a_large_one", 0, 0, 960, -1, std::size_t{1} << 20},
    {"a_large_file_beside_a_small_one", 0, 0, std::size_t{1} << 20, -1, 960},
    {"cpu_max_of_version_2_beside_version_1", 0, 0, std::size_t{1} << 20, 0, 0, false,
     &version_2_held_to_one},
    {"quota_files_of_a_cpuset_hierarchy_ignored", 0, 0, std::size_t{1} << 20, -1, 0, false,
     &cpuset_alone_with_quota_files},
};

// The rows this machine holds. A row whose program starts n reading
// threads shows its rule (a quota, files too small for threads) only where
// the processors alone would give it more: where it may run on n + 2 or
// more. One that starts as many as are worth it needs two. Two processors
// hold every row that starts none, a quota of one among them.
std::vector<quota_case> quota_cases_of_this_machine()
{
    std::vector<quota_case> rows;
    for (const quota_case& c : quota_cases)
        if (processors_it_may_run_on() >= (c.threads >= 0 ? c.threads + 2 : 2))
            rows.push_back(c);
    return rows;
}
INSTANTIATE_TEST_SUITE_P(Quotas, FilecompareThreadsStarted, testing::ValuesIn(quota_cases_of_this_machine()),
                         by_name{});
// Held to one processor, no row shows a quota.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FilecompareThreadsStarted);

// /proc/self/mountinfo writes a blank, a tab, a newline and a backslash in
// a path as \040, \011, \012 and \134. The hierarchy with the cpu
// controller is seen at a folder whose name holds all four, in a mount
// namespace of the program's own, and its own mount point is covered by an
// empty file system (a mount of the parent namespace cannot be taken away
// from a user namespace): the quota of one processor of its group there is
// found all the same, and no thread is started.
TEST(FilecompareQuotaMounts, AreFoundAtAPathWithBytesThatMountinfoEscapes)
{
    if (processors_it_may_run_on() < 2)
        GTEST_SKIP() << "held to one processor, where no quota could hold it to fewer";
    std::string cpu_hierarchy = hierarchy_with("cpu"), pids_hierarchy = hierarchy_with("pids");
    if (cpu_hierarchy.empty() || pids_hierarchy.empty())
        GTEST_SKIP() << "no control group hierarchy with the cpu and pids controllers is mounted";
    quota_groups groups(cpu_hierarchy, pids_hierarchy, "escaped");
    bool one_hierarchy = groups.one_hierarchy;
    if (!groups.own.made || !set_quota(groups.own, 10))
        GTEST_SKIP() << "control groups with a CPU quota cannot be made here (as root only)";
    const std::string& counting = groups.counting();
    if (!exists(counting + "/pids.peak"))
        GTEST_SKIP() << "this kernel's pids controller has no pids.peak to count threads by";
    temp_dir mounts;
    const std::string escaped_folder = mounts / "cpu groups\t\n\\ here";
    ASSERT_EQ(mkdir(escaped_folder.c_str(), 0755), 0);
    // Where both are one hierarchy, its groups are seen under the new mount.
    std::string counting_seen = one_hierarchy ? escaped_folder + counting.substr(cpu_hierarchy.size()) : counting;
    const std::string bytes = random_bytes(std::size_t{1} << 20, 53);
    file_pair files(regular_files, bytes, bytes);
    run_options options;
    options.args = {"-m", "--propagation", "private", "sh", "-c",
                    "echo $$ >\"$1/cgroup.procs\" && mount --bind \"$3\" \"$4\" && mount -t tmpfs none \"$3\" && "
                    "echo $$ >\"$2/cgroup.procs\" && shift 4 && exec \"$@\"",
                    "sh", groups.own.path, counting_seen, cpu_hierarchy, escaped_folder, filecompare, files.first(),
                    files.second()};
    options.cwd = files.dir().path();
    options.input = "";
    options.env = {"ASAN_OPTIONS=detect_leaks=0"};

    auto result = run("/usr/bin/unshare", options);

    EXPECT_PRED_FORMAT2(same_bytes, result.out, identical);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(std::stoi(read_file(counting + "/pids.peak")) - 1 - threads_of_the_emulator(), 0);
}

// ------------------------------------------------------------ sparse files

// The same bytes with every zero written out.
std::string written_out(off_t size, const std::vector<std::pair<off_t, std::string>>& pieces)
{
    std::string bytes(static_cast<std::size_t>(size), '\0');
    for (const auto& [offset, piece] : pieces)
        bytes.replace(static_cast<std::size_t>(offset), piece.size(), piece);
    return bytes;
}

const off_t mebibyte = off_t{1} << 20;
const off_t gibibyte = off_t{1} << 30;

// A small sparse file against the same bytes written out, given as a
// regular file or through a pipe, first or second.
struct sparse_case {
    const char* name;
    std::vector<std::pair<off_t, std::string>> sparse;   // its pieces
    std::vector<std::pair<off_t, std::string>> written;  // the other's
    std::string expected_when_sparse_first;
    std::string expected_when_sparse_second;
};

class FilecompareSparse : public testing::TestWithParam<row_placed<sparse_case>> {};

TEST_P(FilecompareSparse, HolesReadAsZeros)
{
    const auto& [name, c, other_as, sparse_first] = GetParam();
    const off_t size = 4 * mebibyte;
    temp_dir dir;
    write_sparse(dir / "sparse", size, c.sparse);
    std::unique_ptr<fed_pipe> pipe;
    std::string other = "written";
    if (other_as == file_kind::pipe) {
        pipe = std::make_unique<fed_pipe>(written_out(size, c.written));
        other = pipe->path();
    } else {
        write_file(dir / other, written_out(size, c.written));
    }

    auto result = compare_in(dir.path(), sparse_first ? std::vector<std::string>{"sparse", other}
                                                      : std::vector<std::string>{other, "sparse"});

    EXPECT_PRED_FORMAT2(same_bytes, result.out,
              sparse_first ? c.expected_when_sparse_first : c.expected_when_sparse_second);
    EXPECT_EQ(result.status, 0);
}

const std::vector<std::pair<off_t, std::string>> scattered = {
    {0, "head"}, {mebibyte + 5, "middle"}, {4 * mebibyte - 4, "tail"}};

INSTANTIATE_TEST_SUITE_P(
    Holes, FilecompareSparse,
    testing::ValuesIn(in_every_place(std::vector<sparse_case>{
        {"hole_against_written_zeros", scattered, scattered, identical, identical},
        {"byte_inside_a_hole",
         {{0, "head"}, {2 * mebibyte + 3, "x"}, {4 * mebibyte - 4, "tail"}},
         {{0, "head"}, {4 * mebibyte - 4, "tail"}},
         std::string("Byte 2097156:  x \0\n", 19),
         std::string("Byte 2097156:  \0 x\n", 19)},
        {"zero_inside_written_bytes",
         {{0, "head"}, {4 * mebibyte - 4, "tail"}},
         {{0, "head"}, {2 * mebibyte, "ab"}, {4 * mebibyte - 4, "tail"}},
         std::string("Byte 2097153:  \0 a\nByte 2097154:  \0 b\n", 38),
         std::string("Byte 2097153:  a \0\nByte 2097154:  b \0\n", 38)}})),
    by_name{});

// Two regular files that are sparse far past four gibibytes: what is a
// hole in both is never read, and a byte deep inside a hole of one is found
// at its own position.
TEST(FilecompareSparseFiles, PositionsDeepInsideHolesAreExact)
{
    temp_dir dir;
    const off_t size = 16 * gibibyte;
    const std::string data = random_bytes(static_cast<std::size_t>(mebibyte), 31);
    const std::vector<std::pair<off_t, std::string>> pieces = {
        {0, data}, {7 * gibibyte + 5, data}, {size - mebibyte, data}};
    write_sparse(dir / "image", size, pieces);
    write_sparse(dir / "twin", size, pieces);
    auto with = [&](std::vector<std::pair<off_t, std::string>> more) {
        more.insert(more.begin(), pieces.begin(), pieces.end());
        return more;
    };
    write_sparse(dir / "marked", size, with({{5 * gibibyte + 3, "x"}, {9 * gibibyte, "yz"}}));

    struct {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {{"image", "twin"}, identical},
        {{"image", "marked"},
         std::string("Byte 5368709124:  \0 x\nByte 9663676417:  \0 y\nByte 9663676418:  \0 z\n", 66)},
        {{"marked", "image"},
         std::string("Byte 5368709124:  x \0\nByte 9663676417:  y \0\nByte 9663676418:  z \0\n", 66)},
    };
    for (const auto& c : cases) {
        auto result = compare_in(dir.path(), c.args);

        EXPECT_PRED_FORMAT2(same_bytes, result.out, c.expected) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(result.status, 0);
    }
}

// Positions as long as a file's size can make them, of 19 digits: two
// sparse files of 2^62 bytes and more, equal in 2 MiB of data up to the
// last 20,000 bytes before 2^62, from where they differ in every byte. The
// lines are of the longest forms and fill the program's buffer of lines
// many times, before and after the reads past 2^62.
TEST(FilecompareSparseFiles, TheLongestPositionsAreShownWhole)
{
    const std::string base = exists("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string first = base + "/filecompare-test-XXXXXX";
    int fd = mkstemp(first.data());
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string second = first + "-second";
    struct removed_at_the_end {
        std::vector<std::string> paths;
        ~removed_at_the_end()
        {
            for (const auto& path : paths)
                unlink(path.c_str());
        }
    } files{{first, second}};
    const off_t tail_at = (off_t{1} << 62) - 20000;
    const std::string equal = random_bytes(static_cast<std::size_t>(2 * mebibyte) - 20000, 42);
    const off_t equal_at = tail_at - static_cast<off_t>(equal.size());
    // Blanks against letters before 2^62, then every form of line, then
    // blanks where the first file has ended.
    std::string first_tail, second_tail;
    for (std::size_t i = 0; i < 20000; ++i) {
        first_tail += i % 2 == 0 ? ' ' : 'b';
        second_tail += i % 2 == 0 ? 'a' : ' ';
    }
    const std::string bytes = "a\n b";
    const std::string differing = " a\nc";
    for (std::size_t i = 0; i < 20000; ++i) {
        std::size_t which = (i * 7 + i / 5) % bytes.size();
        first_tail += bytes[which];
        second_tail += differing[which];
    }
    second_tail += std::string(20000, ' ');
    if (truncate(first.c_str(), tail_at) != 0)
        GTEST_SKIP() << base << " holds no file of 2^62 bytes";
    write_sparse(first, tail_at + static_cast<off_t>(first_tail.size()),
                 {{equal_at, equal}, {tail_at, first_tail}});
    write_sparse(second, tail_at + static_cast<off_t>(second_tail.size()),
                 {{equal_at, equal}, {tail_at, second_tail}});

    auto result = compare_in("/", {first, second});

    std::string expected = expected_lines(first_tail, second_tail, std::string::npos,
                                          static_cast<std::uint64_t>(tail_at) + 1);
    EXPECT_PRED_FORMAT2(same_bytes, result.out, expected);
    EXPECT_EQ(result.status, 0);
}

// Holes are skipped no further than a file's reported size; past it, and
// at the end of a hole that runs to it, reading decides where a file ends.
TEST(FilecompareSparseFiles, ReadingStillDecidesTheEnd)
{
    SKIP_WITHOUT_FAULTY_FS();
    temp_dir dir;
    write_sparse(dir / "hole", 8 * mebibyte, {});
    write_sparse(dir / "hole_then_x", 8 * mebibyte + 1, {{8 * mebibyte, "x"}});
    const std::string data = random_bytes(65536, 32);
    write_sparse(dir / "hole_64k", 65536, {});
    faulty_mount mount;
    write_file(mount.backing("size-0.data"), data);
    const std::string lying = mount.served("size-0.data");

    struct {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {{"hole", "hole_then_x"}, "Byte 8388609:  EOF x\n"},
        {{"hole_then_x", "hole"}, "Byte 8388609:  x EOF\n"},
        {{lying, "hole_64k"}, expected_output(data, std::string(65536, '\0'))},
        {{"hole_64k", lying}, expected_output(std::string(65536, '\0'), data)},
    };
    for (const auto& c : cases) {
        auto result = compare_in(dir.path(), c.args);

        EXPECT_PRED_FORMAT2(same_bytes, result.out, c.expected);
        EXPECT_EQ(result.status, 0);
    }
}

// Positions past what a signed and an unsigned 32-bit offset hold, each
// shown exactly, in two sparse files that differ in a byte or two there:
// on every processor the answer comes from the files' data, not from
// reading gibibytes of their holes.
struct large_file_case {
    const char* name;
    off_t first_size;
    std::vector<std::pair<off_t, std::string>> first;
    off_t second_size;
    std::vector<std::pair<off_t, std::string>> second;
    std::string expected;
};

class FilecompareLargeFiles : public testing::TestWithParam<large_file_case> {};

TEST_P(FilecompareLargeFiles, PositionsAreExact)
{
    const auto& c = GetParam();
    temp_dir dir;
    write_sparse(dir / "first", c.first_size, c.first);
    write_sparse(dir / "second", c.second_size, c.second);

    auto result = compare_in(dir.path(), {"first", "second"});

    EXPECT_PRED_FORMAT2(same_bytes, result.out, c.expected);
    EXPECT_EQ(result.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Positions, FilecompareLargeFiles,
    testing::Values(
        large_file_case{"one_byte_at_2500_mebibytes", 2600 * mebibyte, {{2500 * mebibyte, "A"}},
                        2600 * mebibyte, {{2500 * mebibyte, "B"}}, "Byte 2621440001:  A B\n"},
        large_file_case{"across_two_gibibytes", two_gib + 5, {{two_gib - 1, "ab"}}, two_gib + 5, {},
                        std::string("Byte 2147483648:  a \0\nByte 2147483649:  b \0\n", 44)},
        large_file_case{"across_four_gibibytes", four_gib + 5, {{four_gib - 1, "cd"}}, four_gib + 5,
                        {{four_gib - 1, "ce"}}, "Byte 4294967297:  d e\n"},
        large_file_case{"one_longer_past_four_gibibytes", four_gib + 2, {{four_gib + 1, "x"}}, four_gib + 1, {},
                        "Byte 4294967298:  x EOF\n"}),
    by_name{});

// ------------------------------------------ what two files share on the disk

// A program of the system's by name, in PATH or in the administrator's
// folders, which an ordinary user's PATH may lack; "" where neither holds it.
std::string system_tool(const std::string& name)
{
    std::string folders = getenv("PATH") != nullptr ? getenv("PATH") : "";
    folders += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::stringstream list(folders);
    for (std::string folder; std::getline(list, folder, ':');)
        if (!folder.empty() && access((folder + "/" + name).c_str(), X_OK) == 0)
            return folder + "/" + name;
    return "";
}

// Runs a system tool to its end; its first line of complaint, or "" when it
// succeeded.
std::string complaint_of(const std::vector<std::string>& command)
{
    run_options options;
    options.args.assign(command.begin() + 1, command.end());
    options.input = "";
    options.timeout = milliseconds{60000};
    auto result = run(command[0], options);
    if (result.status == 0)
        return "";
    std::string said = result.err.empty() ? result.out : result.err;
    said = said.substr(0, said.find('\n'));
    return said.empty() ? std::string("exit status ") + std::to_string(result.status) : said;
}

// A folder with a file system mounted on it for the life of this object,
// unmounted at its end, lazily where something still holds it.
class mounted_here {
public:
    mounted_here() = default;
    ~mounted_here()
    {
        if (!path_.empty() && !complaint_of({system_tool("umount"), path_}).empty())
            complaint_of({system_tool("umount"), "-l", path_});
    }
    mounted_here(const mounted_here&) = delete;
    mounted_here& operator=(const mounted_here&) = delete;

    // Mounts by `mount` with these words before the folder; what went wrong,
    // or "".
    std::string mount(std::vector<std::string> words, const std::string& path)
    {
        std::string mount_tool = system_tool("mount");
        if (mount_tool.empty())
            return "no mount command here";
        words.insert(words.begin(), mount_tool);
        words.push_back(path);
        std::string complaint = complaint_of(words);
        if (complaint.empty())
            path_ = path;
        return complaint;
    }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

// A file system of `type` (xfs, btrfs), made with these mount options on an
// image file of its own and mounted through a loop device for the life of
// this object: only root of the machine itself may, where the type's mkfs
// is installed. unavailable() says in one line why it could not be made.
class loop_mount {
public:
    explicit loop_mount(const std::string& type, const std::string& mount_options = "")
    {
        const std::string mkfs = system_tool("mkfs." + type);
        const char* package = type == "xfs" ? "xfsprogs" : "btrfs-progs";
        if (mkfs.empty()) {
            unavailable_ = "mkfs." + type + " is missing: apt-get install " + package + " adds it";
            return;
        }
        if (!exists("/dev/loop-control")) {
            unavailable_ = "no loop devices here (/dev/loop-control)";
            return;
        }
        // Sparse, so that the image takes on the disk only what is written.
        const std::string image = dir_ / (type + ".img");
        write_sparse(image, type == "xfs" ? 320 * (off_t{1} << 20) : 256 * (off_t{1} << 20), {});
        std::vector<std::string> make = {mkfs, "-q"};
        if (type == "xfs")
            make.insert(make.end(), {"-m", "reflink=1"});
        make.push_back(image);
        if (std::string complaint = complaint_of(make); !complaint.empty()) {
            unavailable_ = "mkfs." + type + " failed: " + complaint;
            return;
        }
        const std::string folder = dir_ / "mounted";
        mkdir(folder.c_str(), 0755);
        std::string options = mount_options.empty() ? std::string("loop") : "loop," + mount_options;
        if (!mount_.mount({"-t", type, "-o", options, image}, folder).empty())
            unavailable_ = "the kernel mounts no loop device for this user (root of the machine only)";
    }

    const std::string& unavailable() const { return unavailable_; }
    std::string operator/(std::string_view name) const { return mount_ / name; }

private:
    temp_dir dir_;
    std::string unavailable_;
    mounted_here mount_;
};

// A file of `from`'s blocks, none copied: a reflink, as cp --reflink makes.
void clone_file(const std::string& from, const std::string& to)
{
    int source = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int copy = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (source < 0 || copy < 0 || ioctl(copy, FICLONE, source) != 0)
        throw std::runtime_error("FICLONE " + from + " to " + to + ": " + std::strerror(errno));
    close(source);
    close(copy);
}

// `length` bytes of `from` at `from_offset` put at `to_offset` of `to` by
// sharing their blocks.
void clone_range(const std::string& from, off_t from_offset, const std::string& to, off_t to_offset,
                 off_t length)
{
    int source = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int copy = open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    file_clone_range range{source, static_cast<std::uint64_t>(from_offset),
                           static_cast<std::uint64_t>(length), static_cast<std::uint64_t>(to_offset)};
    if (source < 0 || copy < 0 || ioctl(copy, FICLONERANGE, &range) != 0)
        throw std::runtime_error("FICLONERANGE " + from + " to " + to + ": " + std::strerror(errno));
    close(source);
    close(copy);
}

// Writes bytes at `offset` into a file as a program does, leaving them in
// the page cache until the kernel writes them out; `synced` waits for that.
void write_at(const std::string& path, off_t offset, std::string_view bytes, bool synced)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || pwrite(fd, bytes.data(), bytes.size(), offset) != static_cast<ssize_t>(bytes.size()) ||
        (synced && fsync(fd) != 0))
        throw std::runtime_error("write into " + path);
    close(fd);
}

// The same through a shared mapping, by a process of its own that ends
// without msync: the pages are dirty in the page cache, and nothing else.
void write_through_mapping(const std::string& path, off_t offset, std::string_view bytes)
{
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("open " + path);
    pid_t child = fork();
    if (child == 0) {
        void* mapped = mmap(nullptr, static_cast<std::size_t>(offset) + bytes.size(), PROT_READ | PROT_WRITE,
                            MAP_SHARED, fd, 0);
        if (mapped == MAP_FAILED)
            _exit(1);
        std::memcpy(static_cast<char*>(mapped) + offset, bytes.data(), bytes.size());
        _exit(munmap(mapped, static_cast<std::size_t>(offset) + bytes.size()) == 0 ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    close(fd);
    if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("write through a mapping of " + path);
}

// The first extent of a file's map, as the file system has it on the disk
// once its dirty pages are written, or without `synced` as it is now.
fiemap_extent first_extent_of(const std::string& path, bool synced = true)
{
    // The extent follows the header in the one buffer the kernel fills.
    unsigned char request[sizeof(fiemap) + sizeof(fiemap_extent)] = {};
    fiemap header;
    std::memset(&header, 0, sizeof header);
    header.fm_length = FIEMAP_MAX_OFFSET;
    header.fm_flags = synced ? FIEMAP_FLAG_SYNC : 0;
    header.fm_extent_count = 1;
    std::memcpy(request, &header, sizeof header);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ioctl(fd, FS_IOC_FIEMAP, request) != 0)
        throw std::runtime_error("FIEMAP " + path);
    close(fd);
    std::memcpy(&header, request, sizeof header);
    fiemap_extent extent{};
    if (header.fm_mapped_extents != 1)
        throw std::runtime_error("FIEMAP " + path + ": no extent");
    std::memcpy(&extent, request + sizeof header, sizeof extent);
    return extent;
}

// A seccomp filter on this process and all it starts that fails every
// FIEMAP ioctl with `error`, as a container's profile may; false where the
// system takes no filter (qemu-user takes none).
bool refuse_extent_maps(int error)
{
    // The command is the second argument; the filter sees its low word.
    constexpr std::uint32_t command_word = offsetof(seccomp_data, args) + sizeof(std::uint64_t) +
                                           (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, command_word),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FS_IOC_FIEMAP, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A run of filecompare on two files, and how many bytes its reads took,
// counted by the kernel's accounting of the shell's children (rchar of
// /proc/<pid>/io, taken before and after it), which counts each read once,
// whether from the disk or the page cache. With `fiemap_error`, the shell
// runs under refuse_extent_maps.
struct counted_run {
    std::string out;
    int status;
    long long bytes_read;
    bool filter_refused;
};

const char* const counted_comparison = "cat /proc/$$/io >before; \"$0\" \"$1\" \"$2\" >out; status=$?; "
                                       "cat /proc/$$/io >after; exit $status";

counted_run compare_counting_reads(const std::string& first, const std::string& second, int fiemap_error = 0)
{
    temp_dir dir;
    int status = -1;
    if (fiemap_error == 0) {
        run_options options;
        options.args = {"-c", counted_comparison, filecompare, first, second};
        options.cwd = dir.path();
        options.input = "";
        status = run("/bin/sh", options).status;
    } else {
        pid_t child = fork();
        if (child == 0) {
            int input = open("/dev/null", O_RDONLY);
            if (!refuse_extent_maps(fiemap_error))
                _exit(125);
            if (input < 0 || dup2(input, 0) < 0 || chdir(dir.path().c_str()) != 0)
                _exit(126);
            execl("/bin/sh", "sh", "-c", counted_comparison, filecompare.c_str(), first.c_str(),
                  second.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
            throw std::runtime_error("the shell under a seccomp filter did not end");
        status = WEXITSTATUS(status);
        if (status == 125)
            return {"", status, 0, true};
    }
    auto read_in = [](const std::string& io) {
        auto at = io.find("rchar: ");
        return at == std::string::npos ? -1LL : std::stoll(io.substr(at + 7));
    };
    return {read_file(dir / "out"), status,
            read_in(read_file(dir / "after")) - read_in(read_file(dir / "before")), false};
}

// Why this system will not tell a program which file system a file of
// `type` lies on, or "" when it does: qemu-user passes neither of the
// ioctls that tell on to the kernel, and a program run under it reads both
// files whole.
std::string file_system_identity_refused(const std::string& path, const std::string& type)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    fsxattr flags{};
    btrfs_ioctl_fs_info_args identity{};
    bool told = fd >= 0 && (type == "xfs" ? ioctl(fd, FS_IOC_FSGETXATTR, &flags) == 0
                                          : ioctl(fd, BTRFS_IOC_FS_INFO, &identity) == 0);
    close(fd);
    return told ? "" : "the ioctl that tells a file's file system is refused (as qemu-user refuses it): reads not counted";
}

#define SKIP_UNLESS_MOUNTED(mount) \
    if (!(mount).unavailable().empty()) GTEST_SKIP() << (mount).unavailable()

struct shared_extents_case {
    const char* name;
    const char* type;
};

class FilecompareSharedExtents : public testing::TestWithParam<shared_extents_case> {};

// Reflinked copies keep their bytes in the blocks of their original: what
// both keep in the same blocks of one disk is passed over unread, the rest
// is read and compared, and the lines are those of the same bytes anywhere
// else. The whole pair is 64 MiB; the reads of a pair that differs in a few
// places come to a few blocks around each.
TEST_P(FilecompareSharedExtents, AreKnownEqualWithoutBeingRead)
{
    loop_mount disk(GetParam().type);
    SKIP_UNLESS_MOUNTED(disk);
    const std::size_t size = 32u << 20;
    const std::string image = random_bytes(size, 51);
    write_file(disk / "image", image);
    for (const char* copy : {"unchanged", "changed", "grown", "cut"})
        clone_file(disk / "image", disk / copy);
    std::string changed = image;
    const std::string block = random_bytes(4096, 52);
    changed.replace(5u << 20, block.size(), block);
    changed.back() = static_cast<char>(changed.back() ^ 0x20);
    write_at(disk / "changed", 5 << 20, block, false);
    write_at(disk / "changed", static_cast<off_t>(size) - 1, changed.substr(size - 1), true);
    write_at(disk / "grown", static_cast<off_t>(size), "tail", true);
    ASSERT_EQ(truncate((disk / "cut").c_str(), static_cast<off_t>(size) - 4096), 0);

    struct {
        const char* first;
        const char* second;
        std::string expected;
    } cases[] = {
        {"image", "unchanged", identical},
        {"image", "changed", expected_output(image, changed)},
        {"changed", "image", expected_output(changed, image)},
        {"image", "grown", "Byte 33554433:  EOF t\nByte 33554434:  EOF a\n"
                           "Byte 33554435:  EOF i\nByte 33554436:  EOF l\n"},
        {"cut", "image", expected_output(image.substr(0, size - 4096), image)},
    };
    const std::string refused = file_system_identity_refused(disk / "image", GetParam().type);
    for (const auto& c : cases) {
        auto result = compare_counting_reads(disk / c.first, disk / c.second);

        EXPECT_PRED_FORMAT2(same_bytes, result.out, c.expected) << c.first << " " << c.second;
        EXPECT_EQ(result.status, 0);
        if (refused.empty()) {
            EXPECT_LT(result.bytes_read, 4 << 20) << c.first << " " << c.second << ", of "
                                                    << 2 * size << " bytes";
        }
    }
    if (!refused.empty())
        GTEST_SKIP() << refused;
}

// Files that share nothing are not made to write their dirty pages out
// first: only where the cheap map finds shared extents in both is the exact
// one asked for. Two files just written, still in the page cache, are
// still waiting for the disk after their comparison (delayed allocation).
TEST_P(FilecompareSharedExtents, FilesSharingNothingAreNotWrittenOutFirst)
{
    loop_mount disk(GetParam().type);
    SKIP_UNLESS_MOUNTED(disk);
    const std::string bytes = random_bytes(1u << 20, 53);
    write_file(disk / "first", bytes);
    write_file(disk / "second", bytes);

    auto result = compare_in("/", {disk / "first", disk / "second"});

    EXPECT_PRED_FORMAT2(same_bytes, result.out, identical);
    for (const char* name : {"first", "second"})
        EXPECT_NE(first_extent_of(disk / name, false).fe_flags & FIEMAP_EXTENT_DELALLOC, 0u) << name;
}

// A btrfs snapshot is a subvolume of its own, with a device number of its
// own, on the same disk: a file compared with its snapshot after a change
// is read only where it changed.
TEST(FilecompareSnapshots, OnBtrfsAreReadOnlyWhereTheyChanged)
{
    loop_mount disk("btrfs");
    SKIP_UNLESS_MOUNTED(disk);
    const std::string btrfs = system_tool("btrfs");
    ASSERT_FALSE(btrfs.empty()) << "btrfs-progs brings mkfs.btrfs with btrfs";
    ASSERT_EQ(complaint_of({btrfs, "-q", "subvolume", "create", disk / "volume"}), "");
    const std::size_t size = 16u << 20;
    const std::string image = random_bytes(size, 54);
    std::string changed = image;
    changed.replace(7u << 20, 3, "new");
    write_at((write_file(disk / "volume/image", ""), disk / "volume/image"), 0, image, true);
    ASSERT_EQ(complaint_of({btrfs, "-q", "subvolume", "snapshot", disk / "volume", disk / "snapshot"}), "");
    write_at(disk / "volume/image", 7 << 20, "new", true);
    struct stat volume {}, snapshot {};
    ASSERT_EQ(stat((disk / "volume/image").c_str(), &volume), 0);
    ASSERT_EQ(stat((disk / "snapshot/image").c_str(), &snapshot), 0);
    ASSERT_NE(volume.st_dev, snapshot.st_dev);

    auto result = compare_counting_reads(disk / "snapshot/image", disk / "volume/image");

    EXPECT_PRED_FORMAT2(same_bytes, result.out, expected_output(image, changed));
    EXPECT_EQ(result.status, 0);
    if (std::string refused = file_system_identity_refused(disk / "volume/image", "btrfs"); !refused.empty())
        GTEST_SKIP() << refused;
    EXPECT_LT(result.bytes_read, 4 << 20) << "of " << 2 * size << " bytes";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, FilecompareSharedExtents,
                         testing::Values(shared_extents_case{"xfs", "xfs"},
                                         shared_extents_case{"btrfs", "btrfs"}),
                         by_name{});

// Where the extent map is refused, however it is refused, both files are
// read whole and compared as anywhere else.
TEST(FilecompareRefusedMaps, LeaveBothFilesToBeReadWhole)
{
    loop_mount disk("xfs");
    SKIP_UNLESS_MOUNTED(disk);
    const std::size_t size = 8u << 20;
    const std::string image = random_bytes(size, 71);
    std::string changed = image;
    changed.replace(3u << 20, 4, "four");
    write_file(disk / "image", image);
    clone_file(disk / "image", disk / "copy");
    write_at(disk / "copy", 3 << 20, "four", true);

    for (int error : {ENOTTY, EOPNOTSUPP, EINVAL, EBADR, EPERM}) {
        auto result = compare_counting_reads(disk / "image", disk / "copy", error);
        if (result.filter_refused)
            GTEST_SKIP() << "no seccomp filter is taken here (as qemu-user takes none)";

        EXPECT_PRED_FORMAT2(same_bytes, result.out, expected_output(image, changed)) << std::strerror(error);
        EXPECT_EQ(result.status, 0);
        EXPECT_GE(result.bytes_read, static_cast<long long>(2 * size)) << std::strerror(error);
    }
}

// Two files whose extent maps say they share blocks where the bytes differ,
// each made by `make` in mounts it keeps; one that cannot be made here says
// why in `unavailable`.
struct untrusted_pair {
    std::vector<std::unique_ptr<loop_mount>> disks;
    std::unique_ptr<temp_dir> folder;
    std::unique_ptr<mounted_here> overlay;
    std::string first, second;
    std::string first_bytes, second_bytes;
    std::string unavailable;

    // A disk of its own, mounted; nullptr, with the reason noted, where
    // none can be had.
    loop_mount* new_disk(const std::string& type, const std::string& options = "")
    {
        disks.push_back(std::make_unique<loop_mount>(type, options));
        if (disks.back()->unavailable().empty())
            return disks.back().get();
        unavailable = disks.back()->unavailable();
        return nullptr;
    }
};

struct untrusted_map_case {
    const char* name;
    void (*make)(untrusted_pair&);
};

void PrintTo(const untrusted_map_case& c, std::ostream* os)
{
    *os << c.name;
}

const std::size_t pair_size = 4u << 20;

// An image and its reflinked copy, written out, on a disk of `type`.
loop_mount* image_and_copy(untrusted_pair& pair, const std::string& type)
{
    loop_mount* disk = pair.new_disk(type);
    if (disk == nullptr)
        return nullptr;
    pair.first = *disk / "image";
    pair.second = *disk / "copy";
    pair.first_bytes = random_bytes(pair_size, 61);
    pair.second_bytes = pair.first_bytes;
    write_file(pair.first, pair.first_bytes);
    clone_file(pair.first, pair.second);
    return disk;
}

// The copy's bytes at these offsets changed, as `change` writes them.
template <typename Change>
void change_the_copy(untrusted_pair& pair, Change change)
{
    for (std::size_t offset : {std::size_t{1} << 20, (std::size_t{1} << 20) + 4096 * 7 + 5, pair_size - 1}) {
        std::string changed = "Qz";
        changed.resize(std::min<std::size_t>(2, pair_size - offset));
        pair.second_bytes.replace(offset, changed.size(), changed);
        change(pair.second, static_cast<off_t>(offset), changed);
    }
}

void written_in_the_page_cache(untrusted_pair& pair, const std::string& type)
{
    if (image_and_copy(pair, type) != nullptr)
        change_the_copy(pair, [](const std::string& path, off_t offset, const std::string& bytes) {
            write_at(path, offset, bytes, false);
        });
}

void written_through_a_shared_mapping(untrusted_pair& pair, const std::string& type)
{
    if (image_and_copy(pair, type) != nullptr)
        change_the_copy(pair, write_through_mapping);
}

// Text that compresses well, different in each 4 KiB block.
std::string compressible(std::size_t size)
{
    std::string text;
    for (std::size_t block = 0; text.size() < size; ++block) {
        std::string line = "block " + std::to_string(block) + " of compressible text\n";
        for (std::size_t filled = 0; filled < 4096; filled += line.size())
            text += line;
        text.resize((block + 1) * 4096);
    }
    text.resize(size);
    return text;
}

// btrfs gives a compressed extent its own address as a whole: a file that
// shares part of it from another offset shows the same address for other
// bytes. The copy holds the image's second 64 KiB first, then its first.
void compressed_and_shared_from_another_offset(untrusted_pair& pair)
{
    loop_mount* disk = pair.new_disk("btrfs", "compress-force=zstd");
    if (disk == nullptr)
        return;
    pair.first = *disk / "image";
    pair.second = *disk / "copy";
    const std::size_t half = 64 << 10;
    pair.first_bytes = compressible(2 * half);
    write_at((write_file(pair.first, ""), pair.first), 0, pair.first_bytes, true);
    clone_range(pair.first, static_cast<off_t>(half), pair.second, 0, static_cast<off_t>(half));
    clone_range(pair.first, 0, pair.second, static_cast<off_t>(half), static_cast<off_t>(half));
    pair.second_bytes = pair.first_bytes.substr(half) + pair.first_bytes.substr(0, half);
    if ((first_extent_of(pair.first).fe_flags & FIEMAP_EXTENT_ENCODED) == 0 ||
        first_extent_of(pair.first).fe_physical != first_extent_of(pair.second).fe_physical)
        throw std::runtime_error("the copy's first extent is not the image's compressed one");
}

// Files that lie alike on two fresh file systems, each shared with a copy
// of its own: the same addresses on two disks.
void files_on_two_disks(untrusted_pair& pair, loop_mount*& first_disk, loop_mount*& second_disk)
{
    first_disk = pair.new_disk("xfs");
    second_disk = first_disk != nullptr ? pair.new_disk("xfs") : nullptr;
    if (second_disk == nullptr)
        return;
    pair.first_bytes = random_bytes(pair_size, 62);
    pair.second_bytes = pair.first_bytes;
    pair.second_bytes.replace(pair_size / 2, 3, "new");
    for (auto [disk, bytes] : {std::pair{first_disk, &pair.first_bytes}, {second_disk, &pair.second_bytes}}) {
        mkdir((*disk / "files").c_str(), 0755);
        write_file(*disk / "files/image", *bytes);
        clone_file(*disk / "files/image", *disk / "files/copy");
    }
    if (first_extent_of(*first_disk / "files/image").fe_physical !=
        first_extent_of(*second_disk / "files/image").fe_physical)
        throw std::runtime_error("the two images do not lie at the same address");
}

void on_two_file_systems(untrusted_pair& pair)
{
    loop_mount* first_disk = nullptr;
    loop_mount* second_disk = nullptr;
    files_on_two_disks(pair, first_disk, second_disk);
    if (second_disk == nullptr)
        return;
    pair.first = *first_disk / "files/image";
    pair.second = *second_disk / "files/image";
}

// An overlay with xino=on gives files of its lower and upper file systems
// one device number, and hands the extent map through from each.
void through_an_overlay_of_two(untrusted_pair& pair)
{
    std::ifstream known("/proc/filesystems");
    std::string systems((std::istreambuf_iterator<char>(known)), std::istreambuf_iterator<char>());
    loop_mount* lower = nullptr;
    loop_mount* upper = nullptr;
    files_on_two_disks(pair, lower, upper);
    if (upper == nullptr)
        return;
    if (systems.find("\toverlay\n") == std::string::npos) {
        pair.unavailable = "this kernel has no overlayfs";
        return;
    }
    mkdir((*upper / "work").c_str(), 0755);
    if (rename((*upper / "files/image").c_str(), (*upper / "files/image2").c_str()) != 0)
        throw std::runtime_error("rename");
    pair.folder = std::make_unique<temp_dir>();
    pair.overlay = std::make_unique<mounted_here>();
    std::string refused = pair.overlay->mount(
        {"-t", "overlay", "overlay", "-o",
         std::string("lowerdir=") + (*lower / "files") + ",upperdir=" + (*upper / "files") +
             ",workdir=" + (*upper / "work") + ",xino=on"},
        pair.folder->path());
    if (!refused.empty()) {
        pair.unavailable = "overlayfs with xino=on cannot be mounted here: " + refused;
        return;
    }
    pair.first = *pair.overlay / "image";
    pair.second = *pair.overlay / "image2";
    struct stat first {}, second {};
    if (stat(pair.first.c_str(), &first) != 0 || stat(pair.second.c_str(), &second) != 0 ||
        first.st_dev != second.st_dev)
        throw std::runtime_error("the overlay shows two device numbers");
}

class FilecompareUntrustedMaps : public testing::TestWithParam<untrusted_map_case> {};

// A map that does not prove the bytes: each pair is compared by its bytes,
// with the lines of the same bytes anywhere else.
TEST_P(FilecompareUntrustedMaps, LeaveTheBytesToBeRead)
{
    untrusted_pair pair;
    GetParam().make(pair);
    if (!pair.unavailable.empty())
        GTEST_SKIP() << pair.unavailable;

    auto result = compare_in("/", {pair.first, pair.second});

    EXPECT_PRED_FORMAT2(same_bytes, result.out, expected_output(pair.first_bytes, pair.second_bytes));
    EXPECT_EQ(result.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Maps, FilecompareUntrustedMaps,
    testing::Values(
        untrusted_map_case{"written_in_the_page_cache_xfs",
                           [](untrusted_pair& pair) { written_in_the_page_cache(pair, "xfs"); }},
        untrusted_map_case{"written_in_the_page_cache_btrfs",
                           [](untrusted_pair& pair) { written_in_the_page_cache(pair, "btrfs"); }},
        untrusted_map_case{"written_through_a_shared_mapping_xfs",
                           [](untrusted_pair& pair) { written_through_a_shared_mapping(pair, "xfs"); }},
        untrusted_map_case{"written_through_a_shared_mapping_btrfs",
                           [](untrusted_pair& pair) { written_through_a_shared_mapping(pair, "btrfs"); }},
        untrusted_map_case{"compressed_and_shared_from_another_offset",
                           compressed_and_shared_from_another_offset},
        untrusted_map_case{"on_two_file_systems", on_two_file_systems},
        untrusted_map_case{"through_an_overlay_of_two", through_an_overlay_of_two}),
    by_name{});

}  // namespace
