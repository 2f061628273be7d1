// Console reporting shared by filecopy, dirlist, filecompare and filepager:
// the usage line, the error line, the prompt, the key wait and the exit.
#pragma once

#include <cstdio>

// argv[0] exactly as typed; main sets it before anything else.
extern const char* prog_name;

// Each program defines its own usage text, with one "%s" for prog_name.
extern const char* const usage_text;

// Write the usage text, wait for a key, exit with status 1.
[[noreturn]] void print_help();

// Write "Module  <prog>: Error. <message>: <subject>", the prompt, wait for a
// key, exit with status 1.
[[noreturn]] void print_err(const char* message, const char* subject);

// The same without a subject: "Module  <prog>: Error. <message>".
[[noreturn]] void print_err(const char* message);

// How each of the four programs starts: argv[0] becomes prog_name, the
// standard descriptors are made sure of (standard_descriptors.h), and an
// argument count that does not fit ends the run with the usage text.
void start_program(char* argv[], bool argument_count_fits);

// Closes a stream that was opened for the run; a close that fails ends the
// run with the message (and the subject, where the program names one).
void close_or_report(FILE* stream, const char* message, const char* subject);
void close_or_report(FILE* stream, const char* message);

// One character from standard input, discarded; returns at once at its end.
void wait_for_key();
