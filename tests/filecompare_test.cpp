// filecompare as a user meets it: the difference lines, the summary line,
// every message and the exit status, with the files given as regular files
// and as pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

#include "harness.h"

using namespace harness;

namespace {

const std::string filecompare = program("filecompare");

const std::string identical = "Files are indentical\n";

std::string error_line(const std::string& message, const std::string& name)
{
    return "Module  ./filecompare: Error. " + message + ": " + name + "\nPress any key...";
}

// How the two files reach the program: both as regular files, both as
// pipes, or the first a regular file and the second a pipe.
enum class given_as { regular_files, pipes, file_and_pipe };

std::string name_of(given_as way)
{
    switch (way) {
    case given_as::regular_files:
        return "regular_files";
    case given_as::pipes:
        return "pipes";
    case given_as::file_and_pipe:
        return "file_and_pipe";
    }
    return "?";
}

void PrintTo(given_as way, std::ostream* os) { *os << name_of(way); }

const auto every_way =
    testing::Values(given_as::regular_files, given_as::pipes, given_as::file_and_pipe);

// The bytes of both files, as the program sees them when given `way`.
class file_pair {
public:
    file_pair(given_as way, const std::string& first, const std::string& second)
    {
        if (way == given_as::pipes)
            first_pipe_ = std::make_unique<fed_pipe>(first);
        else
            write_file(dir_ / "first", first);
        if (way == given_as::regular_files)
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

run_result compare(given_as way, const std::string& first, const std::string& second,
                   run_options options = {})
{
    file_pair files(way, first, second);
    return compare_in(files.dir().path(), {files.first(), files.second()}, std::move(options));
}

// What a user expects to read for two files, written out from the rules a
// person would apply by hand; used on generated files.
std::string expected_output(const std::string& first, const std::string& second)
{
    auto side = [](const std::string& bytes, std::size_t i) {
        return i < bytes.size() ? std::string(1, bytes[i]) : std::string("EOF");
    };
    std::string out;
    for (std::size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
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
        out += "Byte " + std::to_string(i + 1) + ":  " + shown_a + " " + shown_b + "\n";
    }
    return out.empty() ? identical : out;
}

// ------------------------------------------------------ difference lines

struct compare_case {
    const char* name;
    std::string first;
    std::string second;
    std::string expected;
};

void PrintTo(const compare_case& c, std::ostream* os) { *os << c.name; }

class Compares : public testing::TestWithParam<std::tuple<compare_case, given_as>> {};

TEST_P(Compares, PrintsExactlyTheExpectedBytesAndExitsWithZero)
{
    const auto& [c, way] = GetParam();

    auto result = compare(way, c.first, c.second);

    EXPECT_EQ(result.out, c.expected);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
}

std::string case_name(const testing::TestParamInfo<std::tuple<compare_case, given_as>>& info)
{
    return std::string(std::get<0>(info.param).name) + "_" + name_of(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(
    WorkedExample, Compares,
    testing::Combine(testing::Values(compare_case{"six_against_seven_bytes", "a\nY Wp", "aX\nZ qr",
                                                  "Byte 2:  \\n X\n"
                                                  "Byte 3:  Y \\n\n"
                                                  "Byte 4:  ' ' Z\n"
                                                  "Byte 5:  W ' '\n"
                                                  "Byte 6:  p q\n"
                                                  "Byte 7:  EOF r\n"}),
                     every_way),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    Rows, Compares,
    testing::Combine(
        testing::Values(compare_case{"newline_against_letter", "\n", "X", "Byte 1:  \\n X\n"},
                        compare_case{"letter_against_newline", "Y", "\n", "Byte 1:  Y \\n\n"},
                        compare_case{"blank_against_letter", " ", "Z", "Byte 1:  ' ' Z\n"},
                        compare_case{"letter_against_blank", "W", " ", "Byte 1:  W ' '\n"},
                        compare_case{"letter_against_letter", "p", "q", "Byte 1:  p q\n"},
                        compare_case{"newline_against_blank", "\n", " ", "Byte 1:  \\n  \n"},
                        compare_case{"blank_against_newline", " ", "\n", "Byte 1:    \\n\n"},
                        compare_case{"newline_against_end", "\n", "", "Byte 1:  \\n EOF\n"},
                        compare_case{"end_against_newline", "", "\n", "Byte 1:  EOF \\n\n"},
                        compare_case{"blank_against_end", " ", "", "Byte 1:  ' ' EOF\n"},
                        compare_case{"end_against_blank", "", " ", "Byte 1:  EOF ' '\n"}),
        every_way),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    Lengths, Compares,
    testing::Combine(
        testing::Values(
            compare_case{"two_empty_files", "", "", identical},
            compare_case{"equal_contents", random_bytes(300000, 11), random_bytes(300000, 11),
                         identical},
            compare_case{"only_the_tenth_byte_differs", "abcdefghijklm", "abcdefghiJklm",
                         "Byte 10:  j J\n"},
            compare_case{"empty_first_file", "", "ab", "Byte 1:  EOF a\nByte 2:  EOF b\n"},
            compare_case{"empty_second_file", "ab", "", "Byte 1:  a EOF\nByte 2:  b EOF\n"},
            compare_case{"longer_second_file", "abc", "abcde", "Byte 4:  EOF d\nByte 5:  EOF e\n"},
            compare_case{"first_longer_by_ff", "ab\xff", "ab", "Byte 3:  \xff EOF\n"},
            compare_case{"second_longer_by_ff_run", "ab", "ab\xff\xff",
                         "Byte 3:  EOF \xff\nByte 4:  EOF \xff\n"},
            compare_case{"shorter_file_differs_too", "xb", "ab\xff",
                         "Byte 1:  x a\nByte 3:  EOF \xff\n"}),
        every_way),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    RawBytes, Compares,
    testing::Combine(
        testing::Values(
            compare_case{"nul_against_letter", std::string("\0", 1), "a",
                         std::string("Byte 1:  \0 a\n", 13)},
            compare_case{"control_bytes", "\x01\x1b\r\t\x7f", "\x02\x1c\n\v\x80",
                         "Byte 1:  \x01 \x02\n"
                         "Byte 2:  \x1b \x1c\n"
                         "Byte 3:  \r \\n\n"
                         "Byte 4:  \t \v\n"
                         "Byte 5:  \x7f \x80\n"},
            compare_case{"ff_against_other_bytes", "\xff\xff\xfe", "a\xfe\xff",
                         "Byte 1:  \xff a\nByte 2:  \xff \xfe\nByte 3:  \xfe \xff\n"},
            compare_case{"ff_against_ff_is_equal", "\xff\xff", "\xff\xff", identical},
            compare_case{"ff_against_newline_and_blank", "\xff\xff", "\n ",
                         "Byte 1:  \xff \\n\nByte 2:  \xff ' '\n"}),
        every_way),
    case_name);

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
                         testing::Combine(testing::Values(far_apart_differences()), every_way),
                         case_name);

TEST(FilecompareFiles, OneFileNamedTwiceIsIdentical)
{
    temp_dir dir;
    write_file(dir / "a", random_bytes(200000, 13));

    auto result = compare_in(dir.path(), {"a", "a"});

    EXPECT_EQ(result.out, identical);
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

    EXPECT_EQ(result.out, std::string("Byte 4294967297:  \0 x\n", 22));
    EXPECT_EQ(result.status, 0);
}

// Seeded random pairs, rich in the bytes that choose the rows and in runs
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

        auto as_files = compare(given_as::regular_files, first, second);
        auto as_pipes = compare(given_as::pipes, first, second);

        EXPECT_EQ(as_files.out, expected_output(first, second));
        EXPECT_EQ(as_pipes.out, as_files.out);
        EXPECT_EQ(as_files.status, 0);
        EXPECT_EQ(as_pipes.status, 0);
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

        EXPECT_EQ(result.out, identical) << files[0];
        EXPECT_EQ(result.status, 0);
    }
}

// The second of two regular files is read ahead; where the system will not
// take a read-ahead request, that block is read at once instead, with the
// same result.
TEST(FilecompareFiles, ReadAheadRefusedByTheSystemGivesTheSameLines)
{
    std::string first = random_bytes(1600000, 13);
    std::string second = first;
    for (std::size_t position : {524288u, 524289u, 1048576u, 1048577u, 1599999u})
        second[position - 1] = static_cast<char>(first[position - 1] ^ 0x01);
    second.resize(1500000);
    for (int refused : {1, 2, 3}) {
        run_options options;
        options.env = fail_call("aio_read", refused);

        auto result = compare(given_as::regular_files, first, second, options);

        EXPECT_EQ(result.out, expected_output(first, second)) << "request " << refused;
        EXPECT_EQ(result.status, 0);
    }
}

// The largest resident sizes, in KiB, of this process and of any process it
// has waited for. A child counts what it shared with this process before
// its exec, so only a rise above both says anything about the program.
long peak_kib(int who)
{
    rusage usage {};
    getrusage(who, &usage);
    return usage.ru_maxrss;
}

// Two equal files of zeros, as sparse regular files and as pipes.
run_result compare_zeros(given_as way, std::size_t mebibytes)
{
    temp_dir dir;
    const std::size_t mebibyte = std::size_t{1} << 20;
    if (way == given_as::regular_files) {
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
    for (given_as way : {given_as::regular_files, given_as::pipes}) {
        SCOPED_TRACE(name_of(way));
        long before = std::max(peak_kib(RUSAGE_CHILDREN), peak_kib(RUSAGE_SELF));

        ASSERT_EQ(compare_zeros(way, 128).out, identical);

        EXPECT_LT(peak_kib(RUSAGE_CHILDREN), std::max(before, peak_kib(RUSAGE_SELF)) + 4096);
    }
}

// ------------------------------------------------------------- streams

// A pipe the test writes into by hand, while the program runs.
struct open_pipe {
    int read_end = -1;
    int write_end = -1;
    open_pipe()
    {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        fcntl(ends[0], F_SETFD, 0);
        read_end = ends[0];
        write_end = ends[1];
    }
    ~open_pipe()
    {
        close(read_end);
        if (write_end >= 0)
            close(write_end);
    }
    open_pipe(const open_pipe&) = delete;
    open_pipe& operator=(const open_pipe&) = delete;
    std::string path() const { return "/dev/fd/" + std::to_string(read_end); }
    void put(std::string_view bytes)
    {
        ASSERT_EQ(write(write_end, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void end()
    {
        close(write_end);
        write_end = -1;
    }
};

TEST(FilecompareStreams, EachLineIsShownAsSoonAsItsTwoBytesHaveArrived)
{
    open_pipe first, second;
    run_options options;
    options.args = {first.path(), second.path()};
    options.argv0 = "./filecompare";
    pty_run terminal(filecompare, options);

    first.put("abc");
    second.put("abX");
    ASSERT_TRUE(terminal.wait_for("Byte 3:  c X"));
    EXPECT_TRUE(terminal.waits_quietly());

    first.put("d ");
    second.put("d");
    EXPECT_TRUE(terminal.waits_quietly());
    second.put("\n");
    ASSERT_TRUE(terminal.wait_for("Byte 5:    \\n"));

    first.end();
    second.put("e");
    ASSERT_TRUE(terminal.wait_for("Byte 6:  EOF e"));
    EXPECT_TRUE(terminal.waits_quietly());
    second.end();
    EXPECT_EQ(terminal.wait_exit(), 0);
    EXPECT_EQ(terminal.screen_text(), "Byte 3:  c X\nByte 5:    \\n\nByte 6:  EOF e\n");
}

// ------------------------------------------------------------------ usage

class FilecompareUsage : public testing::TestWithParam<arguments_case> {};

TEST_P(FilecompareUsage, ShowsTheUsageLineWithArgv0AsTyped)
{
    run_options options;
    options.args = GetParam().args;
    options.input = "";

    for (const auto& [argv0, result] : run_under_both_names(filecompare, options)) {
        EXPECT_EQ(result.out,
                  "Not enough parameters. Use syntaxys: " + argv0 +
                      " <first_file> <second_file>. Press any key...");
        EXPECT_EQ(result.status, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(ArgumentCounts, FilecompareUsage,
                         testing::Values(arguments_case{"none", {}}, arguments_case{"one", {"a"}},
                                         arguments_case{"three", {"missing", "missing", "missing"}}),
                         [](const auto& info) { return info.param.name; });

TEST(FilecompareKeyWait, PromptIsOnScreenWhileWaitingAndOneLineEndsIt)
{
    temp_dir dir;
    run_options options;
    options.args = {"missing", "other"};
    options.argv0 = "./filecompare";
    options.cwd = dir.path();
    pty_run terminal(filecompare, options);

    ASSERT_TRUE(terminal.wait_for("Press any key..."));
    EXPECT_EQ(terminal.screen_text(), error_line("Can not open first file:", "missing"));
    EXPECT_TRUE(terminal.waits_quietly());

    terminal.send("q\n");
    EXPECT_EQ(terminal.wait_exit(), 1);
}

// --------------------------------------------------------------- failures

struct open_failure_case {
    const char* name;
    std::vector<std::string> present;  // files made, readable
    std::vector<std::string> args;
    std::string expected;
};

void PrintTo(const open_failure_case& c, std::ostream* os) { *os << c.name; }

class FilecompareOpenFailures : public testing::TestWithParam<open_failure_case> {};

TEST_P(FilecompareOpenFailures, NamesTheFileThatDidNotOpen)
{
    temp_dir dir;
    for (const auto& name : GetParam().present)
        write_file(dir / name, "content");

    auto result = compare_in(dir.path(), GetParam().args);

    EXPECT_EQ(result.out, GetParam().expected);
    EXPECT_EQ(result.status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Missing, FilecompareOpenFailures,
    testing::Values(
        open_failure_case{"first", {"b"}, {"a", "b"}, error_line("Can not open first file:", "a")},
        open_failure_case{"second", {"a"}, {"a", "b"}, error_line("Can not open second file:", "b")},
        open_failure_case{"neither_reports_only_the_first", {}, {"a", "b"},
                          error_line("Can not open first file:", "a")},
        open_failure_case{"name_with_formats", {"b"}, {"100%s%n%d", "b"},
                          error_line("Can not open first file:", "100%s%n%d")}),
    [](const auto& info) { return info.param.name; });

TEST(FilecompareUnreadable, FileTheUserMayNotReadIsNamed)
{
    struct {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {{{"secret", "open"}, error_line("Can not open first file:", "secret")},
                 {{"open", "secret"}, error_line("Can not open second file:", "secret")}};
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

        EXPECT_EQ(result.out, c.expected);
        EXPECT_EQ(result.status, 1);
    }
}

struct read_error_case {
    const char* name;
    std::vector<std::string> args;
    std::string expected;
};

void PrintTo(const read_error_case& c, std::ostream* os) { *os << c.name; }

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

    EXPECT_EQ(result.out, GetParam().expected);
    EXPECT_EQ(result.status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FilecompareReadErrors,
    testing::Values(
        read_error_case{"first_a_directory", {"sub", "file"},
                        error_line("Can not read first file:", "sub")},
        read_error_case{"second_a_directory", {"file", "sub"},
                        error_line("Can not read second file:", "sub")},
        read_error_case{"second_a_directory_after_an_empty_first", {"empty", "sub"},
                        error_line("Can not read second file:", "sub")},
        read_error_case{"both_directories_report_the_first", {"sub", "sub"},
                        error_line("Can not read first file:", "sub")},
        read_error_case{"first_regular_but_unreadable", {"/proc/self/mem", "file"},
                        error_line("Can not read first file:", "/proc/self/mem")},
        read_error_case{"second_regular_but_unreadable", {"file", "/proc/self/mem"},
                        error_line("Can not read second file:", "/proc/self/mem")},
        read_error_case{"second_unreadable_after_an_empty_first", {"empty", "/proc/self/mem"},
                        error_line("Can not read second file:", "/proc/self/mem")}),
    [](const auto& info) { return info.param.name; });

struct close_failure_case {
    const char* name;
    int failing_close;
    std::string first;
    std::string second;
    std::string lines;
};

void PrintTo(const close_failure_case& c, std::ostream* os) { *os << c.name; }

class FilecompareCloseFailures
    : public testing::TestWithParam<std::tuple<close_failure_case, given_as>> {};

// Whatever was written before the failed close stays ahead of its line.
TEST_P(FilecompareCloseFailures, FollowTheLinesAlreadyWritten)
{
    const auto& [c, way] = GetParam();
    file_pair files(way, c.first, c.second);
    run_options options;
    options.env = fail_call("fclose", c.failing_close);

    auto result = compare_in(files.dir().path(), {files.first(), files.second()}, options);

    std::string expected =
        c.failing_close == 1 ? error_line("Can not close source file:", files.first())
                             : error_line("Can not close destanation file:", files.second());
    EXPECT_EQ(result.out, c.lines + expected);
    EXPECT_EQ(result.status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FilecompareCloseFailures,
    testing::Combine(
        testing::Values(
            close_failure_case{"first_after_differences", 1, "abc", "aXcd",
                               "Byte 2:  b X\nByte 4:  EOF d\n"},
            close_failure_case{"second_after_differences", 2, "abc", "aXcd",
                               "Byte 2:  b X\nByte 4:  EOF d\n"},
            close_failure_case{"first_after_the_summary", 1, "same", "same", identical},
            close_failure_case{"second_after_the_summary", 2, "same", "same", identical}),
        every_way),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + name_of(std::get<1>(info.param));
    });

class FilecompareWays : public testing::TestWithParam<given_as> {};

// Differences that never reached their reader are no successful comparison.
TEST_P(FilecompareWays, FailedWriteToStandardOutputIsNoSuccess)
{
    for (const auto& [first, second] : {std::pair{std::string("same"), std::string("same")},
                                        std::pair{random_bytes(100000, 1), random_bytes(100000, 2)}}) {
        run_options options;
        options.output_path = "/dev/full";

        auto result = compare(GetParam(), first, second, options);

        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Output, FilecompareWays, every_way,
                         [](const auto& info) { return name_of(info.param); });

}  // namespace
