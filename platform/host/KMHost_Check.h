// KMHost_Check: what a built configuration would get wrong once it logs: file names that
// cannot be created, URLs the HTTP request refuses, NUL bytes that cut a text short; and
// settings that work but rarely as meant (digits read as a width, a size that does nothing,
// JSON records run together in a file).
#pragma once
#include <string>
#include <vector>

#include "platform/host/KMHost_Configuration.h"

inline namespace kmhost {

// One finding. A lossy one means that records would be lost once the configuration runs
// (kmhost check then exits with 3, and run prints it as it starts); any other is advice. A
// warning made from its text alone is advice.
struct TCheckWarning {
  TCheckWarning(std::string Line, bool IsLossy = false) : Text(std::move(Line)), Lossy(IsLossy) {}
  TCheckWarning(const char* Line, bool IsLossy = false) : Text(Line), Lossy(IsLossy) {}
  std::string Text;
  bool Lossy = false;
};

// One finding per line ("object 'id': what is wrong"). Every file appender's LogFile is
// expanded as for a record logged now (at level Debug, with no owner class) and resolved
// against BaseDirectory.
KM_HOST_API std::vector<TCheckWarning> ConfigurationWarnings(const TKMConfiguration& Config,
                                                             const std::string& BaseDirectory);

// The warnings about one expanded-and-resolved file name, all lossy: empty, a component longer
// than the file system allows, a directory that cannot be created.
KM_HOST_API std::vector<TCheckWarning> FileNameWarnings(const std::string& Path);

}  // namespace kmhost
