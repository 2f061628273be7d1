// How all five programs report, as a user meets it: the usage line with the
// name as it was typed, the prompt delivered while the key wait goes on
// (to the terminal or to a pipe, the key typed there or sent down a pipe,
// a standard input left non-blocking) and one key that ends it, of which a
// pipe or a file gives exactly one byte, a standard input at its end that
// ends the wait at once, a standard error closed at the start, waits that
// take no processor time, and output that cannot be written (a file that
// takes no byte among it), which is never a success. A row per program and
// case.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "harness.h"

using namespace harness;

namespace {
using harness::PrintTo;

// A program as its messages show it.
struct reporter {
    const char* name;
    // The usage text after the name the program was typed as.
    std::string usage_after_name;
    // Argument counts it refuses, run in a directory holding a file "kept".
    std::vector<arguments_case> wrong_counts;
    // Arguments whose first step fails in an empty directory, and what that
    // failure shows, invoked as argv0.
    std::vector<std::string> failing_args;
    std::string (*failure)(const std::string& argv0);
    // A line a person types to end the key wait.
    std::string answer;
};

std::string usage(const reporter& r, const std::string& argv0)
{
    return "Not enough parameters. Use syntaxys: " + argv0 + r.usage_after_name;
}

const std::vector<reporter> reporters{
    {"filecopy",
     " <source_file> <destanation_file>. Press any key...",
     {{"none", {}}, {"one", {"a"}}, {"three", {"a", "b", "c"}}},
     {"missing", "b"},
     [](const std::string& argv0) {
         return error_line(argv0, "An error during calling fstat().File:", "missing");
     },
     "xyz\n"},
    {"dirlist",
     "  <dir>. Press any key...",
     {{"two", {".", "."}}, {"three", {"a", "b", "c"}}},
     {"missing"},
     [](const std::string& argv0) {
         return error_line(argv0, "Can not open directory: ", "missing");
     },
     "xyz\n"},
    {"filecompare",
     " <first_file> <second_file>. Press any key...",
     {{"none", {}}, {"one", {"a"}}, {"three", {"missing", "missing", "missing"}}},
     {"missing", "other"},
     [](const std::string& argv0) { return error_line(argv0, "Can not open first file:", "missing"); },
     "q\n"},
    {"filepager",
     " <file_name> <row's_count>. Press any key...",
     {{"none", {}}, {"one", {"file"}}, {"three", {"file", "2", "extra"}}},
     {"missing", "2"},
     [](const std::string& argv0) { return error_line(argv0, "Can not open source file"); },
     "\n"},
    {"typein",
     " <file_name>. Press any key...",
     {{"none", {}}, {"two", {"kept", "new"}}, {"three", {"new", "kept", "new"}}},
     {"no/such/dir/out.txt"},
     [](const std::string& argv0) {
         return argv0 + ": Error. Can not open/create file no/such/dir/out.txt\nPress any key...";
     },
     "xyz\n"},
};

std::set<std::string> entries_of(const std::string& path)
{
    std::set<std::string> names;
    DIR* directory = opendir(path.c_str());
    while (const dirent* entry = directory != nullptr ? readdir(directory) : nullptr)
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
            names.insert(entry->d_name);
    if (directory != nullptr)
        closedir(directory);
    return names;
}

// ------------------------------------------------------------ usage line

struct usage_row {
    std::string name;
    reporter program;
    std::vector<std::string> args;
};

std::vector<usage_row> usage_rows()
{
    std::vector<usage_row> rows;
    for (const auto& r : reporters)
        for (const auto& count : r.wrong_counts)
            rows.push_back({std::string(r.name) + "_" + count.name, r, count.args});
    return rows;
}

class Usage : public testing::TestWithParam<usage_row> {};

// Typed text is waiting on standard input, and none of it lands anywhere.
TEST_P(Usage, ShowsTheTextWithTheNameAsTypedAndTouchesNoFile)
{
    const auto& row = GetParam();
    temp_dir dir;
    write_file(dir / "kept", "kept content");
    run_options options;
    options.args = row.args;
    options.cwd = dir.path();
    options.input = "typed\x1b";

    for (const auto& [argv0, result] : run_under_both_names(program(row.program.name), options)) {
        EXPECT_PRED_FORMAT2(same_bytes, result.out, usage(row.program, argv0));
        EXPECT_PRED_FORMAT2(same_bytes, result.err, "");
        EXPECT_EQ(result.status, 1) << argv0;
        EXPECT_EQ(entries_of(dir.path()), std::set<std::string>{"kept"}) << "after " << argv0;
        EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "kept"), "kept content") << "after " << argv0;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, Usage, testing::ValuesIn(usage_rows()), by_name{});

// ------------------------------------------------- the ways a run stops

enum class stop { usage, failure };

struct stop_way {
    const char* name;
    stop way;
};

const std::vector<stop_way> both_stops{{"usage", stop::usage}, {"failure", stop::failure}};

std::vector<std::string> args_for(const reporter& r, stop way)
{
    return way == stop::usage ? r.wrong_counts.front().args : r.failing_args;
}

std::string shown_for(const reporter& r, stop way, const std::string& argv0)
{
    return way == stop::usage ? usage(r, argv0) : r.failure(argv0);
}

// Each program, stopped each way.
const std::vector<row_pair<reporter, stop_way>> stopped_runs = every_pair(reporters, both_stops);

// --------------------------------------------------------- the key wait

