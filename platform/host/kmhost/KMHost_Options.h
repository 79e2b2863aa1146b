// KMHost_Options: kmhost's one command-line parser (getopt_long over one table of options) and
// the help texts drawn from the same table.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

enum class TOptionKind : uint8_t {
  Flag,  // --name
  Text,  // --name VALUE or --name=VALUE
  Size,  // a byte count, with an optional K, M or G suffix (powers of 1024)
  List,  // --name VALUE, repeatable: every value is kept, in order
};

// One option: adding an option to kmhost is one row of kOptions plus reading it where it acts.
struct TOptionSpec {
  const char* Name;  // the long name, without "--"
  TOptionKind Kind;
  const char* Value;     // the value's name in the help text
  const char* Commands;  // the commands that take it, blank-separated
  const char* Help;
};

struct TCommandLine {
  std::string Command;  // empty when none was given
  bool Help = false;
  bool Version = false;
  std::map<std::string, std::string> Values;              // by option name; a flag holds "1"
  std::map<std::string, std::vector<std::string>> Lists;  // every value of a List option

  bool Has(const std::string& Name) const { return Values.count(Name) != 0; }
  std::string Text(const std::string& Name) const;  // empty when absent
  uint64_t Size(const std::string& Name, uint64_t Default) const;
  std::vector<std::string> List(const std::string& Name) const;  // empty when absent
};

// Exit statuses, as the help text lists them.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // output could not be written, or the host failed
inline constexpr int kExitUsage = 2;    // usage and configuration errors
// Accepted records were dropped (run, demo: the stop deadline), or would be (check: a lossy
// warning).
inline constexpr int kExitLost = 3;
inline constexpr int kExitSignal = 128;  // plus the signal's number

// Parses the whole command line; the switch -debug (or /debug, any case) is skipped wherever
// it stands. On a usage error returns false with one line naming the bad argument.
bool ParseCommandLine(int Argc, char** Argv, TCommandLine& Line, std::string& Error);

// The help text of one command, or of kmhost itself for an empty name.
std::string UsageText(const std::string& Command);
// The manual page kmhost(1) in roff, from the same tables as the help texts.
std::string ManualPage(const std::string& Version);

// Writes Text to standard output and flushes it; a failed write is reported on standard error
// and gives kExitFailure.
int WriteOutput(const std::string& Text);
// Flushes standard output and gives Status, or kExitFailure when a write failed.
int FinishOutput(int Status);
