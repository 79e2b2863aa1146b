// Kalmora_Utils_DebugTrace: a small trace of the module's own start and stop, written beside
// the module when the process runs with the switch DEBUG, and the routines about classes,
// modules and the command line that other units use.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/RtlSystem.h"

namespace Kalmora_Utils_DebugTrace {
// Decides whether the trace is on and writes its first line.
void Initialization();
// Writes the closing line, closes the file and forgets the cached module names.
void Finalization();
}  // namespace Kalmora_Utils_DebugTrace

// Threading: the trace is written only from start-up and shutdown, on the loading thread, so
// it takes no lock.
bool TraceEnabled();
// The main thread's id, taken at start-up.
uint32_t UIThreadID();
// Appends "[time]  Message" to the trace file; nothing when the trace is off or Message is
// empty. Never raises; a file that cannot be opened is not tried again.
void DebugTrace(const std::string& Message);
// "<module directory><module file name>_<pid>.log".
std::string TraceFileName();
// Text with CR, LF, tab and the other control bytes written as \r, \n, \t and \xHH, so that
// an argument of the command line (or a program file name) cannot forge trace lines.
std::string EscapedControls(const std::string& Text);

// Clears the variable first, then frees what it held.
void FreeObjectAndClear(TObject*& Obj);
template <class T>
void FreeObjectAndClear(T*& Obj) {
  T* held = Obj;
  Obj = nullptr;
  if (held) held->Free();
}

// The unit that declares the class; empty for none or a class without type information.
std::string ClassUnitName(TClass Class);
// "Unit.Class", the bare class name without a unit, empty for none.
std::string QualifiedClassName(TClass Class);
std::string ModulePath(HMODULE Module);      // full path
std::string ModuleFileName(HMODULE Module);  // without the directory
std::string ThisModuleDirectory();           // with the trailing separator; cached
std::string ThisModuleFileName();            // cached
// The file name of the module whose image holds the class; empty for none.
std::string ClassModuleFileName(TClass Class);
// The same name appended to Out, for a caller that builds one text from several values.
void AppendClassModuleFileName(std::string& Out, TClass Class);
// True when an argument after the program name is "-" or "/" and Switch, in any case.
bool HasCmdLineSwitch(std::string_view Switch);
// The same test for one argument.
bool IsCmdLineSwitch(std::string_view Arg, std::string_view Switch);
