// RtlConsole: the console as the run time offers it. A console exists when standard output is
// open; allocating one attaches the process's terminal (/dev/tty) as standard output; the
// title goes out as the terminal's title sequence, only when standard output is a terminal.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

inline namespace kmrtl {

// A console output handle: 0 when there is none.
using TConsoleHandle = uintptr_t;

// Standard output's handle (descriptor + 1), or 0 when descriptor 1 is not open.
TConsoleHandle StdOutHandle();
bool StdOutIsOpen();
bool StdOutIsTerminal();
// Attaches /dev/tty as standard output when standard output is closed and the process has a
// terminal; true when standard output is open afterwards.
bool AllocConsole();
// Writes ESC "]0;" Title BEL to standard output when it is a terminal (control bytes of the
// title left out); false otherwise.
bool SetConsoleTitle(std::string_view Title);
// Writes all of Text to standard output and flushes it; raises EInOutError with the system's
// error code on failure.
void WriteStdOut(std::string_view Text);

}  // namespace kmrtl
