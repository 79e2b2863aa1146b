// RtlRegistry: the registry as the run time offers it: keys under seven predefined roots,
// opened with access rights, string values read. There is no system registry here, so the
// keys live in an in-process store that the host fills; the per-user and machine-wide
// shell-folder keys are answered from the XDG directories.
#pragma once
#include <cstdint>
#include <string>

#include "platform/rtl/RtlSysUtils.h"

inline namespace kmrtl {

using HKEY = uint32_t;
inline constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000u;
inline constexpr HKEY HKEY_CURRENT_USER = 0x80000001u;
inline constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;
inline constexpr HKEY HKEY_USERS = 0x80000003u;
inline constexpr HKEY HKEY_PERFORMANCE_DATA = 0x80000004u;
inline constexpr HKEY HKEY_CURRENT_CONFIG = 0x80000005u;
inline constexpr HKEY HKEY_DYN_DATA = 0x80000006u;

inline constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr uint32_t KEY_READ = 0x20019;
inline constexpr uint32_t KEY_WRITE = 0x20006;
inline constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;
inline constexpr uint32_t KEY_WOW64_64KEY = 0x0100;
inline constexpr uint32_t KEY_WOW64_32KEY = 0x0200;

inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_MULTI_SZ = 7;
inline constexpr uint32_t REG_QWORD = 11;

// "Software\Microsoft\Windows\CurrentVersion\Explorer\Shell Folders"
extern const char* const kShellFoldersKey;

// Which view of the store a key lives in: both, or only the 64-bit one (seen only by opens
// that ask for KEY_WOW64_64KEY).
enum TRegistryView : uint8_t { rvShared, rv64BitOnly };

// The store. Key paths and value names compare without regard to ASCII case; leading and
// trailing backslashes of a key path do not count. Setting a value creates its key and every
// parent. Thread-safe.
void RegistrySetValue(HKEY Root, const std::string& Key, const std::string& Name, uint32_t Type,
                      const std::string& Bytes, TRegistryView View = rvShared);
// A REG_SZ value with its terminating zero.
void RegistrySetString(HKEY Root, const std::string& Key, const std::string& Name,
                       const std::string& Value, TRegistryView View = rvShared);
// Opens of the key fail when they ask for every right in Rights (0 takes the refusal back).
void RegistryRefuseAccess(HKEY Root, const std::string& Key, uint32_t Rights);
void RegistryDeleteKey(HKEY Root, const std::string& Key);  // with its subkeys
void RegistryClear();  // every stored key; the shell-folder answers remain

// The registry class: one open key at a time below the root.
class TRegistry : public TClassOf<TRegistry, TObject> {
 public:
  TRegistry();  // HKEY_CURRENT_USER, KEY_ALL_ACCESS
  explicit TRegistry(uint32_t Access);
  ~TRegistry() override;
  static TClass StaticClass();

  HKEY GetRootKey() const { return FRootKey; }
  void SetRootKey(HKEY Value);  // closes the open key
  uint32_t GetAccess() const { return FAccess; }
  void SetAccess(uint32_t Value) { FAccess = Value; }

  // Opens Key (relative to the root) with the current access rights; false when the key does
  // not exist (and CanCreate is false) or refuses those rights.
  bool OpenKey(const std::string& Key, bool CanCreate = false);
  void CloseKey();
  bool HasOpenKey() const { return FOpen; }
  const std::string& CurrentPath() const { return FCurrentPath; }

  bool ValueExists(const std::string& Name);
  // REG_SZ or REG_EXPAND_SZ up to the first zero; empty for a missing or empty value; any
  // other type of non-empty value raises ERegistryException "Invalid data type for '%s'".
  std::string ReadString(const std::string& Name);

 private:
  HKEY FRootKey = HKEY_CURRENT_USER;
  uint32_t FAccess = KEY_ALL_ACCESS;
  bool FOpen = false;
  std::string FCurrentPath;
};

}  // namespace kmrtl