// Where the message goes and where its key comes from. Away from the
// terminal that shows the message, or from a terminal and a pipe both,
// the stream library would write out nothing before the wait by itself.
// A standard input left non-blocking finds no key yet at first, which is
// no end of it.
struct key_setting {
    const char* name;
    bool output_at_terminal;  // else into a pipe
    bool keys_at_terminal;    // else sent down a pipe holding none yet
    bool nonblocking;
};

const std::vector<key_setting> key_settings{
    {"at_the_terminal", true, true, false},
    {"output_into_a_pipe", false, true, false},
    {"keys_from_a_pipe", true, false, false},
    {"keys_from_a_nonblocking_pipe", true, false, true},
    {"at_a_nonblocking_terminal", true, true, true},
};

class PromptBeforeTheKeyWait
    : public testing::TestWithParam<row_pair<row_pair<reporter, stop_way>, key_setting>> {};

// The key comes half a second into the wait.
TEST_P(PromptBeforeTheKeyWait, IsDeliveredWhileWaitingAndOneKeyEndsIt)
{
    const auto& [name, stopped, setting] = GetParam();
    const auto& [stopped_name, r, way] = stopped;
    temp_dir dir;
    held_pipe keys, output;
    run_options options;
    options.args = args_for(r, way.way);
    options.argv0 = "./" + std::string(r.name);
    options.cwd = dir.path();
    options.input_nonblocking = setting.nonblocking;
    if (!setting.keys_at_terminal)
        options.input_path = keys.read_end();
    if (!setting.output_at_terminal)
        options.output_path = output.write_end();
    pty_run terminal(program(r.name), options);
    auto delivered = [&, &setting = setting] {
        return setting.output_at_terminal ? terminal.screen_text() : output.arrived();
    };
    std::string shown = shown_for(r, way.way, *options.argv0);

    ASSERT_TRUE(setting.output_at_terminal ? terminal.wait_for("Press any key...")
                                           : output.wait_for("Press any key..."))
        << delivered();
    EXPECT_PRED_FORMAT2(same_bytes, delivered(), shown);
    EXPECT_TRUE(terminal.waits_quietly(milliseconds{500}));

    if (setting.keys_at_terminal)
        terminal.send(r.answer);
    else
        keys.send(r.answer);
    EXPECT_EQ(terminal.wait_exit(), 1);
    // At the terminal that shows the message, the typed key's echo follows it.
    bool echoed = setting.keys_at_terminal && setting.output_at_terminal;
    EXPECT_PRED_FORMAT2(same_bytes, delivered(), shown + (echoed ? r.answer : ""));
}

INSTANTIATE_TEST_SUITE_P(Programs, PromptBeforeTheKeyWait,
                         testing::ValuesIn(every_pair(stopped_runs, key_settings)), by_name{});

// ------------------------------------------- a key wait takes one key

// Keys from a pipe or a file that holds more than one: the key wait takes
// exactly one byte and leaves the rest to whoever reads next, as a shell's
// next command in a loop over lines.
struct more_keys {
    const char* name;
    bool from_file;  // else a pipe
};

const std::vector<more_keys> more_keys_rows{{"pipe", false}, {"file", true}};

// The program and then cat, in one shell, sharing standard input.
run_result run_then_cat(const std::string& program_path, const std::vector<std::string>& args,
                        const more_keys& keys, const temp_dir& dir, const std::string& typed)
{
    run_options options;
    options.args = {"-c", "\"$0\" \"$@\"; cat", program_path};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.cwd = dir.path();
    if (keys.from_file) {
        options.input_path = dir / ".keys";
        write_file(options.input_path, typed);
    } else {
        options.input = typed;
    }
    return run("/bin/sh", options);
}

class KeyWaitWithMoreKeys
    : public testing::TestWithParam<row_pair<row_pair<reporter, stop_way>, more_keys>> {};

TEST_P(KeyWaitWithMoreKeys, TakesOneByteAndLeavesTheRest)
{
    const auto& [name, stopped, keys] = GetParam();
    const auto& [stopped_name, r, way] = stopped;
    temp_dir dir;

    auto result = run_then_cat(program(r.name), args_for(r, way.way), keys, dir, "yrest\n");

    EXPECT_FALSE(result.timed_out);
    EXPECT_PRED_FORMAT2(same_bytes, result.out, shown_for(r, way.way, program(r.name)) + "rest\n");
    EXPECT_EQ(result.status, 0) << "cat's status";
}

INSTANTIATE_TEST_SUITE_P(Programs, KeyWaitWithMoreKeys,
                         testing::ValuesIn(every_pair(stopped_runs, more_keys_rows)), by_name{});

// It is standard input that decides how a key is taken: from a pipe it is
// one byte even while the message goes to a terminal.
class KeyWaitWithOutputAtATerminal : public testing::TestWithParam<row_pair<reporter, stop_way>> {};

TEST_P(KeyWaitWithOutputAtATerminal, TakesOneByteOfAPipeAndLeavesTheRest)
{
    const auto& [name, r, way] = GetParam();
    temp_dir dir;
    held_pipe keys;
    run_options options;
    options.args = {"-c", "\"$0\" \"$@\"; cat", program(r.name)};
    auto args = args_for(r, way.way);
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.cwd = dir.path();
    options.input_path = keys.read_end();
    keys.send("yrest\n");
    keys.end_input();
    pty_run terminal("/bin/sh", options);

    EXPECT_EQ(terminal.wait_exit(), 0) << "cat's status";
    EXPECT_PRED_FORMAT2(same_bytes, terminal.screen_text(),
                        shown_for(r, way.way, program(r.name)) + "rest\n");
}

