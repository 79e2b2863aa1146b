// RtlConsole: the console as the run time offers it. The console is what descriptor 1 referred
// to (its device and inode) when the module started (NoteStartStdOut; without it, when the
// console is first asked about), or the terminal that AllocConsole attached since. A
// descriptor 1 that has since become another file, such as a log file that took the number of
// a closed standard output, is no console and is never written to. The title goes out as the
// terminal's title sequence, only when the console is a terminal.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

inline namespace kmrtl {

// A console output handle: 0 when there is none.
using TConsoleHandle = uintptr_t;

// Takes what descriptor 1 refers to now as the console (none when it is closed).
void NoteStartStdOut();

// Standard output's handle (descriptor + 1), or 0 when descriptor 1 is not the console.
TConsoleHandle StdOutHandle();
bool StdOutIsOpen();
bool StdOutIsTerminal();
// Attaches /dev/tty as standard output, and as the console, when descriptor 1 is closed and
// the process has a terminal; true when descriptor 1 is the console afterwards.
bool AllocConsole();
// Writes ESC "]0;" Title BEL to the console when it is a terminal (control bytes of the
// title left out); false otherwise.
bool SetConsoleTitle(std::string_view Title);
// Writes all of Text to the console and flushes it; raises EInOutError with the system's
// error code on failure, EBADF when descriptor 1 is not the console.
void WriteStdOut(std::string_view Text);

// Standard error, as it is now (it is no console to be guarded: nothing mistakes a log file for
// it). Writes all of Text; raises EInOutError with the system's error code on failure.
bool StdErrIsTerminal();
void WriteStdErr(std::string_view Text);

}  // namespace kmrtl
