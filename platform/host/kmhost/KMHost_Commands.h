// KMHost_Commands: the kmhost commands that build a configuration and log through it.
#pragma once
#include <string>
#include <vector>

#include "platform/rtl/RtlTypInfo.h"

// The configuration used when no --config is given: console plus a daily file under ./logs/.
const char* BuiltInConfiguration();

// A published property's value as kmhost shows it: enumerations and sets by value names, texts
// in the given quote character, everything else as the run time's variant text.
std::string PropertyValueText(TObject* Instance, const TPropInfo* Prop, char Quote);

// Each takes the arguments after the command name and returns the exit status (2 for usage
// and configuration errors).
int CmdRun(const std::vector<std::string>& Args);    // logs each line of standard input
int CmdDemo(const std::vector<std::string>& Args);   // a short burst at every level
int CmdCheck(const std::vector<std::string>& Args);  // builds, prints what was built, logs nothing