INSTANTIATE_TEST_SUITE_P(Programs, KeyWaitWithOutputAtATerminal, testing::ValuesIn(stopped_runs), by_name{});

// At a terminal the key is the first character of a typed line, and the
// rest of that line goes with it: the shell that reads the terminal next
// gets the line typed after it, never the tail of the key's line to run as
// a command. Both lines are typed at once, each read as a line of its own.
class KeyWaitAtATerminal : public testing::TestWithParam<row_pair<reporter, stop_way>> {};

TEST_P(KeyWaitAtATerminal, LeavesNoneOfTheKeysLineToTheShell)
{
    const auto& [name, r, way] = GetParam();
    temp_dir dir;
    run_options options;
    options.args = {"-c", "\"$0\" \"$@\"; read line; echo \"[$line]\"", program(r.name)};
    auto args = args_for(r, way.way);
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.cwd = dir.path();
    pty_run terminal("/bin/sh", options);
    std::string shown = shown_for(r, way.way, program(r.name));

    ASSERT_TRUE(terminal.wait_for("Press any key...")) << terminal.screen_text();
    terminal.send("xyz\nnext\n");

    EXPECT_EQ(terminal.wait_exit(), 0) << "the shell's status";
    EXPECT_PRED_FORMAT2(same_bytes, terminal.screen_text(), shown + "xyz\nnext\n[next]\n");
}

INSTANTIATE_TEST_SUITE_P(Programs, KeyWaitAtATerminal, testing::ValuesIn(stopped_runs), by_name{});

// filepager's wait between pages is the same key wait.
TEST(KeyWaitWithMoreKeys, FilepagerPageTakesOneByteAndLeavesTheRest)
{
    for (const auto& keys : more_keys_rows) {
        temp_dir dir;
        write_file(dir / "shown", "one\ntwo");

        auto result = run_then_cat(program("filepager"), {"shown", "1"}, keys, dir, "yrest\n");

        EXPECT_FALSE(result.timed_out) << keys.name;
        EXPECT_PRED_FORMAT2(same_bytes, result.out, "onetwo\nrest\n") << keys.name;
    }
}

// Keys from a regular file keep no one waiting, so filepager's pages leave
// in large blocks, not a write per page: 10,000 one-row pages, each with its
// key in the file. The writes are counted by the kernel's accounting of the
// shell's children (/proc/<pid>/io), taken before and after the run.
TEST(KeyWaitWithKeysFromAFile, KeepsThePagesInLargeBlocks)
{
    if (!exists("/proc/self/io"))
        GTEST_SKIP() << "this kernel counts no writes in /proc/<pid>/io";
    temp_dir dir;
    std::string lines, shown;
    for (int line = 0; line < 10000; ++line) {
        lines += "line\n";
        shown += "line";
    }
    write_file(dir / "shown", lines);
    write_file(dir / "keys", std::string(10000, 'k'));
    run_options options;
    options.args = {"-c", "cat /proc/$$/io > before; \"$0\" shown 1 < keys > out; cat /proc/$$/io > after",
                    program("filepager")};
    options.cwd = dir.path();
    auto writes_in = [](const std::string& io) {
        auto at = io.find("syscw: ");
        return at == std::string::npos ? -1L : std::stol(io.substr(at + 7));
    };

    auto result = run("/bin/sh", options);

    ASSERT_EQ(result.status, 0);
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "out"), shown + "\n");
    // Besides filepager's own, the first cat's one write of what it read.
    long writes = writes_in(read_file(dir / "after")) - writes_in(read_file(dir / "before"));
    EXPECT_LT(writes, 10) << "writes";
}

// ------------------------------------ standard error closed at the start

// Started with standard error closed ("2>&-"), a program gets /dev/null in
// its place before it opens anything, so that no file it opens can stand
// in for it and receive what is meant for standard error. Each row fails
// with a file or directory open and waits for a key, which shows what
// descriptor 2 is then.
struct closed_error_row {
    const char* name;
    const char* program;
    std::vector<std::string> args;  // run in a directory holding "file" and "dir"
    const char* failing_call;  // through the preloaded library, or none
    std::string typed;         // before the key
};

const std::vector<closed_error_row> closed_error_rows{
    {"filecopy", "filecopy", {"file", "no/such/dir/copy"}, nullptr, ""},
    {"dirlist", "dirlist", {"dir"}, "readdir", ""},
    {"filecompare", "filecompare", {"file", "missing"}, nullptr, ""},
    {"filepager", "filepager", {"dir", "0"}, nullptr, ""},
    {"typein", "typein", {"file"}, "fclose", "typed\x1b"},
};

class ClosedStandardError : public testing::TestWithParam<closed_error_row> {};

TEST_P(ClosedStandardError, IsTheNullDeviceNotAFileOpenedLater)
{
    const auto& row = GetParam();
    temp_dir dir;
    write_file(dir / "file", "content\n");
    ASSERT_EQ(mkdir((dir / "dir").c_str(), 0755), 0);
    held_pipe keys, output;
    run_options options;
    // The shell's own process becomes the program, so its number is the
    // program's.
    options.args = {"-c", "echo $$ > pid; exec \"$0\" \"$@\" 2>&-", program(row.program)};
    options.args.insert(options.args.end(), row.args.begin(), row.args.end());
    options.cwd = dir.path();
    if (row.failing_call)
        options.env = fail_call(row.failing_call);
    options.input_path = keys.read_end();
    options.output_path = output.write_end();
    keys.send(row.typed);
    run_result result;
    std::thread runner([&] { result = run("/bin/sh", options); });

    bool waits = output.wait_for("Press any key...");
    std::string error_descriptor = "(none)";
    if (waits) {
        std::string pid = read_file(dir / "pid");
        pid.erase(pid.find_last_not_of('\n') + 1);
        char target[4096];
        ssize_t length = readlink(("/proc/" + pid + "/fd/2").c_str(), target, sizeof target);
        if (length > 0)
            error_descriptor.assign(target, static_cast<std::size_t>(length));
    }
    keys.send("k");
    runner.join();

    ASSERT_TRUE(waits) << output.arrived();
    EXPECT_EQ(error_descriptor, "/dev/null");
    EXPECT_EQ(result.status, 1);
}

