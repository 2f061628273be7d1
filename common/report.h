// Console reporting shared by filecopy, dirlist, filecompare and filepager:
// the usage line, the error line, the prompt, the key wait and the exit.
#pragma once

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

// One character from standard input, discarded; returns at once at its end.
void wait_for_key();
