// Reference cases computed by the Free Pascal run time (tests/rtl/data/rtl_cases.pas writes
// tests/rtl/data/rtl_cases.txt), and the helpers that turn their texts into values.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/rtl/RtlSysUtils.h"
#include "platform/rtl/RtlVariants.h"

namespace RtlCases {

// One line of the data file: kind, name, inputs, and the expected result ("!" and an
// exception class name when the call raises).
struct TCase {
  std::string Name;
  std::vector<std::string> Inputs;
  std::string Expected;
  bool Departs = false;  // the expected value is this project's, not fpc's
};

inline std::ostream& operator<<(std::ostream& Out, const TCase& C) {
  return Out << C.Name;
}

inline std::vector<std::string> Split(const std::string& S, char Sep) {
  std::vector<std::string> r;
  size_t from = 0;
  while (true) {
    size_t p = S.find(Sep, from);
    r.push_back(S.substr(from, p == std::string::npos ? std::string::npos : p - from));
    if (p == std::string::npos) return r;
    from = p + 1;
  }
}

inline std::vector<std::vector<std::string>> ReadLines() {
  std::ifstream in(std::string(KMLOG_SOURCE_DIR) + "/tests/rtl/data/rtl_cases.txt");
  std::vector<std::vector<std::string>> lines;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(Split(line, '\t'));
  return lines;
}

// The cases of one kind, with the expected values of Departures (name -> value) put in
// place of fpc's. A departure that names no case is reported as a case that fails.
inline std::vector<TCase> Load(const std::string& Kind,
                               const std::map<std::string, std::string>& Departures = {}) {
  std::vector<TCase> r;
  std::map<std::string, std::string> unused = Departures;
  for (const auto& fields : ReadLines()) {
    if (fields.size() < 3 || fields[0] != Kind) continue;
    TCase c{fields[1], {fields.begin() + 2, fields.end() - 1}, fields.back()};
    if (auto it = Departures.find(c.Name); it != Departures.end()) {
      c.Expected = it->second;
      c.Departs = true;
      unused.erase(c.Name);
    }
    r.push_back(std::move(c));
  }
  for (const auto& [name, value] : unused)
    r.push_back({"unknown_departure_" + name, {}, "?", true});
  return r;
}

inline std::string CaseName(const testing::TestParamInfo<TCase>& Info) {
  return Info.param.Name;
}

inline double ParseFloat(const std::string& S) {
  return std::strtod(S.c_str(), nullptr);
}

// "yyyy-mm-ddThh:nn:ss.zzz" or a plain number.
inline TDateTime ParseDate(const std::string& S) {
  if (S.find('T') == std::string::npos) return ParseFloat(S);
  auto part = [&](size_t Pos, size_t Len) { return std::atoi(S.substr(Pos, Len).c_str()); };
  return EncodeDateTime(part(0, 4), part(5, 2), part(8, 2), part(11, 2), part(14, 2), part(17, 2),
                        part(20, 3));
}

// The argument list of a case ("i:12|s:abc|e:1.5", see rtl_cases.pas), owning what its
// values refer to.
class TArgs {
 public:
  explicit TArgs(const std::string& Spec) {
    if (Spec.empty()) return;
    for (const std::string& item : Split(Spec, '|')) Add(item);
  }
  TArgs(const TArgs&) = delete;
  TArgs& operator=(const TArgs&) = delete;

  TVarRecs Recs() const { return TVarRecs(FRecs); }
  const TVariant& FirstVariant() const { return FVariants.front(); }

 private:
  void Add(const std::string& Item) {
    const size_t colon = Item.find(':');
    const std::string kind = Item.substr(0, colon), value = Item.substr(colon + 1);
    if (kind == "i") {
      FRecs.emplace_back(int32_t(std::stol(value)));
    } else if (kind == "I") {
      FRecs.emplace_back(int64_t(std::stoll(value)));
    } else if (kind == "e") {
      FRecs.emplace_back(ParseFloat(value));
    } else if (kind == "s") {
      FRecs.emplace_back(FStrings.emplace_back(value));
    } else if (kind == "z") {
      FRecs.emplace_back(FStrings.emplace_back(value).c_str());
    } else if (kind == "c") {
      FRecs.emplace_back(value[0]);
    } else if (kind == "b") {
      FRecs.emplace_back(value == "1");
    } else if (kind == "p") {
      FRecs.emplace_back(reinterpret_cast<const void*>(uintptr_t(std::stoull(value))));
    } else if (kind == "k") {
      FRecs.emplace_back(TObject::StaticClass());
    } else if (kind == "o") {
      FRecs.emplace_back(&FObject);
    } else if (kind == "vS") {
      FRecs.emplace_back(FVariants.emplace_back(value));
    } else if (kind == "vE") {
      FRecs.emplace_back(FVariants.emplace_back(ParseFloat(value)));
    } else if (kind == "vI") {
      FRecs.emplace_back(FVariants.emplace_back(int32_t(std::stol(value))));
    } else if (kind == "vB") {
      FRecs.emplace_back(FVariants.emplace_back(value == "1"));
    } else if (kind == "vD") {
      FRecs.emplace_back(FVariants.emplace_back(TVariant::FromDate(ParseDate(value))));
    } else {
      ADD_FAILURE() << "unknown argument " << Item;
    }
  }

  // Deques keep their elements in place as they grow.
  std::deque<std::string> FStrings;
  std::deque<TVariant> FVariants;
  TObject FObject;
  std::vector<TVarRec> FRecs;
};

}  // namespace RtlCases