INSTANTIATE_TEST_SUITE_P(Programs, ClosedStandardError, testing::ValuesIn(closed_error_rows), by_name{});

// ---------------------------------------- standard input at its end

enum class ended_input { closed, empty_pipe, empty_file };

struct ended_input_row {
    const char* name;
    ended_input input;
};

const std::vector<ended_input_row> ended_inputs{{"closed", ended_input::closed},
                                                {"empty_pipe", ended_input::empty_pipe},
                                                {"empty_file", ended_input::empty_file}};

class KeyWaitAtTheEndOfInput
    : public testing::TestWithParam<row_pair<row_pair<reporter, stop_way>, ended_input_row>> {};

TEST_P(KeyWaitAtTheEndOfInput, EndsAtOnce)
{
    const auto& [name, stopped, ended] = GetParam();
    const auto& [stopped_name, r, stop_row] = stopped;
    const stop way = stop_row.way;
    const ended_input input = ended.input;
    temp_dir dir, elsewhere;
    run_options options;
    options.args = args_for(r, way);
    options.cwd = dir.path();
    options.timeout = milliseconds{2000};
    if (input == ended_input::empty_pipe)
        options.input = "";
    if (input == ended_input::empty_file) {
        options.input_path = elsewhere / "empty";
        write_file(options.input_path, "");
    }

    for (const auto& [argv0, result] : run_under_both_names(program(r.name), options)) {
        EXPECT_FALSE(result.timed_out) << argv0;
        EXPECT_PRED_FORMAT2(same_bytes, result.out, shown_for(r, way, argv0));
        EXPECT_EQ(result.status, 1) << argv0;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, KeyWaitAtTheEndOfInput,
                         testing::ValuesIn(every_pair(stopped_runs, ended_inputs)), by_name{});

// ------------------------------------------------------- lost output

// Where a run's arguments point: files in a directory of its own, and
// pipes that live as long as it.
struct workspace {
    temp_dir dir;
    std::vector<std::unique_ptr<fed_pipe>> pipes;

    std::string file(const std::string& name, const std::string& bytes)
    {
        write_file(dir / name, bytes);
        return name;
    }
    std::string pipe(const std::string& bytes)
    {
        pipes.push_back(std::make_unique<fed_pipe>(bytes));
        return pipes.back()->path();
    }
};

// A run whose messages or results go to standard output; `arguments`
// prepares what it works on in the workspace, which is its directory.
// `told` is what standard error shows when that output is lost, invoked as
// "./<program>": nothing where the message itself was the output.
struct output_row {
    std::string name;
    const char* program;
    std::function<std::vector<std::string>(workspace&)> arguments;
    std::string told;
};

// A program's product that cannot be written is told where it can still
// be seen.
std::string output_failure_of(const std::string& program)
{
    return error_line("./" + program, "Can not write output");
}

// Entries of several types, as the listing shows them.
void fill_directory(workspace& w)
{
    ASSERT_EQ(mkdir((w.dir / "sub").c_str(), 0755), 0);
    write_file(w.dir / "notes.txt", "some notes\n");
    ASSERT_EQ(symlink("sub", (w.dir / "ln").c_str()), 0);
    ASSERT_EQ(mkfifo((w.dir / "fifo").c_str(), 0644), 0);
}

std::string given(workspace& w, file_kind kind, bool first, const std::string& bytes)
{
    return kind == file_kind::pipe ? w.pipe(bytes) : w.file(first ? "first" : "second", bytes);
}

// The two files filecompare is given, by their kinds.
struct kind_pair {
    const char* name;
    file_kind first;
    file_kind second;
};

const std::vector<kind_pair> kind_pairs{
    {"files", file_kind::regular_file, file_kind::regular_file},
    {"pipes", file_kind::pipe, file_kind::pipe},
    {"file_and_pipe", file_kind::regular_file, file_kind::pipe},
};

std::vector<output_row> output_rows()
{
    std::vector<output_row> rows;
    for (const auto& [name, r, way] : stopped_runs) {
        auto args = args_for(r, way.way);
        rows.push_back({name, r.name, [args](workspace&) { return args; }, ""});
    }
    // typein's messages are its own; one naming a file by too long a name
    // is more than a pipe holds.
    rows.push_back({"typein_message_of_a_long_name", "typein",
                    [](workspace&) { return std::vector<std::string>{std::string(100000, 'n')}; }, ""});
    // typein's banner, all it writes on a run that succeeds otherwise.
    rows.push_back({"typein_banner", "typein", [](workspace&) { return std::vector<std::string>{"typed.txt"}; },
                    "./typein:Error. Can not write to standard output.\nPress any key..."});
    rows.push_back({"dirlist_listing_named", "dirlist",
                    [](workspace& w) {
                        fill_directory(w);
                        return std::vector<std::string>{"."};
                    },
                    output_failure_of("dirlist")});
    rows.push_back({"dirlist_listing_current", "dirlist",
                    [](workspace& w) {
                        fill_directory(w);
                        return std::vector<std::string>{};
                    },
                    output_failure_of("dirlist")});
    for (const auto& kinds : kind_pairs) {
        rows.push_back({"filecompare_identical_" + std::string(kinds.name), "filecompare",
                        [kinds](workspace& w) {
                            return std::vector<std::string>{given(w, kinds.first, true, "same"),
                                                            given(w, kinds.second, false, "same")};
                        },
                        output_failure_of("filecompare")});
        rows.push_back({"filecompare_differing_" + std::string(kinds.name), "filecompare",
                        [kinds](workspace& w) {
                            return std::vector<std::string>{
                                given(w, kinds.first, true, random_bytes(100000, 1)),
                                given(w, kinds.second, false, random_bytes(100000, 2))};
                        },
                        output_failure_of("filecompare")});
    }
    const std::string pages = "one\ntwo\nthree\nfour\nfive\n" + random_bytes(100000, 9);
    for (bool as_pipe : {false, true}) {
        for (std::string count : {"0", "2", "-1"}) {
            std::string shown = count == "0" ? "whole" : count == "2" ? "two_rows" : "negative_rows";
            rows.push_back({"filepager_" + shown + (as_pipe ? "_pipe" : "_file"), "filepager",
                            [=](workspace& w) {
                                return std::vector<std::string>{
                                    as_pipe ? w.pipe(pages) : w.file("file", pages), count};
                            },
                            output_failure_of("filepager")});
        }
    }
    return rows;
}

class LostOutput : public testing::TestWithParam<row_pair<output_row, lost_output>> {};

// Standard input closed and at the end of an empty pipe: the key wait
// after the message returns at once either way. The failure is told on
// standard error, where the program's product was lost.
TEST_P(LostOutput, IsNoSuccess)
{
    const auto& [name, row, lost] = GetParam();
    for (bool input_closed : {true, false}) {
        workspace w;
        run_options options;
        options.args = row.arguments(w);
        options.argv0 = "./" + std::string(row.program);
        options.cwd = w.dir.path();
        if (!input_closed)
            options.input = "";
        lost.lose(options);

        auto result = run(program(row.program), options);

        EXPECT_FALSE(result.timed_out) << (input_closed ? "input closed" : "input empty");
        EXPECT_EQ(result.status, 1) << (input_closed ? "input closed" : "input empty");
        EXPECT_PRED_FORMAT2(same_bytes, result.err, row.told) << (input_closed ? "input closed" : "input empty");
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, LostOutput,
                         testing::ValuesIn(every_pair(output_rows(), lost_outputs)), by_name{});

// A file whose every write takes no byte (write() returns 0, as some broken
// drivers and full network shares answer): each program's write into it
// fails as any failed write does, rather than try again for ever. Where
// the file is standard output, the message has nowhere to go either.
struct nothing_taken_row {
    const char* name;
    const char* program;
    // The arguments, given the name of the file that takes nothing.
    std::vector<std::string> (*args)(const std::string& file);
    bool file_is_output;  // else named in the arguments
    std::string typed;
    // What standard output shows, invoked as "./<program>", given the name.
    std::string (*shown)(const std::string& file);
};

const std::vector<nothing_taken_row> nothing_taken_rows{
    {"filepager_whole", "filepager", [](const std::string&) { return std::vector<std::string>{"shown", "0"}; },
     true, "", [](const std::string&) { return std::string(); }},
    {"filepager_pages", "filepager", [](const std::string&) { return std::vector<std::string>{"shown", "2"}; },
     true, "", [](const std::string&) { return std::string(); }},
    {"dirlist", "dirlist", [](const std::string&) { return std::vector<std::string>{"listed"}; }, true, "",
     [](const std::string&) { return std::string(); }},
    {"dirlist_usage", "dirlist", [](const std::string&) { return std::vector<std::string>{"a", "b"}; }, true, "",
     [](const std::string&) { return std::string(); }},
    {"filecompare", "filecompare",
     [](const std::string&) { return std::vector<std::string>{"shown", "other"}; }, true, "",
     [](const std::string&) { return std::string(); }},
    {"filecopy", "filecopy", [](const std::string& file) { return std::vector<std::string>{"shown", file}; },
     false, "", [](const std::string& file) {
         return error_line("./filecopy", "Can not write destination file:", file);
     }},
    // The ESC comes in the read with the text, which then stays in the
    // file's buffer until the close.
    {"typein", "typein", [](const std::string& file) { return std::vector<std::string>{file}; }, false,
     "abc\n\x1b", [](const std::string& file) {
         return "./typein:Opening file " + file + " ..Done\nPress ESC to exit\n./typein: Error. Can close file " +
                file + "\nPress any key...";
     }},
    {"typein_large", "typein", [](const std::string& file) { return std::vector<std::string>{file}; }, false,
     std::string(300000, 'a'), [](const std::string& file) {
         return "./typein:Opening file " + file + " ..Done\nPress ESC to exit\n./typein:Error. Can not write to " +
                file + ".\nPress any key...";
     }},
};

class WriteOfNothing : public testing::TestWithParam<nothing_taken_row> {};

TEST_P(WriteOfNothing, IsAFailedWrite)
{
    SKIP_WITHOUT_FAULTY_FS();
    const auto& row = GetParam();
    faulty_mount mount;
    temp_dir dir;
    write_file(dir / "shown", "one\ntwo\nthree\nfour\nfive\n" + random_bytes(300000, 3));
    write_file(dir / "other", "one\ntwo\nthree\nfive\n" + random_bytes(300000, 4));
    ASSERT_EQ(mkdir((dir / "listed").c_str(), 0755), 0);
    for (const char* entry : {"a", "b", "c"})
        write_file(dir / ("listed/" + std::string(entry)), "");
    const std::string name = "writes-of-0.writable.out";
    write_file(mount.backing(name), "");
    const std::string file = mount.served(name);
    run_options options;
    options.args = row.args(file);
    options.argv0 = "./" + std::string(row.program);
    options.cwd = dir.path();
    options.input = row.typed;
    options.timeout = milliseconds{5000};
    if (row.file_is_output)
        options.output_path = file;

    auto result = run(program(row.program), options);

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 1);
    EXPECT_PRED_FORMAT2(same_bytes, result.out, row.shown(file));
    EXPECT_PRED_FORMAT2(same_bytes, read_file(mount.backing(name)), "");
}

INSTANTIATE_TEST_SUITE_P(Programs, WriteOfNothing, testing::ValuesIn(nothing_taken_rows), by_name{});

// typein's banner into such a file is a failed write too: the run fails
// before anything is typed, and says so on standard error.
TEST(WriteOfNothing, TypeinBannerIntoSuchAFileFailsTheRun)
{
    SKIP_WITHOUT_FAULTY_FS();
    faulty_mount mount;
    temp_dir dir;
    const std::string name = "writes-of-0.writable.out";
    write_file(mount.backing(name), "");
    run_options options;
    options.args = {"typed.txt"};
    options.argv0 = "./typein";
    options.cwd = dir.path();
    options.input = "typed\x1b";
    options.timeout = milliseconds{5000};
    options.output_path = mount.served(name);

    auto result = run(program("typein"), options);

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 1);
    EXPECT_PRED_FORMAT2(same_bytes, result.err,
                        "./typein:Error. Can not write to standard output.\nPress any key...");
    EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "typed.txt"), "");
}

