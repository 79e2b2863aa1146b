// The options of a helper program: "--name=value" pairs, and "--name" alone as "1".
#pragma once
#include <cstdlib>
#include <map>
#include <string>

// A repeated option keeps its last value, since each one overwrites the map entry.
class TProgramArgs {
 public:
  TProgramArgs(int argc, char** argv, int First = 1) {
    for (int i = First; i < argc; ++i) {
      const std::string a = argv[i];
      // Arguments without leading dashes are skipped silently.
      if (a.rfind("--", 0) != 0) continue;
      const size_t eq = a.find('=');
      // The first "=" splits, so "--filter=a=b" (eq = 8) stores "filter" with "a=b", and
      // "--filter=" stores an empty text.
      if (eq == std::string::npos)
        FValues[a.substr(2)] = "1";
      else
        FValues[a.substr(2, eq - 2)] = a.substr(eq + 1);
    }
  }
  std::string Text(const std::string& Name, const std::string& Default = "") const {
    auto it = FValues.find(Name);
    return it == FValues.end() ? Default : it->second;
  }
  long long Number(const std::string& Name, long long Default) const {
    auto it = FValues.find(Name);
    // Default serves only an absent option; atoll gives 0 for text that is no number, and a bare
    // "--name" gives 1.
    return it == FValues.end() ? Default : std::atoll(it->second.c_str());
  }
  bool Has(const std::string& Name) const { return FValues.count(Name) != 0; }

 private:
  std::map<std::string, std::string> FValues;
};
