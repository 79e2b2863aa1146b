/*
 * Expands variables in a path and joins relative paths to a base, working on the text without
 * asking the file system whether anything exists. A bracketed name is rewritten as a percent
 * reference and handed to ExpandPathVariable, which tries its alternatives through ValueOf, with
 * ParseRegistryReference as the last resort. ResolvePath expands nothing, so variables must be
 * replaced before it is called. CharPos and CopyStr count from 1 but std::string from 0, hence the
 * offsets by one.
 */
#include "utils/Kalmora_Utils_Path.h"

#include <memory>

#include "platform/rtl/RtlOS.h"
#include "utils/Kalmora_Utils_Strings.h"

namespace {

constexpr struct {
  const char* Name;
  HKEY Key;
} kRoots[] = {
    {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
    {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
    {"HKEY_USERS", HKEY_USERS},
    {"HKEY_PERFORMANCE_DATA", HKEY_PERFORMANCE_DATA},
    {"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
    {"HKEY_DYN_DATA", HKEY_DYN_DATA},
};

bool IsSeparator(char C) {
  return C == '/' || C == '\\';
}

struct TRegistryFree {
  void operator()(TRegistry* R) const { R->Free(); }
};
using TRegistryPtr = std::unique_ptr<TRegistry, TRegistryFree>;

// One lookup: the key opened afresh from Root with Access; empty when it cannot be opened.
std::string ReadValue(TRegistry& Reg, HKEY Root, uint32_t Access, const std::string& Key,
                      const std::string& Name, bool& Opened) {
  // One TRegistry serves all lookups of an expansion, so a key left open by an earlier one is
  // closed before root and access change.
  Reg.CloseKey();
  Reg.SetRootKey(Root);
  Reg.SetAccess(Access);
  Opened = Reg.OpenKey(Key, false);
  if (!Opened) return {};
  std::string value = Reg.ReadString(Name);
  Reg.CloseKey();
  return value;
}

std::string ValueOf(TRegistry& Reg, const std::string& Alternative) {
  std::string value = GetEnvironmentVariable(Alternative);
  if (!value.empty()) return value;
  // Only reading follows, so only read access is asked for: a machine-wide key that refuses
  // an ordinary user all-access rights still answers.
  bool opened = false;
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    value = ReadValue(Reg, root, KEY_READ, kShellFoldersKey, Alternative, opened);
    if (!value.empty()) return value;
  }
  HKEY root;
  std::string keyPath, valueName;
  if (!ParseRegistryReference(Alternative, root, keyPath, valueName)) return {};
  value = ReadValue(Reg, root, KEY_READ, keyPath, valueName, opened);
  // The 64-bit view is tried only when the key did not open; a key that opens with an empty value
  // is final.
  if (!opened) value = ReadValue(Reg, root, KEY_READ | KEY_WOW64_64KEY, keyPath, valueName, opened);
  return value;
}

void RemoveTrailingSeparators(std::string& S) {
  while (!S.empty() && IsSeparator(S.back())) S.pop_back();
}

void RemoveLeadingSeparators(std::string& S) {
  size_t n = 0;
  while (n < S.size() && IsSeparator(S[n])) ++n;
  S.erase(0, n);
}

// Trailing separators, the last directory, trailing separators again; a Base without a
// separator stays.
void ClimbOneDirectory(std::string& Base) {
  RemoveTrailingSeparators(Base);
  size_t last = Base.find_last_of("/\\");
  if (last == std::string::npos) return;
  Base.erase(last);
  RemoveTrailingSeparators(Base);
}

bool StartsWithParentSegment(const std::string& Path) {
  // The third character must be a separator, since ResolvePath erases three; "..x" is an ordinary
  // name.
  return Path.size() > 2 && Path[0] == '.' && Path[1] == '.' && IsSeparator(Path[2]);
}

}  // namespace

void ExpandBracketVariable(std::string& Text) {
  int open = CharPos('[', Text);
  if (open == 0) return;
  // Searching from the opening bracket skips a stray "]" before it; without a closing one Text
  // stays as it is.
  int close = CharPosFrom(']', Text, open);
  if (close == 0) return;
  // For "a[TEMP]b", open is 2 and close 7: "%TEMP%" is looked up, six characters go, and the value
  // lands between "a" and "b".
  std::string reference = "%" + CopyStr(Text, open + 1, close - open - 1) + "%";
  Text.erase(size_t(open - 1), size_t(close - open + 1));
  if (ExpandPathVariable(reference)) Text.insert(size_t(open - 1), reference);
}

bool ExpandPathVariable(std::string& Text) {
  if (Text.empty() || Text[0] != '%') return false;
  int second = CharPosFrom('%', Text, 2);
  if (second == 0) return false;
  std::string name = CopyStr(Text, 2, second - 2);
  // The 1-based position of the second "%" is also the 0-based offset just after it: "%TEMP%/x"
  // gives 6, so rest is "/x".
  std::string rest = Text.substr(size_t(second));
  TRegistryPtr reg(NewObject<TRegistry>());
  // SplitByChars drops empty pieces, so "A||B" tries A and B, and "%%" tries nothing and fails.
  for (const std::string& alternative : SplitByChars(name, TByteSet("|"))) {
    std::string value = ValueOf(*reg, alternative);
    if (!value.empty()) {
      Text = value + rest;
      return true;
    }
  }
  return false;
}

bool ParseRegistryReference(const std::string& Text, HKEY& Root, std::string& KeyPath,
                            std::string& ValueName) {
  int at = CharPos('@', Text);
  if (at == 0) return false;
  std::string keyPart = CopyStr(Text, 1, at - 1);
  int backslash = CharPos('\\', keyPart);
  if (backslash == 0) return false;
  std::string rootName = CopyStr(keyPart, 1, backslash - 1);
  // "HKEY_USERS\A\B@V" has its first backslash at 11, leaving "A\B". The outputs are assigned only
  // once the root name matches.
  std::string keyPath = keyPart.substr(size_t(backslash));
  if (keyPath.empty()) return false;
  for (const auto& root : kRoots) {
    if (SameTextAscii(rootName, root.Name)) {
      Root = root.Key;
      KeyPath = keyPath;
      ValueName = Text.substr(size_t(at));
      return true;
    }
  }
  return false;
}

std::string ResolvePath(const std::string& Base, const std::string& Path) {
  std::string base = TrimBlank(Base);
  std::string path = TrimBlank(Path);
  if (base.empty() || path.empty()) return {};
  if (path[0] == '/') return path;
  // Taken before the trailing separators go, so that a bare root ("/") still joins.
  size_t first = base.find_first_of("/\\");
  const std::string join = first == std::string::npos ? std::string() : std::string(1, base[first]);
  RemoveTrailingSeparators(base);
  RemoveLeadingSeparators(path);
  // "/opt/app/" with "../../../x" climbs to "/opt", then to an empty base, where further climbing
  // changes nothing; the saved separator makes the result "/x".
  while (StartsWithParentSegment(path)) {
    path.erase(0, 3);
    RemoveLeadingSeparators(path);
    ClimbOneDirectory(base);
  }
  return base + join + path;
}