// ------------------------------------- a wait costs no processor time

// A terminal of the test's own, not the program's controlling one: what is
// written to `master` arrives on the other side, line by line.
struct terminal_pair {
    int master = -1;
    std::string other_side;

    terminal_pair()
    {
        // Closed on exec: a started program that held it open would keep
        // the terminal from hanging up when it is closed here.
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || fcntl(master, F_SETFD, FD_CLOEXEC) != 0 || grantpt(master) != 0 ||
            unlockpt(master) != 0)
            ADD_FAILURE() << "no pseudo-terminal";
        else
            other_side = ptsname(master);
    }
    ~terminal_pair()
    {
        if (master >= 0)
            close(master);
    }
    terminal_pair(const terminal_pair&) = delete;
    terminal_pair& operator=(const terminal_pair&) = delete;
};

// What a program waits for, about a second, where another program left the
// descriptor non-blocking: keys (or typed text) sent down a pipe or typed at
// a terminal only then, or room in an output pipe read only then. The wait
// is poll's, which takes no processor time; a wait that tries again and
// again would take as much as it waited.
enum class waits_for { keys_from_pipe, keys_from_terminal, room_in_output };

struct waiting_row {
    std::string name;
    const char* program;
    std::function<std::vector<std::string>(workspace&)> arguments;
    waits_for what;
    std::string sent;  // the keys
    int status;
    // Where poll is refused: a key wait ends as at the end of the keys, a
    // wait for typed text or for room fails the run, as a failed read or
    // write would.
    int status_without_poll;
};

