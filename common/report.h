// Console reporting shared by filecopy, dirlist, filecompare and filepager:
// the usage line, the error line and the prompt, each ending the run as
// every failed run ends (ending.h).
#pragma once

#include <cstdio>

// argv[0] exactly as typed; main sets it before anything else.
extern const char* prog_name;

// Write the program's usage text, wait for a key, exit with status 1.
[[noreturn]] void print_help();

// Write "Module  <prog>: Error. <message>: <subject>", the prompt, wait for a
// key, exit with status 1. Without a subject, filepager's form, whose
// messages name none: "Module  <prog>: Error. <message>".
//
// Each operation here that names a subject takes none in the same way.
[[noreturn]] void print_err(const char* message, const char* subject = nullptr);

// The same on standard error, for a failure of standard output itself, or
// where standard output is a file the lines must not land in.
[[noreturn]] void print_err_on_standard_error(const char* message, const char* subject = nullptr);

// How each of the four programs starts: argv[0] becomes prog_name, the
// standard streams are made sure of (start_standard_streams), and an
// argument count that does not fit ends the run with `usage_text`, the
// program's own constant with one "%s" for prog_name.
void start_program(char* argv[], const char* usage_text, bool argument_count_fits);

// Ends the run when standard output is the very file `input` is read from
// and bytes of it are still ahead: each byte written would be read back and
// written again, until the disk is full. The error line ("Input file is
// output file") on standard error, since on standard output it would land
// in that file.
void refuse_output_into(FILE* input, const char* subject = nullptr);

// Closes a stream that was opened for the run; a close that fails ends the
// run with the message (and the subject, where the program names one).
void close_or_report(FILE* stream, const char* message, const char* subject = nullptr);
