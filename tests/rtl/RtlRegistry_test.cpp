/*
 * Checks TRegistry, the reading object, against a registry store that lives outside it and is
 * filled through free functions such as RegistrySetString and RegistrySetValue. Tests put values
 * into the store, then open keys through a TRegistry with a chosen root and access mask and
 * compare what comes back. The store outlasts each TRegistry, so the fixtures empty it with
 * RegistryClear to keep tests apart. The shell folder test also depends on environment variables,
 * from which values are derived when nothing is stored.
 */
#include "platform/rtl/RtlRegistry.h"

#include <gtest/gtest.h>

#include "platform/rtl/RtlOS.h"

namespace {

const std::string kKey = "Software\\Kalmora\\RegistryTest";

class Registry : public ::testing::Test {
 protected:
  void SetUp() override { RegistryClear(); }
  void TearDown() override { RegistryClear(); }
  // Uses a new TRegistry for every call, so no open key carries over. The root is set before
  // OpenKey because changing it closes the key. "<closed>" marks a key that would not open, as
  // distinct from "", which a missing value also gives.
  std::string Read(HKEY Root, const std::string& Key, const std::string& Name,
                   uint32_t Access = KEY_ALL_ACCESS) {
    TRegistry reg(Access);
    reg.SetRootKey(Root);
    if (!reg.OpenKey(Key)) return "<closed>";
    return reg.ReadString(Name);
  }
};

TEST_F(Registry, DefaultsAndOpeningWithoutCreating) {
  TRegistry reg;
  EXPECT_EQ(reg.GetRootKey(), HKEY_CURRENT_USER);
  EXPECT_EQ(reg.GetAccess(), KEY_ALL_ACCESS);
  EXPECT_FALSE(reg.OpenKey(kKey));
  EXPECT_FALSE(reg.HasOpenKey());
  EXPECT_TRUE(reg.OpenKey(kKey, true));
  EXPECT_TRUE(reg.HasOpenKey());
  reg.CloseKey();
  EXPECT_TRUE(reg.OpenKey(kKey));  // created above
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  EXPECT_FALSE(reg.HasOpenKey());  // changing the root closes the key
  EXPECT_FALSE(reg.OpenKey(kKey));
  // A root that is not a known one is refused even with an empty path and creation allowed.
  reg.SetRootKey(0x12345678u);
  EXPECT_FALSE(reg.OpenKey("", true));
}

TEST_F(Registry, PathsAndNamesIgnoreCase) {
  RegistrySetString(HKEY_CURRENT_USER, kKey, "LogDir", "/var/log/app");
  EXPECT_EQ(Read(HKEY_CURRENT_USER, "SOFTWARE\\kalmora\\registrytest", "logdir"), "/var/log/app");
  // One leading and one trailing backslash do not change the path.
  EXPECT_EQ(Read(HKEY_CURRENT_USER, "\\" + kKey + "\\", "LOGDIR"), "/var/log/app");
  // Storing a value creates the parent keys too, so this one opens but has no LogDir.
  EXPECT_EQ(Read(HKEY_CURRENT_USER, "Software\\Kalmora", "LogDir"), "");  // parent exists
  // Path parts must match whole: "Registry" is only the beginning of "RegistryTest".
  EXPECT_EQ(Read(HKEY_CURRENT_USER, "Software\\Kalmora\\Registry", "LogDir"), "<closed>");
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kKey, "LogDir"), "<closed>");
}

struct ValueCase {
  const char* Name;
  uint32_t Type;
  std::string Bytes;
  std::string Read;  // "<raises>" for the registry error
};

class RegistryValue : public ::testing::TestWithParam<ValueCase> {
 protected:
  void TearDown() override { RegistryClear(); }
};

TEST_P(RegistryValue, ReadString) {
  const ValueCase& c = GetParam();
  // Stores raw bytes under a type of the case's choosing, so the data may lack a terminator or not
  // fit its type.
  RegistrySetValue(HKEY_CURRENT_USER, kKey, "V", c.Type, c.Bytes);
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey(kKey));
  if (c.Read == "<raises>") {
    try {
      reg.ReadString("V");
      ADD_FAILURE() << "no error";
    } catch (const ERegistryException& e) {
      EXPECT_EQ(e.Message(), "Invalid data type for 'V'");
    }
  } else {
    EXPECT_EQ(reg.ReadString("V"), c.Read);
  }
}