std::vector<waiting_row> waiting_rows()
{
    std::vector<waiting_row> rows;
    for (const auto& r : reporters) {
        auto args = r.failing_args;
        auto arguments = [args](workspace&) { return args; };
        rows.push_back({std::string(r.name) + "_key_from_a_pipe", r.name, arguments,
                        waits_for::keys_from_pipe, r.answer, 1, 1});
        rows.push_back({std::string(r.name) + "_key_at_a_terminal", r.name, arguments,
                        waits_for::keys_from_terminal, r.answer, 1, 1});
    }
    auto two_lines = [](workspace& w) { return std::vector<std::string>{w.file("shown", "one\ntwo\n"), "1"}; };
    rows.push_back({"filepager_page_key_from_a_pipe", "filepager", two_lines, waits_for::keys_from_pipe, "kk", 0, 0});
    rows.push_back({"filepager_page_key_at_a_terminal", "filepager", two_lines, waits_for::keys_from_terminal,
                    "\n\n", 0, 0});
    auto typed_into = [](workspace&) { return std::vector<std::string>{"typed.txt"}; };
    rows.push_back({"typein_text_from_a_pipe", "typein", typed_into, waits_for::keys_from_pipe, "typed\x1b", 0, 1});
    rows.push_back({"typein_text_at_a_terminal", "typein", typed_into, waits_for::keys_from_terminal,
                    "typed\x1b\n", 0, 1});
    const std::string text = random_bytes(1000000, 11);
    rows.push_back({"dirlist_listing", "dirlist",
                    [](workspace& w) {
                        for (int i = 0; i < 2000; ++i)
                            w.file(std::string(60, 'e') + std::to_string(i), "");
                        return std::vector<std::string>{"."};
                    },
                    waits_for::room_in_output, "", 0, 1});
    rows.push_back({"filecompare_differences", "filecompare",
                    [](workspace& w) {
                        return std::vector<std::string>{w.file("first", random_bytes(20000, 12)),
                                                        w.file("second", random_bytes(20000, 13))};
                    },
                    waits_for::room_in_output, "", 0, 1});
    rows.push_back({"filepager_stream", "filepager",
                    [text](workspace& w) { return std::vector<std::string>{w.pipe(text), "0"}; },
                    waits_for::room_in_output, "", 0, 1});
    rows.push_back({"filepager_pages_of_a_file", "filepager",
                    [text](workspace& w) { return std::vector<std::string>{w.file("shown", text), "-1"}; },
                    waits_for::room_in_output, "", 0, 1});
    // Shown whole, a regular file goes to the output pipe inside the kernel.
    rows.push_back({"filepager_kernel_copy", "filepager",
                    [text](workspace& w) { return std::vector<std::string>{w.file("shown", text), "0"}; },
                    waits_for::room_in_output, "", 0, 1});
    return rows;
}

