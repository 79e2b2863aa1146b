// KMHost_Commands: the kmhost commands that build a configuration and log through it.
#pragma once
#include <string>
#include <vector>

#include "platform/host/kmhost/KMHost_Options.h"
#include "platform/rtl/RtlTypInfo.h"

// A published property's value as kmhost shows it: enumerations and sets by value names, texts
// in the given quote character, everything else as the run time's variant text.
std::string PropertyValueText(TObject* Instance, const TPropInfo* Prop, char Quote);

// Each takes the parsed command line and returns the exit status (kExitUsage for usage and
// configuration errors).
int CmdRun(const TCommandLine& Line);    // logs each line of standard input until EOF or a signal
int CmdDemo(const TCommandLine& Line);   // a short burst at every level
int CmdCheck(const TCommandLine& Line);  // builds, prints what was built, warns, logs nothing
