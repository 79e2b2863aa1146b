// KMHost_Check: what a built configuration would get wrong once it logs: file names that
// cannot be created, URLs the HTTP request refuses, NUL bytes that cut a text short; and
// settings that work but rarely as meant (digits read as a width, a size that does nothing,
// JSON records run together in a file).
#pragma once
#include <string>
#include <vector>

#include "platform/host/KMHost_Configuration.h"

inline namespace kmhost {

// One line per finding ("object 'id': what is wrong"). Every file appender's LogFile is
// expanded as for a record logged now (at level Debug, with no owner class) and resolved
// against BaseDirectory.
KM_HOST_API std::vector<std::string> ConfigurationWarnings(const TKMConfiguration& Config,
                                                           const std::string& BaseDirectory);

// The warnings about one expanded-and-resolved file name: empty, a component longer than the
// file system allows, a directory that cannot be created.
KM_HOST_API std::vector<std::string> FileNameWarnings(const std::string& Path);

}  // namespace kmhost