// The descriptor the row's program waits on, left non-blocking: its keys
// or text from the pipe or the terminal, or its output into the pipe.
void wait_on(waits_for what, held_pipe& pipe, terminal_pair& terminal, run_options& options)
{
    if (what == waits_for::keys_from_pipe) {
        options.input_path = pipe.read_end();
        options.input_nonblocking = true;
    } else if (what == waits_for::keys_from_terminal) {
        options.input_path = terminal.other_side;
        options.input_nonblocking = true;
    } else {
        options.input = "";
        options.output_path = pipe.write_end();
        options.output_nonblocking = true;
    }
}

class WaitForANonblockingDescriptor : public testing::TestWithParam<waiting_row> {};

TEST_P(WaitForANonblockingDescriptor, TakesNoProcessorTime)
{
    const waiting_row& row = GetParam();
    workspace w;
    held_pipe pipe;
    terminal_pair terminal;
    run_options options;
    options.args = row.arguments(w);
    options.cwd = w.dir.path();
    options.timeout = milliseconds{10000};
    wait_on(row.what, pipe, terminal, options);
    std::atomic<bool> ended{false};
    std::thread other_end([&] {
        std::this_thread::sleep_for(milliseconds{1000});
        if (row.what == waits_for::keys_from_pipe)
            pipe.send(row.sent);
        else if (row.what == waits_for::keys_from_terminal)
            EXPECT_EQ(write(terminal.master, row.sent.data(), row.sent.size()),
                      static_cast<ssize_t>(row.sent.size()));
        else
            while (!ended) {
                pipe.arrived();
                usleep(1000);
            }
    });

    auto result = run(program(row.program), options);
    ended = true;
    other_end.join();

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, row.status);
    EXPECT_LT(result.cpu_time.count(), processor_time_of_a_waiting_run().count())
        << "milliseconds of processor time";
}

// The same waits where poll is refused, as a seccomp profile may refuse
// it (tests/poll_refused.cpp): a wait that cannot wait ends the run as a
// failed read or write does, never trying again at full processor time.
// Nothing is sent and nothing read, so a program that went on waiting, or
// trying, would run out of time.
TEST_P(WaitForANonblockingDescriptor, ThatPollRefusesEndsAsAFailedReadOrWrite)
{
    const waiting_row& row = GetParam();
    workspace w;
    held_pipe pipe;
    terminal_pair terminal;
    run_options options;
    options.args = row.arguments(w);
    options.args.insert(options.args.begin(), program(row.program));
    options.argv0 = "poll_refused";
    options.cwd = w.dir.path();
    options.env = {"FAULT_LIBRARY=" + fault_library()};
    options.timeout = milliseconds{5000};
    wait_on(row.what, pipe, terminal, options);

    auto result = run(program("poll_refused"), options);

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, row.status_without_poll) << result.err;
    if (row.what == waits_for::room_in_output) {
        EXPECT_PRED_FORMAT2(same_bytes, result.err, error_line(program(row.program), "Can not write output"));
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, WaitForANonblockingDescriptor, testing::ValuesIn(waiting_rows()),
                         by_name{});

class NonblockingOutput : public testing::TestWithParam<output_row> {};

// A full pipe that was left non-blocking is no failure: the program waits
// for room, and the reader gets every byte an ordinary pipe gets.
TEST_P(NonblockingOutput, GetsEveryByte)
{
    const output_row& row = GetParam();
    auto run_with = [&row](bool nonblocking) {
        workspace w;
        run_options options;
        options.args = row.arguments(w);
        options.argv0 = "./" + std::string(row.program);
        options.cwd = w.dir.path();
        options.output_nonblocking = nonblocking;
        auto result = run(program(row.program), options);
        // The listing of the current directory names it.
        for (auto at = result.out.find(w.dir.path()); at != std::string::npos;
             at = result.out.find(w.dir.path(), at))
            result.out.replace(at, w.dir.path().size(), "DIR");
        return result;
    };
    auto ordinary = run_with(false);
    auto nonblocking = run_with(true);

    EXPECT_EQ(nonblocking.status, ordinary.status);
    EXPECT_PRED_FORMAT2(same_bytes, nonblocking.out, ordinary.out);
}

INSTANTIATE_TEST_SUITE_P(Programs, NonblockingOutput, testing::ValuesIn(output_rows()), by_name{});

// ---------------------------------- a reader of the output that has gone

