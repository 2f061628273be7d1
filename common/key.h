// The read of a key wait, which typein shares with the reporting module.
#pragma once

// Takes one key from standard input. At a terminal that is the first
// character of the typed line, read through the stream library like any
// typed line, so that the rest of the line stays in the program and never
// reaches the shell that reads the terminal next. From anything else (a
// pipe, a socket, a file) it is exactly one byte, and the rest is left to
// whoever reads standard input next. False where standard input is at its
// end or its read failed.
bool take_key();
