// KMHost_Commands: the kmhost commands that build a configuration and log through it.
#pragma once
#include <string>
#include <vector>

// The configuration used when no --config is given: console plus a daily file under ./logs/.
const char* BuiltInConfiguration();

// Each takes the arguments after the command name and returns the exit status (2 for usage
// and configuration errors).
int CmdRun(const std::vector<std::string>& Args);    // logs each line of standard input
int CmdDemo(const std::vector<std::string>& Args);   // a short burst at every level
int CmdCheck(const std::vector<std::string>& Args);  // builds, prints what was built, logs nothing