// `filepager shown 5 | head -2` at a terminal: head has its two lines and
// exits while filepager waits for a key after the first page. Nothing is
// typed, and the wait ends all the same; filepager then ends as its next
// write ends it, by SIGPIPE, or with SIGPIPE ignored as a failed write,
// told on standard error, the terminal, whose key wait ends as this one.
TEST(KeyWaitWhenTheOutputsReaderHasGone, EndsAndTheNextWriteEndsTheRun)
{
    for (bool sigpipe_ignored : {false, true}) {
        temp_dir dir;
        std::string lines;
        for (int line = 1; line <= 20; ++line)
            lines += "line " + std::to_string(line) + "\n";
        write_file(dir / "shown", lines);
        run_options options;
        options.args = {"-c", std::string(sigpipe_ignored ? "trap '' PIPE; " : "") +
                                  "{ \"$0\" shown 5; echo $? > status; } | head -2",
                        program("filepager")};
        options.cwd = dir.path();
        pty_run terminal("/bin/sh", options);

        EXPECT_EQ(terminal.wait_exit(), 0) << "no key was typed, and filepager still waits";
        EXPECT_PRED_FORMAT2(same_bytes, terminal.screen_text(),
                            "line 1\nline 2\n" +
                                (sigpipe_ignored ? error_line(program("filepager"), "Can not write output") : ""));
        EXPECT_PRED_FORMAT2(same_bytes, read_file(dir / "status"), sigpipe_ignored ? "1\n" : "141\n");
    }
}

// The same with standard output a socket whose peer closes it while
// filepager waits for a key from a pipe: the peer's close is a hang-up, no
// error, and it ends the wait as well; the next write ends the run by
// SIGPIPE. The socket reaches the program through the shell, as a
// descriptor it inherited.
TEST(KeyWaitWhenTheOutputsReaderHasGone, SocketClosedByItsPeerEndsTheWait)
{
    temp_dir dir;
    write_file(dir / "shown", "one\ntwo\nthree\nfour\n");
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    ASSERT_EQ(fcntl(ends[0], F_SETFD, FD_CLOEXEC), 0);
    // A program that never writes leaves the reads below no longer waiting.
    const timeval five_seconds{5, 0};
    ASSERT_EQ(setsockopt(ends[0], SOL_SOCKET, SO_RCVTIMEO, &five_seconds, sizeof five_seconds), 0);
    const std::string socket = std::to_string(ends[1]);
    held_pipe keys;
    run_options options;
    options.args = {"-c", "exec \"$0\" shown 2 >&" + socket + " " + socket + ">&-", program("filepager")};
    options.cwd = dir.path();
    options.input_path = keys.read_end();
    options.timeout = milliseconds{5000};
    run_result result;
    std::thread runner([&] { result = run("/bin/sh", options); });
    // The first page comes only from the program, which has the socket by
    // then: the test's own copy may go.
    std::string arrived;
    char buffer[64];
    for (ssize_t got; arrived.find("two") == std::string::npos &&
                      (got = read(ends[0], buffer, sizeof buffer)) > 0;)
        arrived.append(buffer, static_cast<std::size_t>(got));
    close(ends[1]);
    close(ends[0]);
    runner.join();

    EXPECT_PRED_FORMAT2(same_bytes, arrived, "one\ntwo");
    EXPECT_FALSE(result.timed_out) << "no key was sent, and filepager still waits";
    EXPECT_EQ(result.status, 128 + SIGPIPE);
}

// ------------------------------------------ a terminal that goes away

// Reads the test's side of `terminal` until `text` has come, within about
// five seconds.
bool comes_to_terminal(const terminal_pair& terminal, std::string_view text)
{
    std::string arrived;
    for (int tries = 0; tries < 500 && arrived.find(text) == std::string::npos; ++tries) {
        pollfd ready{terminal.master, POLLIN, 0};
        char buffer[256];
        ssize_t got = poll(&ready, 1, 10) > 0 ? read(terminal.master, buffer, sizeof buffer) : 0;
        if (got > 0)
            arrived.append(buffer, static_cast<std::size_t>(got));
    }
    return arrived.find(text) != std::string::npos;
}

// A terminal closed by its other side (a window shut, a connection lost)
// refuses every write (EIO) while the program, for which it is no
// controlling terminal, goes on. Once a line has gone out there, the C
// library reports a later line that was never written as written, so only
// the stream's error flag can show the loss; the run fails all the same.
// The first file is a FIFO the test writes into, the second difference
// only after the first is on the screen and the terminal is gone.
TEST(LostOutput, TerminalClosedWhileTheProgramRunsIsNoSuccess)
{
    workspace w;
    ASSERT_EQ(mkfifo((w.dir / "first").c_str(), 0644), 0);
    w.file("second", "abc\n");
    auto terminal = std::make_unique<terminal_pair>();
    run_options options;
    options.args = {"first", "second"};
    options.cwd = w.dir.path();
    options.output_path = terminal->other_side;
    run_result result;
    std::thread runner([&] { result = run(program("filecompare"), options); });
    // A FIFO opens for writing without waiting only once its reader has it.
    int first = -1;
    for (int tries = 0; tries < 500 && first < 0; ++tries)
        if ((first = open((w.dir / "first").c_str(), O_WRONLY | O_NONBLOCK)) < 0)
            usleep(10000);
    bool sent = first >= 0 && write(first, "x", 1) == 1;
    bool shown = sent && comes_to_terminal(*terminal, "\n");
    terminal.reset();
    sent = sent && write(first, "yc\n", 3) == 3;
    if (first >= 0)
        close(first);
    runner.join();

    ASSERT_TRUE(sent);
    ASSERT_TRUE(shown);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 1);
}

}  // namespace
