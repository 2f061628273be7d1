// filepager as a user meets it: the pages, the final newline, the key waits
// (the keys typed at a terminal or sent down a pipe, the pages shown there or
// sent on to a pipe or a file), every message, and an output that would feed
// the file shown; each for a regular file and for a pipe holding the same
// bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "harness.h"

using namespace harness;

namespace {
using harness::PrintTo;

const std::string filepager = program("filepager");

const std::string five_lines = "one\ntwo\nthree\nfour\nfive\n";
const std::string four_lines = "one\ntwo\nthree\nfour\n";
const std::string nine_lines = "1\n2\n3\n4\n5\n6\n7\n8\n9\n";

// ------------------------------------------------------ the file to show

const auto both_kinds = testing::Values(file_kind::regular_file, file_kind::pipe);

// The bytes to show, as a file in a directory of its own or as a pipe.
class shown_file {
public:
    shown_file(file_kind kind, const std::string& bytes)
    {
        if (kind == file_kind::pipe) {
            pipe_.emplace(bytes);
            path_ = pipe_->path();
        } else {
            path_ = dir_ / "file";
            write_file(path_, bytes);
        }
    }
    const std::string& path() const { return path_; }

private:
    temp_dir dir_;
    std::optional<fed_pipe> pipe_;
    std::string path_;
};

run_options pager_options(const std::string& path, const std::string& count)
{
    run_options options;
    options.args = {path, count};
    options.argv0 = "./filepager";
    return options;
}

// With standard input at its end: every key wait returns at once.
run_result page(file_kind kind, const std::string& bytes, const std::string& count,
                run_options options = {})
{
    shown_file file(kind, bytes);
    auto defaults = pager_options(file.path(), count);
    options.args = defaults.args;
    options.argv0 = defaults.argv0;
    if (!options.input && options.input_path.empty())
        options.input = "";
    return run(filepager, options);
}

// What a program's "\n" looks like on the terminal.
std::string on_screen(const std::string& text)
{
    std::string screen;
    for (char c : text)
        screen += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return screen;
}

// What the pager shows for these bytes, pages joined: every count-th
// newline dropped, every newline for a negative count, then "\n".
std::string shown_bytes(const std::string& bytes, int count)
{
    std::string shown;
    int left = count;
    for (char c : bytes) {
        if (c == '\n' && count < 0)
            continue;
        if (c == '\n' && count > 0 && --left == 0) {
            left = count;
            continue;
        }
        shown += c;
    }
    return shown + "\n";
}

// Lines of up to 99 letters, each ended by a newline, from a seeded
// generator: many pages of any row count, across many blocks.
std::string text_lines(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string text;
    while (text.size() < size) {
        std::size_t length = generator() % 100;
        char letter = static_cast<char>('a' + generator() % 26);
        text.append(length, letter);
        text += '\n';
    }
    return text;
}

// ------------------------------------------------------------ the pages

struct page_case {
    const char* name;
    std::string bytes;
    std::string count;
    std::string shown;
};

class ShowsPages : public testing::TestWithParam<row_of_kind<page_case>> {};

TEST_P(ShowsPages, WritesExactlyThesePagesThenOneNewline)
{
    const auto& [name, c, kind] = GetParam();

    auto result = page(kind, c.bytes, c.count);

    EXPECT_PRED_FORMAT2(same_bytes, result.out, c.shown);
    EXPECT_EQ(result.status, 0);
    EXPECT_PRED_FORMAT2(same_bytes, result.err, "");
}

const std::string odd_bytes("\0\xff\r\n\xff\0\r\n", 8);

INSTANTIATE_TEST_SUITE_P(
    RowCounts, ShowsPages,
    testing::ValuesIn(on_each_file_kind(std::vector<page_case>{
        page_case{"five_lines_two_per_page", five_lines, "2", "one\ntwothree\nfourfive\n\n"},
        page_case{"last_newline_completes_a_page", four_lines, "2", "one\ntwothree\nfour\n"},
        page_case{"zero_shows_the_file_whole", five_lines, "0", five_lines + "\n"},
        page_case{"one_drops_every_newline", five_lines, "1", "onetwothreefourfive\n"},
        page_case{"negative_drops_every_newline", five_lines, "-3", "onetwothreefourfive\n"},
        page_case{"larger_than_the_newlines", five_lines, "9", five_lines + "\n"},
        page_case{"equal_to_the_newlines_drops_the_last", five_lines, "5",
                  "one\ntwo\nthree\nfour\nfive\n"},
        page_case{"blanks_sign_and_trailing_text", five_lines, " +2xyz",
                  "one\ntwothree\nfourfive\n\n"},
        page_case{"not_a_number_shows_the_file_whole", five_lines, "abc", five_lines + "\n"},
        page_case{"leading_zero_is_no_octal", nine_lines, "010", nine_lines + "\n"},
        page_case{"hex_prefix_is_a_zero_and_text", five_lines, "0x2", five_lines + "\n"},
        page_case{"beyond_int_is_held_at_its_largest", five_lines, "4294967298",
                  five_lines + "\n"},
        page_case{"below_int_is_held_at_its_smallest", five_lines, "-4294967294",
                  "onetwothreefourfive\n"},
        page_case{"empty_file_whole", "", "0", "\n"},
        page_case{"empty_file_paged", "", "3", "\n"},
        page_case{"last_line_without_newline", "one\ntwo", "5", "one\ntwo\n"},
        page_case{"last_line_without_newline_one_per_page", "one\ntwo", "1", "onetwo\n"},
        page_case{"odd_bytes_whole", odd_bytes, "0", odd_bytes + "\n"},
        page_case{"odd_bytes_one_per_page", odd_bytes, "1",
                  std::string("\0\xff\r\xff\0\r\n", 7)},
        page_case{"odd_bytes_two_per_page", odd_bytes, "2",
                  std::string("\0\xff\r\n\xff\0\r\n", 8)},
        page_case{"page_of_newlines_alone_ends_in_the_first_block", std::string(20000, '\n'), "19000",
                  std::string(20000, '\n')}})),
    by_name{});

// Pages that run across the blocks a regular file is read in, against the
// same bytes read as a stream: every page boundary, blank and 0xFF falls
// somewhere new with each seed.
struct seed_row {
    std::string name;
    unsigned seed;
};

std::vector<seed_row> seeds(unsigned first, unsigned last)
{
    std::vector<seed_row> rows;
    for (unsigned seed = first; seed <= last; ++seed)
        rows.push_back({"seed_" + std::to_string(seed), seed});
    return rows;
}

class SameOnBothPaths : public testing::TestWithParam<seed_row> {};

TEST_P(SameOnBothPaths, SeededRandomFilesAndRowCounts)
{
    std::mt19937 generator(GetParam().seed);
    auto pick = [&](auto low, auto high) {
        return std::uniform_int_distribution<long long>(low, high)(generator);
    };
    const std::size_t sizes[] = {0, 1, 2, 4095, 262143, 262144, 262145, 700001};
    std::size_t size = sizes[pick(0, 7)];
    // Newlines from none at all to nothing else, among runs of blanks,
    // NUL and 0xFF.
    int newline_permille = static_cast<int>(pick(0, 3)) * 333;
    std::string bytes;
    while (bytes.size() < size) {
        char c = pick(0, 999) < newline_permille ? '\n' : "\0\xff x"[pick(0, 3)];
        bytes.append(static_cast<std::size_t>(pick(1, 40)), c);
    }
    bytes.resize(size);
    const int counts[] = {0, 1, 2, 3, 1000, -1, -7, 2147483647, static_cast<int>(pick(1, 100000))};
    int count = counts[pick(0, 8)];

    auto from_file = page(file_kind::regular_file, bytes, std::to_string(count));
    auto from_pipe = page(file_kind::pipe, bytes, std::to_string(count));

    EXPECT_EQ(from_file.status, 0);
    EXPECT_EQ(from_pipe.status, 0);
    EXPECT_PRED_FORMAT2(same_bytes, from_file.out, from_pipe.out) << "size " << size << ", count " << count;
    EXPECT_PRED_FORMAT2(same_bytes, from_file.out, shown_bytes(bytes, count))
        << "size " << size << ", count " << count;
}

INSTANTIATE_TEST_SUITE_P(Seeds, SameOnBothPaths, testing::ValuesIn(seeds(1, 40)), by_name{});

// Keys waiting on standard input for none, some or all of the waits: the
// pages that have a key and those that follow once the keys have run out
// hold the same bytes on both paths.
TEST_P(SameOnBothPaths, SeededRandomFilesWithKeysForSomeWaits)
{
    std::mt19937 generator(GetParam().seed);
    auto pick = [&](long long low, long long high) {
        return std::uniform_int_distribution<long long>(low, high)(generator);
    };
    const std::size_t sizes[] = {1, 4095, 131071, 131072, 131073, 400001};
    std::string bytes = text_lines(sizes[pick(0, 5)], GetParam().seed);
    const int counts[] = {1, 2, 3, 77, 1000, static_cast<int>(pick(1, 5000))};
    int count = counts[pick(0, 5)];
    const std::size_t key_counts[] = {0, 1, static_cast<std::size_t>(pick(2, 300)), bytes.size() + 1};
    run_options options;
    options.input = std::string(key_counts[pick(0, 3)], 'k');

    auto from_file = page(file_kind::regular_file, bytes, std::to_string(count), options);
    auto from_pipe = page(file_kind::pipe, bytes, std::to_string(count), options);

    EXPECT_EQ(from_file.status, 0);
    EXPECT_EQ(from_pipe.status, 0);
    EXPECT_PRED_FORMAT2(same_bytes, from_file.out, from_pipe.out) << "count " << count;
    EXPECT_PRED_FORMAT2(same_bytes, from_file.out, shown_bytes(bytes, count)) << "count " << count;
}

// ------------------------------------------------------ at a terminal

// What each key wait comes after: the bytes shown since the last one, and
// what follows the last wait to the end.
struct wait_case {
    const char* name;
    std::string bytes;
    std::string count;
    std::vector<std::string> pages;
    std::string rest;
};

const std::vector<wait_case> wait_cases{
    {"five_lines_two_per_page", five_lines, "2", {"one\ntwo", "three\nfour"}, "five\n\n"},
    {"last_byte_completes_a_page", four_lines, "2", {"one\ntwo", "three\nfour"}, "\n"},
    {"one_row_per_page", "a\nb\nc", "1", {"a", "b"}, "c\n"},
    {"equal_to_the_newlines", five_lines, "5", {"one\ntwo\nthree\nfour\nfive"}, "\n"},
    {"larger_than_the_newlines", five_lines, "6", {}, five_lines + "\n"},
    {"negative_never_waits", five_lines, "-1", {}, "onetwothreefourfive\n"},
    {"whole_file_never_waits", five_lines, "0", {}, five_lines + "\n"},
};

// The first `waits` pages, each answered but the last, with `answer` after
// each answered one: the Enter's echo where the same terminal shows the
// pages and takes the keys, nothing elsewhere.
std::string shown_before(const wait_case& c, std::size_t waits, const std::string& answer)
{
    std::string shown;
    for (std::size_t page = 0; page < waits; ++page)
        shown += (page > 0 ? answer : "") + c.pages[page];
    return shown;
}

std::string shown_in_full(const wait_case& c, const std::string& answer)
{
    return shown_before(c, c.pages.size(), answer) + (c.pages.empty() ? "" : answer) + c.rest;
}

const auto wait_rows = testing::ValuesIn(on_each_file_kind(wait_cases));

// Each page on the screen of the terminal that takes the keys, and nothing
// of the next, until its Enter is typed there.
void page_through_at(pty_run& terminal, const wait_case& c)
{
    for (std::size_t waits = 1; waits <= c.pages.size(); ++waits) {
        std::string screen = shown_before(c, waits, "\n");
        ASSERT_TRUE(terminal.wait_for(on_screen(screen))) << terminal.screen_text();
        EXPECT_TRUE(terminal.waits_quietly());
        EXPECT_PRED_FORMAT2(same_bytes, terminal.screen_text(), screen);
        terminal.send("\n");
    }
}

class WaitsAfterFullPages : public testing::TestWithParam<row_of_kind<wait_case>> {};

// The keys typed at the terminal that shows the pages, an Enter for each
// wait; the terminal is also left non-blocking, where a read that finds no
// key yet is no end of the keys.
TEST_P(WaitsAfterFullPages, EachPageIsOnScreenAndNothingOfTheNext)
{
    const auto& [name, c, kind] = GetParam();
    for (bool nonblocking : {false, true}) {
        SCOPED_TRACE(nonblocking ? "non-blocking terminal" : "terminal");
        shown_file file(kind, c.bytes);
        auto options = pager_options(file.path(), c.count);
        options.input_nonblocking = nonblocking;
        pty_run terminal(filepager, options);

        page_through_at(terminal, c);
        EXPECT_EQ(terminal.wait_exit(), 0);
        EXPECT_PRED_FORMAT2(same_bytes, terminal.screen_text(), shown_in_full(c, "\n"));
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, WaitsAfterFullPages, wait_rows, by_name{});

// A FIFO whose writer sends one line and then holds it open with nothing
// more to send, as a program that logs now and then does: the line is on
// the terminal while the pager waits for what comes next, with no page
// completed to make it wait for a key.
struct paused_stream_case {
    const char* name;
    std::string count;
};

class StreamThatPauses : public testing::TestWithParam<paused_stream_case> {};

TEST_P(StreamThatPauses, LineReadIsOnScreenBeforeAnythingMoreIsSent)
{
    temp_dir dir;
    fifo_writer writer(dir / "fifo", "one\n", 1, true);
    pty_run terminal(filepager, pager_options(writer.path(), GetParam().count));

    ASSERT_TRUE(terminal.wait_for(on_screen("one\n"))) << terminal.screen_text();
    EXPECT_TRUE(terminal.waits_quietly());
    EXPECT_PRED_FORMAT2(same_bytes, terminal.screen_text(), "one\n");
    EXPECT_TRUE(writer.stop());

    EXPECT_EQ(terminal.wait_exit(), 0);
    EXPECT_PRED_FORMAT2(same_bytes, terminal.screen_text(), "one\n\n");
}

INSTANTIATE_TEST_SUITE_P(RowCounts, StreamThatPauses,
                         testing::Values(paused_stream_case{"whole", "0"},
                                         paused_stream_case{"page_not_yet_full", "3"}),
                         by_name{});

// Keys sent down a pipe that holds none yet, to a pager whose pages are on
// the terminal: the stream library writes out a page by itself only before
// it reads from a terminal. The pipe is also left non-blocking, where a
// read that finds no key yet is no end of the keys. Each key comes half a
// second into its wait.
class KeysFromAPipe : public testing::TestWithParam<row_of_kind<wait_case>> {};

TEST_P(KeysFromAPipe, EachPageIsOnScreenWhileItsKeyIsAwaited)
{
    const auto& [name, c, kind] = GetParam();
    for (bool nonblocking : {false, true}) {
        SCOPED_TRACE(nonblocking ? "non-blocking keys" : "keys");
        shown_file file(kind, c.bytes);
        held_pipe keys;
        auto options = pager_options(file.path(), c.count);
        options.input_path = keys.read_end();
        options.input_nonblocking = nonblocking;
        pty_run terminal(filepager, options);

        for (std::size_t waits = 1; waits <= c.pages.size(); ++waits) {
            std::string screen = shown_before(c, waits, "");
            ASSERT_TRUE(terminal.wait_for(on_screen(screen))) << terminal.screen_text();
            EXPECT_TRUE(terminal.waits_quietly(milliseconds{500}));
            EXPECT_PRED_FORMAT2(same_bytes, terminal.screen_text(), screen);
            keys.send("k");
        }
        EXPECT_EQ(terminal.wait_exit(), 0);
        EXPECT_PRED_FORMAT2(same_bytes, terminal.screen_text(), shown_in_full(c, ""));
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, KeysFromAPipe, wait_rows, by_name{});

// Standard output away from the terminal where the keys are typed: a pipe,
// as into `| head -2` or `| less`, or a file that another window follows.
class output_elsewhere {
public:
    explicit output_elsewhere(file_kind kind) : kind_(kind) {}

    std::string path() const { return kind_ == file_kind::pipe ? pipe_.write_end() : dir_ / "shown"; }

    // Whether it comes to show `text` within the time a page takes at most.
    bool comes_to_show(const std::string& text)
    {
        if (kind_ == file_kind::pipe)
            return pipe_.wait_for(text);
        for (int tries = 0; tries < 5000; ++tries) {
            if (held().find(text) != std::string::npos)
                return true;
            usleep(1000);
        }
        return false;
    }

    std::string held()
    {
        if (kind_ == file_kind::pipe)
            return pipe_.arrived();
        return exists(dir_ / "shown") ? read_file(dir_ / "shown") : "";
    }

private:
    file_kind kind_;
    temp_dir dir_;
    held_pipe pipe_;
};

// The kind of each row is where the pages go; each is shown from a regular
// file and from a pipe.
class PagesAwayFromTheTerminal : public testing::TestWithParam<row_of_kind<wait_case>> {};

TEST_P(PagesAwayFromTheTerminal, EachPageArrivesBeforeItsWait)
{
    const auto& [name, c, output_kind] = GetParam();
    for (file_kind kind : {file_kind::regular_file, file_kind::pipe}) {
        SCOPED_TRACE("shown from a " + name_of(kind));
        shown_file file(kind, c.bytes);
        output_elsewhere output(output_kind);
        auto options = pager_options(file.path(), c.count);
        options.output_path = output.path();
        pty_run terminal(filepager, options);

        for (std::size_t waits = 1; waits <= c.pages.size(); ++waits) {
            std::string shown = shown_before(c, waits, "");
            ASSERT_TRUE(output.comes_to_show(shown)) << output.held();
            EXPECT_TRUE(terminal.waits_quietly());
            EXPECT_PRED_FORMAT2(same_bytes, output.held(), shown);
            terminal.send("\n");
            // The echo, the one thing the terminal shows.
            ASSERT_TRUE(terminal.wait_for(on_screen(std::string(waits, '\n'))));
        }
        EXPECT_EQ(terminal.wait_exit(), 0);
        EXPECT_PRED_FORMAT2(same_bytes, output.held(), shown_in_full(c, ""));
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, PagesAwayFromTheTerminal, wait_rows, by_name{});

class FilepagerKeys : public testing::TestWithParam<file_kind> {};

// A page that cannot be delivered before its wait ends the run there, as
// any failed write does: the one key still awaited is the error prompt's,
// not one for each page left. Its line is on standard error, the terminal
// here, since the output that failed would lose it too.
TEST_P(FilepagerKeys, PageThatCannotBeDeliveredEndsTheRunAtItsWait)
{
    for (bool keys_from_pipe : {false, true}) {
        SCOPED_TRACE(keys_from_pipe ? "keys from a pipe" : "keys at the terminal");
        shown_file file(GetParam(), five_lines);
        held_pipe keys;
        auto options = pager_options(file.path(), "1");
        options.output_path = "/dev/full";
        if (keys_from_pipe)
            options.input_path = keys.read_end();
        pty_run terminal(filepager, options);

        std::string message = error_line("./filepager", "Can not write output");
        ASSERT_TRUE(terminal.wait_for(on_screen(message)));
        EXPECT_TRUE(terminal.waits_quietly());
        EXPECT_PRED_FORMAT2(same_bytes, terminal.screen_text(), message);
        if (keys_from_pipe)
            keys.send("k");
        else
            terminal.send("\n");

        EXPECT_EQ(terminal.wait_exit(), 1);
    }
}

TEST_P(FilepagerKeys, AKeyThenEnterEndsTwoWaits)
{
    shown_file file(GetParam(), five_lines);
    pty_run terminal(filepager, pager_options(file.path(), "2"));

    ASSERT_TRUE(terminal.wait_for(on_screen("one\ntwo")));
    EXPECT_TRUE(terminal.waits_quietly());
    // The first wait takes the x; the newline left over ends the second.
    terminal.send("x\n");

    EXPECT_EQ(terminal.wait_exit(), 0);
    EXPECT_PRED_FORMAT2(same_bytes, terminal.screen_text(), "one\ntwox\nthree\nfourfive\n\n");
}

TEST_P(FilepagerKeys, InputAtItsEndLetsThePagesFollowWithoutPause)
{
    shown_file file(GetParam(), five_lines);
    pty_run terminal(filepager, pager_options(file.path(), "1"));

    ASSERT_TRUE(terminal.wait_for("one"));
    EXPECT_TRUE(terminal.waits_quietly());
    terminal.send("\x04");  // the terminal's end of input

    EXPECT_EQ(terminal.wait_exit(), 0);
    EXPECT_PRED_FORMAT2(same_bytes, terminal.screen_text(), "onetwothreefourfive\n");
}

// Where no wait can keep anyone waiting (standard input at its end, or keys
// from a regular file), ten thousand pages go out in large blocks, not a
// write each: pages of one row, whose newlines are all dropped, and pages of
// two, whose writes hold newlines.
TEST_P(FilepagerKeys, PagesNobodyWaitsForLeaveInAFewWrites)
{
    for (int count : {1, 2}) {
        for (bool keys_from_file : {false, true}) {
            SCOPED_TRACE((keys_from_file ? "keys from a regular file, count " : "input at its end, count ") +
                         std::to_string(count));
            temp_dir dir;
            std::string bytes;
            for (int line = 0; line < 10000 * count; ++line)
                bytes += "line " + std::to_string(line) + "\n";
            run_options options;
            options.env = {"LD_PRELOAD=" + fault_library(), "LOG_OUTPUT_WRITES=" + dir / "writes"};
            if (keys_from_file) {
                write_file(dir / "keys", std::string(20000, 'k'));
                options.input_path = dir / "keys";
            }

            auto result = page(GetParam(), bytes, std::to_string(count), options);

            EXPECT_EQ(result.status, 0);
            EXPECT_PRED_FORMAT2(same_bytes, result.out, shown_bytes(bytes, count));
            std::string writes = read_file(dir / "writes");
            EXPECT_LT(std::count(writes.begin(), writes.end(), '\n'), 10);
        }
    }
}

TEST_P(FilepagerKeys, ClosedStandardInputNeverWaits)
{
    run_options options;
    options.timeout = milliseconds{5000};
    shown_file file(GetParam(), five_lines);
    options.args = {file.path(), "1"};

    auto result = run(filepager, options);

    EXPECT_FALSE(result.timed_out);
    EXPECT_PRED_FORMAT2(same_bytes, result.out, "onetwothreefourfive\n");
    EXPECT_EQ(result.status, 0);
}

// Standard input closed at the start: no file the pager opens takes its
// place, so no key wait reads any of the file, and every wait returns at
// once, on pages far larger than any buffer the key waits read into.
TEST_P(FilepagerKeys, ClosedStandardInputLeavesEveryPageWhole)
{
    std::string bytes = text_lines(700000, 3);
    for (int count : {1, 100, 0, -1}) {
        shown_file file(GetParam(), bytes);
        run_options options;
        options.args = {file.path(), std::to_string(count)};

        auto result = run(filepager, options);

        EXPECT_FALSE(result.timed_out);
        EXPECT_PRED_FORMAT2(same_bytes, result.out, shown_bytes(bytes, count)) << "count " << count;
        EXPECT_EQ(result.status, 0);
    }
}

// A first page larger than the blocks a regular file is read in is on the
// screen whole before its wait, and nothing of the second page is.
TEST_P(FilepagerKeys, PageLargerThanABlockIsOnScreenWholeAndAlone)
{
    std::string bytes = text_lines(500000, 5);
    const int count = 4000;
    std::size_t page_end = 0;
    for (int newline = 0; newline < count; ++newline)
        page_end = bytes.find('\n', page_end) + 1;
    ASSERT_GT(page_end, std::size_t{1} << 17);
    std::string first_page = bytes.substr(0, page_end - 1);
    shown_file file(GetParam(), bytes);
    pty_run terminal(filepager, pager_options(file.path(), std::to_string(count)));

    ASSERT_TRUE(terminal.wait_for(on_screen(first_page), milliseconds{15000}));
    EXPECT_TRUE(terminal.waits_quietly());
    EXPECT_PRED_FORMAT2(same_bytes, terminal.screen_text(), first_page);
    terminal.send("\x04");

    EXPECT_EQ(terminal.wait_exit(milliseconds{15000}), 0);
    EXPECT_PRED_FORMAT2(same_bytes, terminal.screen_text(),
                        first_page + shown_bytes(bytes.substr(page_end), count));
}

INSTANTIATE_TEST_SUITE_P(Sources, FilepagerKeys, both_kinds, by_name{});

// -------------------------------------------- shown its own standard input

// `seq 1000000 | filepager /dev/stdin 1000`, or `filepager fifo 10 < fifo`:
// the file shown is the very pipe or FIFO standard input is, and a key wait
// that read standard input would take bytes of it that are then never
// shown. The keys come from the terminal instead, as more takes them.
enum class own_input { pipe_as_dev_stdin, fifo_by_its_name };

struct own_input_row {
    const char* name;
    own_input kind;
};

const std::vector<own_input_row> own_inputs{{"pipe_as_dev_stdin", own_input::pipe_as_dev_stdin},
                                            {"fifo_by_its_name", own_input::fifo_by_its_name}};

std::string own_input_name(const own_input_row& row, const temp_dir& dir)
{
    return row.kind == own_input::pipe_as_dev_stdin ? "/dev/stdin" : dir / "fifo";
}

class ShownItsOwnInput : public testing::TestWithParam<own_input_row> {};

// With no terminal there are no keys: every wait ends at once, as at the
// end of input, and every byte is shown. The writer is still writing when
// the pager opens the file, as seq is.
TEST_P(ShownItsOwnInput, WithNoTerminalEveryByteIsShown)
{
    std::string lines;
    for (int line = 1; line <= 1000000; ++line)
        lines += std::to_string(line) + "\n";
    for (int count : {1000, 1}) {
        SCOPED_TRACE("count " + std::to_string(count));
        temp_dir dir;
        std::optional<fifo_writer> writer;
        run_options options;
        options.args = {"-c", "exec setsid \"$0\" \"$@\"", filepager, own_input_name(GetParam(), dir),
                        std::to_string(count)};
        options.cwd = dir.path();
        if (GetParam().kind == own_input::pipe_as_dev_stdin) {
            options.input = lines;
        } else {
            writer.emplace(dir / "fifo", lines);
            options.input_path = writer->path();
        }

        auto result = run("/bin/sh", options);

        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, 0);
        EXPECT_PRED_FORMAT2(same_bytes, result.out, shown_bytes(lines, count));
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, ShownItsOwnInput, testing::ValuesIn(own_inputs), by_name{});

// The stream a test holds open while the pager shows it: the pipe's or
// the FIFO's bytes are sent at once, and its end comes only once the pager
// has read every one of them, which it does only with the file open.
class own_stream {
public:
    own_stream(own_input kind, const temp_dir& dir)
    {
        int ends[2] = {-1, -1};
        if (kind == own_input::pipe_as_dev_stdin) {
            if (pipe2(ends, O_CLOEXEC) != 0)
                ADD_FAILURE() << "pipe";
            path_ = "/dev/fd/" + std::to_string(ends[0]);
        } else {
            path_ = dir / "fifo";
            if (mkfifo(path_.c_str(), 0600) != 0)
                ADD_FAILURE() << "mkfifo";
            ends[0] = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ends[1] = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        }
        unread_ = ends[0];
        write_ = ends[1];
    }
    ~own_stream()
    {
        for (int fd : {unread_, write_})
            if (fd >= 0)
                close(fd);
    }
    own_stream(const own_stream&) = delete;
    own_stream& operator=(const own_stream&) = delete;

    const std::string& path() const { return path_; }
    void send(const std::string& bytes)
    {
        ASSERT_EQ(write(write_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // True once nothing sent is left unread and the stream has ended.
    bool end_once_read()
    {
        int unread = 1;
        for (int tries = 0; tries < 500 && unread > 0; ++tries) {
            if (ioctl(unread_, FIONREAD, &unread) != 0)
                break;
            if (unread > 0)
                usleep(10000);
        }
        close(write_);
        write_ = -1;
        return unread == 0;
    }

private:
    std::string path_;
    int unread_ = -1;
    int write_ = -1;
};

// At a terminal each page waits for its key there.
class ShownItsOwnInputAtATerminal : public testing::TestWithParam<row_pair<own_input_row, wait_case>> {};

TEST_P(ShownItsOwnInputAtATerminal, KeysAreTypedThereAndEveryByteIsShown)
{
    const auto& [name, source, c] = GetParam();
    temp_dir dir;
    own_stream stream(source.kind, dir);
    stream.send(c.bytes);
    auto options = pager_options(own_input_name(source, dir), c.count);
    options.input_path = stream.path();
    pty_run terminal(filepager, options);

    page_through_at(terminal, c);
    EXPECT_TRUE(stream.end_once_read());

    EXPECT_EQ(terminal.wait_exit(), 0);
    EXPECT_PRED_FORMAT2(same_bytes, terminal.screen_text(), shown_in_full(c, "\n"));
}

INSTANTIATE_TEST_SUITE_P(Pages, ShownItsOwnInputAtATerminal,
                         testing::ValuesIn(every_pair(own_inputs, wait_cases)), by_name{});

// A key typed at the terminal is the first character of its line, and the
// rest of the line goes with it, as where standard input is the terminal:
// the shell that reads the terminal next gets the line typed after it,
// never the tail of the key's line to run as a command.
TEST(KeysFromTheTerminal, LeaveNoneOfTheKeysLineToTheShell)
{
    temp_dir dir;
    run_options options;
    options.args = {"-c", "printf 'one\\ntwo' | \"$0\" /dev/stdin 1; read line; echo \"[$line]\"", filepager};
    options.cwd = dir.path();
    pty_run terminal("/bin/sh", options);

    ASSERT_TRUE(terminal.wait_for("one")) << terminal.screen_text();
    EXPECT_TRUE(terminal.waits_quietly());
    terminal.send("xyz\nnext\n");

    EXPECT_EQ(terminal.wait_exit(), 0) << "the shell's status";
    EXPECT_PRED_FORMAT2(same_bytes, terminal.screen_text(), "onexyz\nnext\ntwo\n[next]\n");
}

// A regular file that is also standard input (`filepager notes.txt 1 <
// notes.txt`) is read at an offset of its own, which the waits leave
// alone: its keys are still standard input's, bytes of a regular file,
// and no page waits for the terminal.
TEST(KeysFromTheTerminal, AreNotTakenWhereTheFileShownIsARegularStandardInput)
{
    temp_dir dir;
    write_file(dir / "shown", "one\ntwo\nthree");
    auto options = pager_options(dir / "shown", "1");
    options.input_path = dir / "shown";
    pty_run terminal(filepager, options);

    EXPECT_EQ(terminal.wait_exit(), 0) << "a page waits for the terminal: " << terminal.screen_text();
    EXPECT_PRED_FORMAT2(same_bytes, terminal.screen_text(), "onetwothree\n");
}

// ------------------------------------------------------------- memory

// Far less than the lines below grow by, and more than a sanitized build
// adds on its own.
const long tolerance_kib = 4096;

// A line of zero bytes (a file with a hole, so it takes no disk) shown at
// once or as a page that never fills.
long peak_rss_for_one_line(std::size_t length, const std::string& count)
{
    temp_dir dir;
    int fd = open((dir / "line").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(length)), 0);
    close(fd);
    auto options = pager_options(dir / "line", count);
    options.input = "";
    options.output_path = "/dev/null";
    options.timeout = milliseconds{60000};

    auto result = run(filepager, options);

    EXPECT_EQ(result.status, 0);
    return result.peak_rss_kib;
}

TEST(FilepagerMemory, OneGibibyteLineTakesNoMoreMemoryThanOneMebibyte)
{
    for (std::string count : {"0", "3"}) {
        long small = peak_rss_for_one_line(std::size_t{1} << 20, count);
        long large = peak_rss_for_one_line(std::size_t{1} << 30, count);
        EXPECT_LT(large - small, tolerance_kib) << "count " << count << ": " << small << " KiB, then "
                                       << large << " KiB";
    }
}

// Through a FIFO, written a mebibyte at a time so that this process holds
// no more than that.
long peak_rss_for_streamed_line(std::size_t mebibytes)
{
    temp_dir dir;
    fifo_writer writer(dir / "fifo", std::string(std::size_t{1} << 20, 'x'), mebibytes);
    auto options = pager_options(writer.path(), "3");
    options.input = "";
    options.output_path = "/dev/null";
    options.timeout = milliseconds{60000};

    auto result = run(filepager, options);

    EXPECT_TRUE(writer.stop());
    EXPECT_EQ(result.status, 0);
    return result.peak_rss_kib;
}

TEST(FilepagerMemory, LongLineFromAPipeTakesNoMoreMemoryThanAShortOne)
{
    long small = peak_rss_for_streamed_line(1);
    long large = peak_rss_for_streamed_line(64);
    EXPECT_LT(large - small, tolerance_kib) << small << " KiB, then " << large << " KiB";
}

// --------------------------------------------------------------- failures

TEST(FilepagerErrors, MissingFile)
{
    temp_dir dir;
    auto options = pager_options(dir / "missing", "2");
    options.input = "";

    auto result = run(filepager, options);

    EXPECT_PRED_FORMAT2(same_bytes, result.out, error_line("./filepager", "Can not open source file"));
    EXPECT_EQ(result.status, 1);
}

TEST(FilepagerErrors, UnreadableFile)
{
    SKIP_WITHOUT_UNPRIVILEGED_USER();
    temp_dir dir;
    give_to_unprivileged(dir.path());
    write_file(dir / "secret", five_lines, 0200);
    give_to_unprivileged(dir / "secret");
    auto options = pager_options("secret", "2");
    options.cwd = dir.path();
    options.input = "";
    options.as_user = unprivileged_uid();

    auto result = run(reachable_copy(filepager, dir), options);

    EXPECT_PRED_FORMAT2(same_bytes, result.out, error_line("./filepager", "Can not open source file"));
    EXPECT_EQ(result.status, 1);
}

// A directory opens but cannot be read, the case of a stream; a regular
// file that cannot be read at its start is /proc/self/mem.
struct read_error_case {
    const char* name;
    std::string path;
};

class FilepagerReadError : public testing::TestWithParam<read_error_case> {};

TEST_P(FilepagerReadError, EndsTheDisplayWithTheFinalNewlineAndTheMessage)
{
    for (std::string count : {"0", "2"}) {
        auto options = pager_options(GetParam().path, count);
        options.input = "";

        auto result = run(filepager, options);

        EXPECT_PRED_FORMAT2(same_bytes, result.out,
                            "\n" + error_line("./filepager", "Can not read file")) << "count " << count;
        EXPECT_EQ(result.status, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, FilepagerReadError,
    testing::Values(read_error_case{"directory", "/tmp"},
                    read_error_case{"regular_file", "/proc/self/mem"}),
    by_name{});

class FilepagerFailures : public testing::TestWithParam<file_kind> {};

TEST_P(FilepagerFailures, FailedCloseComesAfterTheWholeDisplay)
{
    run_options options;
    options.env = fail_call("fclose", 1);

    auto result = page(GetParam(), five_lines, "2", options);

    EXPECT_PRED_FORMAT2(same_bytes, result.out,
                        "one\ntwothree\nfourfive\n\n" + error_line("./filepager", "Can not close file"));
    EXPECT_EQ(result.status, 1);
}

// Output into a regular file, which the whole file may reach without
// passing through the program, holds the same bytes as output into a pipe.
TEST(FilepagerOutput, IntoARegularFileAsIntoAPipe)
{
    std::string bytes = random_bytes(1000003, 11) + "\nlast line";
    for (file_kind kind : {file_kind::regular_file, file_kind::pipe}) {
        for (std::string count : {"0", "7", "-1"}) {
            temp_dir dir;
            run_options options;
            options.output_path = dir / "shown";

            auto result = page(kind, bytes, count, options);

            EXPECT_EQ(result.status, 0);
            EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "shown"), shown_bytes(bytes, std::stoi(count)))
                << name_of(kind) << ", count " << count;
        }
    }
}

// Where a page is one line, or never fills, every newline goes: lines of
// every short length, next to each other and in runs of newlines alone,
// at every place in the blocks the file is read in.
TEST(FilepagerOutput, ShortLinesLoseEveryNewline)
{
    std::mt19937 random(14);
    std::string bytes;
    while (bytes.size() < 400000) {
        std::size_t length = random() % 40;
        bytes += length < 20 ? std::string(length, static_cast<char>('a' + length))
                             : std::string(length - 20, '\n');
        bytes += '\n';
    }
    bytes += "last";
    for (file_kind kind : {file_kind::regular_file, file_kind::pipe}) {
        for (std::string count : {"1", "-1"}) {
            auto result = page(kind, bytes, count);

            EXPECT_EQ(result.status, 0);
            EXPECT_PRED_FORMAT2(same_bytes, result.out, shown_bytes(bytes, std::stoi(count)))
                << name_of(kind) << ", count " << count;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, FilepagerFailures, both_kinds, by_name{});

// A file that takes each write only in part, as a pipe or a socket may:
// every write goes on from where the last one stopped. The long line is
// written past the output's buffer, the short ones through it.
TEST(FilepagerOutput, IntoAFileThatTakesShortWrites)
{
    SKIP_WITHOUT_FAULTY_FS();
    faulty_mount mount;
    std::string bytes = random_bytes(100000, 12) + "\n" + std::string(200000, 'x') + "\n" +
                        random_bytes(100000, 13);
    for (std::string count : {"0", "5"}) {
        for (file_kind kind : {file_kind::regular_file, file_kind::pipe}) {
            std::string name = "writes-of-100.writable.shown-" + count + "-" + name_of(kind);
            run_options options;
            options.output_path = mount.served(name);

            auto result = page(kind, bytes, count, options);

            EXPECT_EQ(result.status, 0) << name;
            EXPECT_PRED_FORMAT2(same_bytes, read_file(mount.backing(name)),
                                shown_bytes(bytes, std::stoi(count)))
                << name;
        }
    }
}

// Where the output goes nowhere, the first failed write ends the run
// whatever is left to show: the endless /dev/zero as a stream, and as a
// regular file a tebibyte of zeros in a hole, which takes nothing to make
// and far longer than a run's time bound to read.
class FilepagerEndlessInput : public testing::TestWithParam<lost_output> {};

TEST_P(FilepagerEndlessInput, StopsAtTheFirstFailedWrite)
{
    temp_dir dir;
    int fd = open((dir / "hole").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t{1} << 40), 0);
    close(fd);
    for (std::string path : {std::string("/dev/zero"), dir / "hole"}) {
        for (std::string count : {"0", "1", "2", "-1"}) {
            auto options = pager_options(path, count);
            options.input = "";
            GetParam().lose(options);

            auto result = run(filepager, options);

            EXPECT_FALSE(result.timed_out) << path << ", count " << count;
            EXPECT_EQ(result.status, 1) << path << ", count " << count;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, FilepagerEndlessInput, testing::ValuesIn(lost_outputs), by_name{});

// ------------------------------------------- output into the file shown

// Standard output appended to the very file shown (`filepager f 5 >> f`),
// by its name or another: each byte written would be read back and shown
// again. The message goes to standard error, as standard output is that
// file. Should the program feed itself all the same, it stops at a file
// size limit rather than at a full disk.
struct feeding_case {
    const char* name;
    std::string count;
};

class OutputIntoTheFileShown : public testing::TestWithParam<feeding_case> {};

run_options appending_to(const std::string& shown, const std::string& output, const std::string& count)
{
    auto options = pager_options(shown, count);
    options.input = "";
    options.output_path = output;
    options.output_appended = true;
    options.file_size_limit = off_t{1} << 20;
    return options;
}

TEST_P(OutputIntoTheFileShown, IsRefusedAndTheFileKeptAsItWas)
{
    for (bool by_hard_link : {false, true}) {
        SCOPED_TRACE(by_hard_link ? "appended to a hard link" : "appended by its name");
        temp_dir dir;
        write_file(dir / "f", five_lines);
        ASSERT_EQ(link((dir / "f").c_str(), (dir / "link").c_str()), 0);

        auto result = run(filepager, appending_to(dir / "f", dir / (by_hard_link ? "link" : "f"),
                                                  GetParam().count));

        EXPECT_EQ(result.status, 1);
        EXPECT_PRED_FORMAT2(same_bytes, result.out, "");
        EXPECT_PRED_FORMAT2(same_bytes, result.err, error_line("./filepager", "Input file is output file"));
        EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "f"), five_lines);
    }
}

// Nothing of an empty file is ahead to be read back.
TEST_P(OutputIntoTheFileShown, EmptyFileIsShownAsAnyOther)
{
    temp_dir dir;
    write_file(dir / "f", "");

    auto result = run(filepager, appending_to(dir / "f", dir / "f", GetParam().count));

    EXPECT_EQ(result.status, 0);
    EXPECT_PRED_FORMAT2(same_bytes, result.err, "");
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "f"), "\n");
}

INSTANTIATE_TEST_SUITE_P(RowCounts, OutputIntoTheFileShown,
                         testing::Values(feeding_case{"whole", "0"}, feeding_case{"paged", "5"},
                                         feeding_case{"one_per_page", "1"},
                                         feeding_case{"negative", "-1"}),
                         by_name{});

// Standard error at the terminal: the message is there while its key is
// awaited.
TEST(FilepagerOutputIntoTheFileShown, MessageIsOnTheTerminalWhileItsKeyIsAwaited)
{
    temp_dir dir;
    write_file(dir / "f", five_lines);
    auto options = appending_to(dir / "f", dir / "f", "5");
    options.input.reset();
    pty_run terminal(filepager, options);

    std::string message = error_line("./filepager", "Input file is output file");
    ASSERT_TRUE(terminal.wait_for(on_screen(message))) << terminal.screen_text();
    EXPECT_TRUE(terminal.waits_quietly());
    EXPECT_PRED_FORMAT2(same_bytes, terminal.screen_text(), message);
    terminal.send("\n");

    EXPECT_EQ(terminal.wait_exit(), 1);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "f"), five_lines);
}

// Files of two file systems may share an inode number and still be two
// files: output appended to the other is no output into the file shown.
TEST(FilepagerOutputIntoTheFileShown, FileOfAnotherFileSystemWithTheSameInodeNumberIsNot)
{
    SKIP_WITHOUT_FAULTY_FS();
    faulty_mount mount;
    temp_dir dir;
    write_file(dir / "f", five_lines);
    std::string name = mount.name_with_inode_of(dir / "f", "writable.out", "before\n");

    auto result = run(filepager, appending_to(dir / "f", mount.served(name), "0"));

    EXPECT_PRED_FORMAT2(same_bytes, result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(mount.backing(name)), "before\n" + shown_bytes(five_lines, 0));
}

// ------------------------------------------- files whose sizes or reads lie

// Served by the tests' own file system: sizes that say less than the file
// holds, reads that come short, a read that fails part-way. Only a read
// that finds nothing ends the file.
struct served_case {
    const char* name;
    std::string file;        // the served name, which asks for the faults
    std::size_t size;        // of the lines it holds
    std::size_t readable;    // the bytes before the failing read
};

class FilepagerServedFile : public testing::TestWithParam<served_case> {};

TEST_P(FilepagerServedFile, ShowsWhatCanBeReadThenTheFinalNewline)
{
    SKIP_WITHOUT_FAULTY_FS();
    const auto& c = GetParam();
    faulty_mount mount;
    std::string bytes = text_lines(c.size, 7).substr(0, c.size);
    write_file(mount.backing(c.file), bytes);
    std::string readable = bytes.substr(0, c.readable);
    std::string message = c.readable < bytes.size() ? error_line("./filepager", "Can not read file") : "";
    int expected_status = message.empty() ? 0 : 1;
    for (bool into_file : {false, true}) {
        for (int count : {0, 1, 3, 1000, -1}) {
            temp_dir dir;
            auto options = pager_options(mount.served(c.file), std::to_string(count));
            options.input = "";
            if (into_file)
                options.output_path = dir / "shown";

            auto result = run(filepager, options);

            std::string out = into_file ? read_file(dir / "shown") : result.out;
            EXPECT_PRED_FORMAT2(same_bytes, out, shown_bytes(readable, count) + message)
                << "count " << count << (into_file ? ", into a file" : ", into a pipe");
            EXPECT_EQ(result.status, expected_status) << "count " << count;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FilepagerServedFile,
    testing::Values(
        served_case{"size_says_nothing", "size-0.text", 300000, 300000},
        served_case{"size_says_less", "size-1000.text", 300000, 300000},
        served_case{"size_says_less_than_a_block", "size-131071.text", 300000, 300000},
        served_case{"short_reads", "reads-of-7.text", 20000, 20000},
        served_case{"short_reads_across_blocks", "reads-of-4099.text", 300000, 300000},
        served_case{"size_says_nothing_short_reads", "size-0.reads-of-4099.text", 300000, 300000},
        served_case{"fails_in_the_first_block", "fails-at-70000.text", 300000, 70000},
        served_case{"fails_past_the_first_block", "fails-at-200001.text", 300000, 200001},
        served_case{"size_says_nothing_then_fails", "size-0.fails-at-70000.text", 300000, 70000},
        served_case{"fails_at_the_start", "fails-at-0.text", 1000, 0}),
    by_name{});

// ----------------------------------------------- files past 2 GiB and 4 GiB

// A file past what a signed or an unsigned 32-bit offset holds, its lines
// first and a hole after them: it opens, and its pages come one key at a
// time as those of any file do.
struct large_file_case {
    const char* name;
    off_t size;
};

class FilepagerLargeFiles : public testing::TestWithParam<large_file_case> {};

TEST_P(FilepagerLargeFiles, PagesStartAtTheTopAndWaitForTheirKeys)
{
    temp_dir dir;
    write_file(dir / "large", five_lines);
    ASSERT_EQ(truncate((dir / "large").c_str(), GetParam().size), 0);

    pty_run terminal(filepager, pager_options(dir / "large", "2"));

    ASSERT_TRUE(terminal.wait_for(on_screen("one\ntwo"))) << terminal.screen_text();
    EXPECT_TRUE(terminal.waits_quietly());
    EXPECT_PRED_FORMAT2(same_bytes, terminal.screen_text(), "one\ntwo");
    terminal.send("\n");
    ASSERT_TRUE(terminal.wait_for(on_screen("one\ntwo\nthree\nfour"))) << terminal.screen_text();
    EXPECT_TRUE(terminal.waits_quietly());
    EXPECT_PRED_FORMAT2(same_bytes, terminal.screen_text(), "one\ntwo\nthree\nfour");
}

INSTANTIATE_TEST_SUITE_P(Sizes, FilepagerLargeFiles,
                         testing::Values(large_file_case{"past_two_gibibytes", (off_t{1} << 31) + 5},
                                         large_file_case{"past_four_gibibytes", (off_t{1} << 32) + 5}),
                         by_name{});

}  // namespace
