// Runs a helper program as a child process and collects what it printed.
#pragma once
#include <map>
#include <string>
#include <vector>

struct TChildResult {
  int ExitCode = -1;   // -1 when it did not exit normally
  int Signal = 0;      // the signal that ended it, 0 when it exited
  std::string Output;  // standard output
  std::string Errors;  // standard error
};

// Program is started with exactly Args after its name.
TChildResult RunChildProcess(const std::string& Program, const std::vector<std::string>& Args);

// "key=value" lines; a key seen again keeps its last value.
std::map<std::string, std::string> ParseKeyValues(const std::string& Output);
// The lines of one block that starts at "Key=Value" and runs to the next such line.
std::map<std::string, std::string> ParseBlock(const std::string& Output, const std::string& Key,
                                              const std::string& Value);
