/*
 * Keeps registry keys and values in one sorted in-memory map behind a mutex, and answers reads
 * from it or, for the shell-folder key, from environment variables. The free functions fill,
 * restrict and clear the map. A TRegistry holds just a root, access bits and a folded path, so a
 * read looks the key up afresh and notices changes made since the open. Key paths pass through
 * NormalKey and value names through Fold before they are looked up, and helpers that take a TStore
 * expect its mutex to be held already.
 */
#include "platform/rtl/RtlRegistry.h"

#include <map>
#include <mutex>
#include <utility>

#include "platform/rtl/RtlOS.h"
#include "platform/rtl/RtlTypInfo.h"

inline namespace kmrtl {

const char* const kShellFoldersKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

namespace {

struct TRegValue {
  uint32_t Type = REG_NONE;
  std::string Bytes;
};

struct TRegKey {
  std::map<std::string, TRegValue> Values;  // by folded name
  uint32_t RefusedRights = 0;
  TRegistryView View = rvShared;
};

using TKeyId = std::pair<HKEY, std::string>;  // root, folded path

// Folds ASCII letters only and ignores the locale, so the bytes of multi-byte characters pass
// through unchanged.
std::string Fold(std::string_view S) {
  std::string r(S);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = char(c - ('a' - 'A'));
  return r;
}

// "\Software\Foo\" becomes "SOFTWARE\FOO". A path of backslashes alone becomes empty, which stands
// for the root itself; doubled backslashes inside a path are kept.
std::string NormalKey(std::string_view Key) {
  size_t b = 0, e = Key.size();
  while (b < e && Key[b] == '\\') ++b;
  while (e > b && Key[e - 1] == '\\') --e;
  return Fold(Key.substr(b, e - b));
}

// A key is not its own prefix unless it is empty, since an empty Parent matches every path. The
// test for a backslash after the prefix keeps "SOFT" from counting as a parent of "SOFTWARE".
bool IsPrefixKey(const std::string& Parent, const std::string& Child) {
  return Parent.empty() ||
         (Child.size() > Parent.size() && Child.compare(0, Parent.size(), Parent) == 0 &&
          Child[Parent.size()] == '\\');
}

// The range test relies on the predefined roots having consecutive values.
bool IsRoot(HKEY Root) {
  return Root >= HKEY_CLASSES_ROOT && Root <= HKEY_DYN_DATA;
}

bool InView(TRegistryView View, uint32_t Access) {
  return View == rvShared || (Access & KEY_WOW64_64KEY) != 0;
}

struct TStore {
  std::mutex Mutex;
  // Sorted by root and then path; the subtree scan in KeyExists depends on this order.
  std::map<TKeyId, TRegKey> Keys;
};

TStore& Store() {
  static TStore* store = new TStore;  // lives to the end of the process, past static teardown
  return *store;
}

const std::string& ShellFoldersKey() {
  static const std::string key = NormalKey(kShellFoldersKey);
  return key;
}

bool IsShellFolderRoot(HKEY Root) {
  return Root == HKEY_CURRENT_USER || Root == HKEY_LOCAL_MACHINE;
}

// A variable that is set but empty counts as unset.
std::string EnvOr(const char* Name, const std::string& Fallback) {
  std::string v = GetEnvironmentVariable(Name);
  return v.empty() ? Fallback : v;
}

// Without HOME the result is empty instead of a path at the file-system root such as "/.config";
// LookUp reports an empty folder as a missing value.
std::string UnderHome(const char* Rest) {
  std::string home = GetEnvironmentVariable("HOME");
  return home.empty() ? std::string() : home + Rest;
}

// The shell folders of this user and of the machine, as the XDG conventions place them.
std::string ShellFolder(HKEY Root, const std::string& FoldedName) {
  if (Root == HKEY_CURRENT_USER) {
    if (FoldedName == "APPDATA") return EnvOr("XDG_CONFIG_HOME", UnderHome("/.config"));
    if (FoldedName == "LOCAL APPDATA") return EnvOr("XDG_STATE_HOME", UnderHome("/.local/state"));
    if (FoldedName == "CACHE") return EnvOr("XDG_CACHE_HOME", UnderHome("/.cache"));
    if (FoldedName == "PERSONAL") return GetEnvironmentVariable("HOME");
    if (FoldedName == "DESKTOP") return UnderHome("/Desktop");
    if (FoldedName == "MY MUSIC") return UnderHome("/Music");
    if (FoldedName == "MY PICTURES") return UnderHome("/Pictures");
    if (FoldedName == "MY VIDEO") return UnderHome("/Videos");
    if (FoldedName == "TEMPLATES") return UnderHome("/Templates");
  } else if (Root == HKEY_LOCAL_MACHINE) {
    if (FoldedName == "COMMON APPDATA") return "/var/lib";
  }
  return {};
}

// Caller holds the store's mutex.
bool KeyExists(TStore& S, HKEY Root, const std::string& Key, uint32_t Access) {
  // The shell-folder key and its ancestors exist under these two roots even when the store is
  // empty.
  if (IsShellFolderRoot(Root) && (Key == ShellFoldersKey() || IsPrefixKey(Key, ShellFoldersKey())))
    return true;
  if (Key.empty()) return true;
  auto exact = S.Keys.find({Root, Key});
  if (exact != S.Keys.end() && InView(exact->second.View, Access)) return true;
  // Descendants of Key are the contiguous run of paths that begin with Key and a backslash.
  const std::string prefix = Key + '\\';
  // Starting at the prefix with its backslash skips siblings: for "A", the path "A-B" sorts
  // between "A" and "A\C" and would otherwise end the scan early.
  for (auto it = S.Keys.lower_bound({Root, prefix}); it != S.Keys.end() && it->first.first == Root;
       ++it) {
    if (it->first.second.compare(0, prefix.size(), prefix) != 0) break;
    // A parent exists through a visible descendant, without an entry of its own. A 64-bit-only
    // child does not reveal its parent to a plain open.
    if (InView(it->second.View, Access)) return true;
  }
  return false;
}

uint32_t RefusedRights(TStore& S, HKEY Root, const std::string& Key) {
  auto it = S.Keys.find({Root, Key});
  return it == S.Keys.end() ? 0 : it->second.RefusedRights;
}

// The view is fixed when the entry is created; a later call with another view leaves it as it is.
void EnsureKey(TStore& S, HKEY Root, const std::string& Key, TRegistryView View) {
  auto [it, added] = S.Keys.try_emplace({Root, Key});
  if (added) it->second.View = View;
}

}  // namespace

void RegistrySetValue(HKEY Root, const std::string& Key, const std::string& Name, uint32_t Type,
                      const std::string& Bytes, TRegistryView View) {
  TStore& s = Store();
  std::lock_guard guard(s.Mutex);
  std::string key = NormalKey(Key);
  EnsureKey(s, Root, key, View);
  s.Keys[{Root, key}].Values[Fold(Name)] = {Type, Bytes};
}

void RegistrySetString(HKEY Root, const std::string& Key, const std::string& Name,
                       const std::string& Value, TRegistryView View) {
  // The zero becomes a real byte of the string, so "ab" is stored as three bytes.
  RegistrySetValue(Root, Key, Name, REG_SZ, Value + '\0', View);
}

// Creates the key when it is missing, so that the refusal has an entry to live in. New rights
// replace the earlier ones and are not added to them.
void RegistryRefuseAccess(HKEY Root, const std::string& Key, uint32_t Rights) {
  TStore& s = Store();
  std::lock_guard guard(s.Mutex);
  std::string key = NormalKey(Key);
  EnsureKey(s, Root, key, rvShared);
  s.Keys[{Root, key}].RefusedRights = Rights;
}

void RegistryDeleteKey(HKEY Root, const std::string& Key) {
  TStore& s = Store();
  std::lock_guard guard(s.Mutex);
  std::string key = NormalKey(Key);
  for (auto it = s.Keys.begin(); it != s.Keys.end();) {
    // An empty key matches every path under Root, so the whole root is emptied.
    if (it->first.first == Root && (it->first.second == key || IsPrefixKey(key, it->first.second)))
      it = s.Keys.erase(it);
    else
      ++it;
  }
}

void RegistryClear() {
  TStore& s = Store();
  std::lock_guard guard(s.Mutex);
  s.Keys.clear();
}

TRegistry::TRegistry() = default;

TRegistry::TRegistry(uint32_t Access) : FAccess(Access) {}

TRegistry::~TRegistry() {
  CloseKey();
}

TClass TRegistry::StaticClass() {
  static const TClassInfo info =
      TClassBuilder<TRegistry>("TRegistry", TObject::StaticClass(), "").Build();
  return &info;
}

void TRegistry::SetRootKey(HKEY Value) {
  if (Value == FRootKey) return;
  CloseKey();
  FRootKey = Value;
}

// The members change only after the checks have passed, so a failed open leaves the previously
// opened key open.
bool TRegistry::OpenKey(const std::string& Key, bool CanCreate) {
  if (!IsRoot(FRootKey)) return false;
  std::string key = NormalKey(Key);
  TStore& s = Store();
  std::lock_guard guard(s.Mutex);
  if (!KeyExists(s, FRootKey, key, FAccess)) {
    if (!CanCreate) return false;
    EnsureKey(s, FRootKey, key, (FAccess & KEY_WOW64_64KEY) ? rv64BitOnly : rvShared);
  }
  uint32_t refused = RefusedRights(s, FRootKey, key);
  // With KEY_WRITE (0x20006) refused, KEY_ALL_ACCESS (0xF003F) holds all those bits and fails,
  // while KEY_READ (0x20019) lacks 0x0006 and passes. Zero is tested apart because it would match
  // any access.
  if (refused != 0 && (FAccess & refused) == refused) return false;
  CloseKey();
  FOpen = true;
  FCurrentPath = key;
  return true;
}

void TRegistry::CloseKey() {
  FOpen = false;
  FCurrentPath.clear();
}

namespace {

// The value under the open key: stored values first, then the shell-folder answers.
bool LookUp(HKEY Root, const std::string& Key, uint32_t Access, const std::string& Name,
            TRegValue& Value) {
  std::string name = Fold(Name);
  TStore& s = Store();
  {
    std::lock_guard guard(s.Mutex);
    auto it = s.Keys.find({Root, Key});
    if (it != s.Keys.end() && InView(it->second.View, Access)) {
      auto v = it->second.Values.find(name);
      if (v != it->second.Values.end()) {
        // Copied under the lock, since another thread may erase the entry once it is released.
        Value = v->second;
        return true;
      }
    }
  }
  if (IsShellFolderRoot(Root) && Key == ShellFoldersKey()) {
    std::string folder = ShellFolder(Root, name);
    if (folder.empty()) return false;
    Value = {REG_SZ, folder + '\0'};
    return true;
  }
  return false;
}

}  // namespace

bool TRegistry::ValueExists(const std::string& Name) {
  TRegValue v;
  // The access bits are read now, so SetAccess after the open changes which view is searched.
  return FOpen && LookUp(FRootKey, FCurrentPath, FAccess, Name, v);
}

std::string TRegistry::ReadString(const std::string& Name) {
  TRegValue v;
  if (!FOpen || !LookUp(FRootKey, FCurrentPath, FAccess, Name, v) || v.Bytes.empty()) return {};
  if (v.Type != REG_SZ && v.Type != REG_EXPAND_SZ)
    throw ERegistryException(SInvalidRegType, {Name});
  // Bytes stored without a terminating zero are returned whole.
  size_t zero = v.Bytes.find('\0');
  return zero == std::string::npos ? v.Bytes : v.Bytes.substr(0, zero);
}

}  // namespace kmrtl
