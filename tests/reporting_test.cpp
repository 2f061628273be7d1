// How all five programs report, as a user meets it: the usage line with the
// name as it was typed, the prompt on the screen while the key wait goes
// on and one typed line that ends it, a standard input at its end that ends
// the wait at once, and output that cannot be written, which is never a
// success. A row per program and case.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>

#include "harness.h"

using namespace harness;

namespace {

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

void PrintTo(const reporter& r, std::ostream* os) { *os << r.name; }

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

void PrintTo(const usage_row& r, std::ostream* os) { *os << r.name; }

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
        EXPECT_EQ(result.out, usage(row.program, argv0));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 1) << argv0;
        EXPECT_EQ(entries_of(dir.path()), std::set<std::string>{"kept"}) << "after " << argv0;
        EXPECT_EQ(read_file(dir / "kept"), "kept content") << "after " << argv0;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, Usage, testing::ValuesIn(usage_rows()), by_name{});

// ------------------------------------------------- the ways a run stops

enum class stop { usage, failure };

std::string name_of(stop way) { return way == stop::usage ? "usage" : "failure"; }

void PrintTo(stop way, std::ostream* os) { *os << name_of(way); }

std::vector<std::string> args_for(const reporter& r, stop way)
{
    return way == stop::usage ? r.wrong_counts.front().args : r.failing_args;
}

std::string shown_for(const reporter& r, stop way, const std::string& argv0)
{
    return way == stop::usage ? usage(r, argv0) : r.failure(argv0);
}

const auto both_stops = testing::Values(stop::usage, stop::failure);

// ----------------------------------------------------- at a terminal

class PromptAtATerminal : public testing::TestWithParam<std::tuple<reporter, stop>> {};

TEST_P(PromptAtATerminal, IsOnScreenWhileWaitingAndOneLineEndsIt)
{
    const auto& [r, way] = GetParam();
    temp_dir dir;
    run_options options;
    options.args = args_for(r, way);
    options.argv0 = "./" + std::string(r.name);
    options.cwd = dir.path();
    pty_run terminal(program(r.name), options);

    ASSERT_TRUE(terminal.wait_for("Press any key..."));
    EXPECT_EQ(terminal.screen_text(), shown_for(r, way, *options.argv0));
    EXPECT_TRUE(terminal.waits_quietly());

    terminal.send(r.answer);
    EXPECT_EQ(terminal.wait_exit(), 1);
}

INSTANTIATE_TEST_SUITE_P(Programs, PromptAtATerminal,
                         testing::Combine(testing::ValuesIn(reporters), both_stops),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    name_of(std::get<1>(info.param));
                         });

// ---------------------------------------- standard input at its end

enum class ended_input { closed, empty_pipe, empty_file };

std::string name_of(ended_input input)
{
    switch (input) {
    case ended_input::closed:
        return "closed";
    case ended_input::empty_pipe:
        return "empty_pipe";
    case ended_input::empty_file:
        return "empty_file";
    }
    return "?";
}

void PrintTo(ended_input input, std::ostream* os) { *os << name_of(input); }

class KeyWaitAtTheEndOfInput
    : public testing::TestWithParam<std::tuple<reporter, stop, ended_input>> {};

TEST_P(KeyWaitAtTheEndOfInput, EndsAtOnce)
{
    const auto& [r, way, input] = GetParam();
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
        EXPECT_EQ(result.out, shown_for(r, way, argv0));
        EXPECT_EQ(result.status, 1) << argv0;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, KeyWaitAtTheEndOfInput,
    testing::Combine(testing::ValuesIn(reporters), both_stops,
                     testing::Values(ended_input::closed, ended_input::empty_pipe,
                                     ended_input::empty_file)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + name_of(std::get<1>(info.param)) +
               "_" + name_of(std::get<2>(info.param));
    });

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
struct output_row {
    std::string name;
    const char* program;
    std::function<std::vector<std::string>(workspace&)> arguments;
};

void PrintTo(const output_row& r, std::ostream* os) { *os << r.name; }

// Entries of several types, as the listing shows them.
void fill_directory(workspace& w)
{
    ASSERT_EQ(mkdir((w.dir / "sub").c_str(), 0755), 0);
    write_file(w.dir / "notes.txt", "some notes\n");
    ASSERT_EQ(symlink("sub", (w.dir / "ln").c_str()), 0);
    ASSERT_EQ(mkfifo((w.dir / "fifo").c_str(), 0644), 0);
}

enum class given_as { files, pipes, file_and_pipe };

std::string name_of(given_as way)
{
    switch (way) {
    case given_as::files:
        return "files";
    case given_as::pipes:
        return "pipes";
    case given_as::file_and_pipe:
        return "file_and_pipe";
    }
    return "?";
}

std::string given(workspace& w, given_as way, bool first, const std::string& bytes)
{
    bool as_pipe = way == given_as::pipes || (way == given_as::file_and_pipe && !first);
    return as_pipe ? w.pipe(bytes) : w.file(first ? "first" : "second", bytes);
}

std::vector<output_row> output_rows()
{
    std::vector<output_row> rows;
    for (const auto& r : reporters) {
        for (stop way : {stop::usage, stop::failure}) {
            auto args = args_for(r, way);
            rows.push_back({std::string(r.name) + "_" + name_of(way), r.name,
                            [args](workspace&) { return args; }});
        }
    }
    rows.push_back({"dirlist_listing_named", "dirlist", [](workspace& w) {
                        fill_directory(w);
                        return std::vector<std::string>{"."};
                    }});
    rows.push_back({"dirlist_listing_current", "dirlist", [](workspace& w) {
                        fill_directory(w);
                        return std::vector<std::string>{};
                    }});
    for (given_as way : {given_as::files, given_as::pipes, given_as::file_and_pipe}) {
        rows.push_back({"filecompare_identical_" + name_of(way), "filecompare", [way](workspace& w) {
                            return std::vector<std::string>{given(w, way, true, "same"),
                                                            given(w, way, false, "same")};
                        }});
        rows.push_back({"filecompare_differing_" + name_of(way), "filecompare", [way](workspace& w) {
                            return std::vector<std::string>{
                                given(w, way, true, random_bytes(100000, 1)),
                                given(w, way, false, random_bytes(100000, 2))};
                        }});
    }
    const std::string pages = "one\ntwo\nthree\nfour\nfive\n" + random_bytes(100000, 9);
    for (bool as_pipe : {false, true}) {
        for (std::string count : {"0", "2", "-1"}) {
            std::string shown = count == "0" ? "whole" : count == "2" ? "two_rows" : "negative_rows";
            rows.push_back({"filepager_" + shown + (as_pipe ? "_pipe" : "_file"), "filepager",
                            [=](workspace& w) {
                                return std::vector<std::string>{
                                    as_pipe ? w.pipe(pages) : w.file("file", pages), count};
                            }});
        }
    }
    return rows;
}

class LostOutput : public testing::TestWithParam<std::tuple<output_row, lost_output>> {};

// Standard input closed and at the end of an empty pipe: the key wait
// after the message returns at once either way.
TEST_P(LostOutput, IsNoSuccess)
{
    const auto& [row, lost] = GetParam();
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
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, LostOutput,
                         testing::Combine(testing::ValuesIn(output_rows()),
                                          testing::ValuesIn(lost_outputs)),
                         [](const auto& info) {
                             return std::get<0>(info.param).name + "_" +
                                    std::get<1>(info.param).name;
                         });

}  // namespace