// Text ends at the first zero byte, or at the end of the data if there is none: "ab\0cd\0" reads
// as "ab" and the bare "abc" in full. Variables such as %HOME% stay unexpanded. EmptyNumber reads
// as "" despite its type, so a wrong type raises only when there is data.
INSTANTIATE_TEST_SUITE_P(
    Types, RegistryValue,
    ::testing::Values(ValueCase{"String", REG_SZ, std::string("abc\0", 4), "abc"},
                      ValueCase{"ExpandString", REG_EXPAND_SZ, std::string("%HOME%\0", 7),
                                "%HOME%"},
                      ValueCase{"UpToFirstZero", REG_SZ, std::string("ab\0cd\0", 6), "ab"},
                      ValueCase{"WithoutTerminator", REG_SZ, "abc", "abc"},
                      ValueCase{"EmptyString", REG_SZ, "", ""},
                      ValueCase{"Number", REG_DWORD, std::string("\x01\0\0\0", 4), "<raises>"},
                      ValueCase{"Binary", REG_BINARY, "xy", "<raises>"},
                      ValueCase{"EmptyNumber", REG_DWORD, "", ""}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(Registry, MissingValueAndDefaultValue) {
  // The empty name addresses the key's default value, an ordinary value that ValueExists also
  // finds.
  RegistrySetString(HKEY_USERS, kKey, "", "default");
  EXPECT_EQ(Read(HKEY_USERS, kKey, ""), "default");
  EXPECT_EQ(Read(HKEY_USERS, kKey, "Missing"), "");
  TRegistry reg;
  reg.SetRootKey(HKEY_USERS);
  ASSERT_TRUE(reg.OpenKey(kKey));
  // ReadString gives "" for a missing value, so only ValueExists can tell it from an empty one.
  EXPECT_TRUE(reg.ValueExists(""));
  EXPECT_FALSE(reg.ValueExists("Missing"));
}

TEST_F(Registry, RefusedRightsAndViews) {
  RegistrySetString(HKEY_LOCAL_MACHINE, kKey, "V", "x");
  // Refuses opens that ask for full access; adding a view flag does not get round it, yet KEY_READ
  // still opens although its rights are part of KEY_ALL_ACCESS.
  RegistryRefuseAccess(HKEY_LOCAL_MACHINE, kKey, KEY_ALL_ACCESS);
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kKey, "V"), "<closed>");
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kKey, "V", KEY_ALL_ACCESS | KEY_WOW64_64KEY), "<closed>");
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kKey, "V", KEY_READ), "x");
  // A mask of 0 lifts the refusal.
  RegistryRefuseAccess(HKEY_LOCAL_MACHINE, kKey, 0);
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kKey, "V"), "x");

  // A key stored for the 64-bit view alone opens only when KEY_WOW64_64KEY is requested.
  RegistrySetString(HKEY_LOCAL_MACHINE, "Software\\Only64", "V", "64", rv64BitOnly);
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "Software\\Only64", "V"), "<closed>");
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "Software\\Only64", "V", KEY_ALL_ACCESS | KEY_WOW64_64KEY),
            "64");
  // Deleting takes the whole subtree and ignores case, so kKey, two levels further down, goes too.
  RegistryDeleteKey(HKEY_LOCAL_MACHINE, "software");
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kKey, "V"), "<closed>");
}

TEST_F(Registry, ShellFoldersFromXdgDirectories) {
  // The environment is not covered by the fixture, so HOME is saved here and put back at the end;
  // the EXPECT checks between do not stop the test, so a failed one still reaches that line.
  std::string savedHome = GetEnvironmentVariable("HOME");
  SetEnvironmentVariable("HOME", "/home/kay");
  // An empty XDG variable counts as unset, which makes the folder fall back to a path under HOME.
  SetEnvironmentVariable("XDG_CONFIG_HOME", "");
  SetEnvironmentVariable("XDG_STATE_HOME", "");
  SetEnvironmentVariable("XDG_CACHE_HOME", "/fast/cache");
  EXPECT_EQ(Read(HKEY_CURRENT_USER, kShellFoldersKey, "AppData"), "/home/kay/.config");
  EXPECT_EQ(Read(HKEY_CURRENT_USER, kShellFoldersKey, "local appdata"), "/home/kay/.local/state");
  EXPECT_EQ(Read(HKEY_CURRENT_USER, kShellFoldersKey, "Personal"), "/home/kay");
  EXPECT_EQ(Read(HKEY_CURRENT_USER, kShellFoldersKey, "Desktop"), "/home/kay/Desktop");
  EXPECT_EQ(Read(HKEY_CURRENT_USER, kShellFoldersKey, "Cache"), "/fast/cache");
  // The key opens under both roots but each offers its own names, hence "" here; under HKEY_USERS
  // the key does not exist at all.
  EXPECT_EQ(Read(HKEY_CURRENT_USER, kShellFoldersKey, "Common AppData"), "");
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kShellFoldersKey, "Common AppData"), "/var/lib");
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kShellFoldersKey, "AppData"), "");
  EXPECT_EQ(Read(HKEY_USERS, kShellFoldersKey, "AppData"), "<closed>");
  // The new value shows at the next read, so folders follow the current environment.
  SetEnvironmentVariable("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(Read(HKEY_CURRENT_USER, kShellFoldersKey, "AppData"), "/cfg");
  // What the host stores wins over the directories.
  RegistrySetString(HKEY_CURRENT_USER, kShellFoldersKey, "AppData", "/stored");
  EXPECT_EQ(Read(HKEY_CURRENT_USER, kShellFoldersKey, "APPDATA"), "/stored");
  SetEnvironmentVariable("XDG_CONFIG_HOME", "");
  SetEnvironmentVariable("XDG_CACHE_HOME", "");
  SetEnvironmentVariable("HOME", savedHome);
}

}  // namespace
