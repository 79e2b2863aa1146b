/*
 * Pins down how path texts are expanded and joined: bracketed parts, a leading percent-delimited
 * variable, registry references, and a path resolved against a base directory. One global
 * environment object fills the process environment and the registry before the first test, and no
 * case here writes to them afterwards, so the cases can run in any order. Each table feeds its
 * rows to one parameterized test that compares the outcome exactly. The expanders change their
 * argument in place, so their tests work on a copy and check the text even where nothing should be
 * replaced.
 */
#include "utils/Kalmora_Utils_Path.h"

#include <gtest/gtest.h>

#include "platform/rtl/RtlOS.h"

namespace {

// The bracket cases spell this path out in their texts, so a change here must be repeated there.
const std::string kTestKey = "Software\\Kalmora\\PathTest";

// A fixed environment and registry for every case of this file.
class PathEnvironment : public ::testing::Environment {
 public:
  // KMT_NONE must stay unset: the cases use it as the name without a value.
  void SetUp() override {
    SetEnvironmentVariable("KMT_A", "/a");
    SetEnvironmentVariable("KMT_B", "/b");
    // Set but empty, which must count the same as missing: "[KMT_EMPTY|KMT_A]" gives "/a".
    SetEnvironmentVariable("KMT_EMPTY", "");
    // The value looks like a reference itself, so a second round of expansion would show up as
    // "/b/x" instead of "%KMT_B%/x".
    SetEnvironmentVariable("KMT_REF", "%KMT_B%");
    // Fixed values replace the user's own, so the shell-folder cases give the same result on every
    // machine.
    SetEnvironmentVariable("XDG_CONFIG_HOME", "/xdg/config");
    SetEnvironmentVariable("XDG_STATE_HOME", "/xdg/state");
    RegistrySetString(HKEY_CURRENT_USER, kTestKey, "LogDir", "/reg/user");
    // The empty name addresses the key's default value, which a reference ending in '@' reads.
    RegistrySetString(HKEY_LOCAL_MACHINE, kTestKey, "", "/reg/default");
    RegistrySetString(HKEY_LOCAL_MACHINE, kTestKey, "Empty", "");
    // The length is passed because the data holds zero bytes; without it the string would end
    // after the first byte.
    RegistrySetValue(HKEY_CURRENT_USER, kTestKey, "Number", REG_DWORD,
                     std::string("\x07\0\0\0", 4));
    // A number without data counts as no value, while "Number" above, which has data, makes the
    // expansion raise.
    RegistrySetValue(HKEY_CURRENT_USER, kTestKey, "NoNumber", REG_DWORD, "");
    // Written to the 64-bit view only, so "/reg/64" comes back only if the lookup tries that view
    // as well.
    RegistrySetString(HKEY_LOCAL_MACHINE, "Software\\Kalmora\\Wide", "Dir", "/reg/64", rv64BitOnly);
    // Machine-wide keys as an ordinary user meets them: all-access refused, reading allowed;
    // and one that refuses reading too.
    RegistrySetString(HKEY_LOCAL_MACHINE, "Software\\Kalmora\\Locked", "Dir", "/reg/locked");
    RegistryRefuseAccess(HKEY_LOCAL_MACHINE, "Software\\Kalmora\\Locked", KEY_ALL_ACCESS);
    RegistrySetString(HKEY_LOCAL_MACHINE, "Software\\Kalmora\\Unreadable", "Dir", "/reg/hidden");
    RegistryRefuseAccess(HKEY_LOCAL_MACHINE, "Software\\Kalmora\\Unreadable", KEY_QUERY_VALUE);
    // Both shell-folder keys know "Dual"; the machine-wide one, which refuses all-access, alone
    // knows "MachineOnly".
    RegistrySetString(HKEY_CURRENT_USER, kShellFoldersKey, "Dual", "/user/dual");
    // The two "Dual" values differ so that the result tells which key answered.
    RegistrySetString(HKEY_LOCAL_MACHINE, kShellFoldersKey, "Dual", "/machine/dual");
    RegistrySetString(HKEY_LOCAL_MACHINE, kShellFoldersKey, "MachineOnly", "/machine/only");
    RegistryRefuseAccess(HKEY_LOCAL_MACHINE, kShellFoldersKey, KEY_ALL_ACCESS);
  }
};
// The initializer registers the environment before the tests start. GoogleTest takes ownership of
// the object and deletes it, so it must not be deleted here.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PathEnvironment);

struct ExpandCase {
  // Becomes part of the test name, so it must be unique within its table and consist of letters
  // and digits.
  const char* Name;
  std::string Text;
  std::string After;
};

class BracketVariable : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(BracketVariable, ExpandsTheFirstBracketedPart) {
  std::string text = GetParam().Text;
  ExpandBracketVariable(text);
  EXPECT_EQ(text, GetParam().After);
}

// Alternatives are split at '|', and the first with a non-empty value replaces the whole part,
// brackets included. In "[KMT_NONE|KMT_B|KMT_A]/f" the first has no value and the second gives
// "/b", hence "/b/f". If none has a value the part vanishes; without a '[' and a later ']' the
// text stays as it is. Environment names are case-sensitive, shell-folder names and registry paths
// are not. "[KMT_A%sub]" behaves like "%KMT_A%sub%": the value "/a", then the rest "sub%".
INSTANTIATE_TEST_SUITE_P(
    Names, BracketVariable,
    ::testing::Values(
        ExpandCase{"Environment", "[KMT_A]/x.log", "/a/x.log"},
        ExpandCase{"OnlyTheFirstOfTwo", "[KMT_A]/x[KMT_B]/y", "/a/x[KMT_B]/y"},
        ExpandCase{"UnresolvedVanishes", "pre[KMT_NONE]post", "prepost"},
        ExpandCase{"EnvironmentNamesMatchExactly", "[kmt_a]x", "x"},
        ExpandCase{"NoBrackets", "plain.log", "plain.log"},
        ExpandCase{"NoClosingBracket", "[KMT_A/x", "[KMT_A/x"},
        ExpandCase{"ClosingBeforeOpeningStays", "x]y[KMT_A]", "x]y/a"},
        ExpandCase{"AlternativesInOrder", "[KMT_NONE|KMT_B|KMT_A]/f", "/b/f"},
        ExpandCase{"EmptyVariableSkipped", "[KMT_EMPTY|KMT_A]", "/a"},
        ExpandCase{"EmptyAlternativesDropped", "[|KMT_A||]", "/a"},
        ExpandCase{"EmptyName", "[]x", "x"},
        ExpandCase{"PercentEndsTheName", "[KMT_A%sub]/f", "/asub%/f"},
        ExpandCase{"ValueNotExpandedAgain", "[KMT_REF]/x", "%KMT_B%/x"},
        ExpandCase{"ShellFolderFromXdg", "[AppData]/k.log", "/xdg/config/k.log"},
        ExpandCase{"ShellFolderNameIgnoresCase", "[LOCAL APPDATA]", "/xdg/state"},
        ExpandCase{"UserShellFolderBeforeMachine", "[Dual]", "/user/dual"},
        ExpandCase{"MachineShellFolder", "[MachineOnly]", "/machine/only"},
        ExpandCase{"CommonAppData", "[Common AppData]/k", "/var/lib/k"},
        ExpandCase{"RegistryReference", "[HKEY_CURRENT_USER\\Software\\Kalmora\\PathTest@LogDir]/x",
                   "/reg/user/x"},
        ExpandCase{"RootAndKeyIgnoreCase",
                   "[hkey_current_user\\SOFTWARE\\kalmora\\pathtest@logdir]", "/reg/user"},
        ExpandCase{"DefaultValue", "[HKEY_LOCAL_MACHINE\\Software\\Kalmora\\PathTest@]",
                   "/reg/default"},
        ExpandCase{"EmptyRegistryValueSkipped",
                   "[HKEY_LOCAL_MACHINE\\Software\\Kalmora\\PathTest@Empty|KMT_A]", "/a"},
        ExpandCase{"EmptyNumberIsNoValue",
                   "[HKEY_CURRENT_USER\\Software\\Kalmora\\PathTest@NoNumber]x", "x"},
        ExpandCase{"SixtyFourBitViewOnSecondTry",
                   "[HKEY_LOCAL_MACHINE\\Software\\Kalmora\\Wide@Dir]", "/reg/64"},
        ExpandCase{"KeyRefusingAllAccessIsRead",
                   "[HKEY_LOCAL_MACHINE\\Software\\Kalmora\\Locked@Dir|KMT_B]", "/reg/locked"},
        ExpandCase{"UnreadableKeyIsNoValue",
                   "[HKEY_LOCAL_MACHINE\\Software\\Kalmora\\Unreadable@Dir|KMT_B]", "/b"},
        ExpandCase{"AllLookupsOfOneAlternativeFirst",
                   "[HKEY_CURRENT_USER\\Software\\Kalmora\\PathTest@LogDir|KMT_A]", "/reg/user"},
        ExpandCase{"ShellFolderOfFirstBeforeEnvironmentOfSecond", "[AppData|KMT_A]", "/xdg/config"},
        ExpandCase{"MalformedReferenceNoBackslash", "[HKEY_CURRENT_USER@LogDir]x", "x"},
        ExpandCase{"MalformedReferenceUnknownRoot", "[HKCU\\Software\\Kalmora\\PathTest@LogDir]x",
                   "x"},
        ExpandCase{"MalformedReferenceEmptyKeyPath", "[HKEY_CURRENT_USER\\@LogDir]x", "x"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// KMT_NONE yields nothing, so the lookup goes on to the number. Its wrong type must end the
// expansion with an error instead of passing on to KMT_A.
TEST(BracketVariable, NonStringRegistryValueRaises) {
  std::string text = "[KMT_NONE|HKEY_CURRENT_USER\\Software\\Kalmora\\PathTest@Number|KMT_A]/x";
  try {
    ExpandBracketVariable(text);
    // Reached only when nothing was thrown; without it the test would pass silently.
    ADD_FAILURE() << "no error";
  } catch (const ERegistryException& e) {
    EXPECT_EQ(e.Message(), "Invalid data type for 'Number'");
  }
}

struct VariableCase {
  const char* Name;
  std::string Text;
  bool Found;
  std::string After;
};

class PathVariable : public ::testing::TestWithParam<VariableCase> {};

// The result tells whether a value was put in; on false the text must come back untouched.
TEST_P(PathVariable, WholeTextReference) {
  std::string text = GetParam().Text;
  EXPECT_EQ(ExpandPathVariable(text), GetParam().Found);
  EXPECT_EQ(text, GetParam().After);
}

// Only a reference at the very start counts, and what follows its second percent sign is kept
// verbatim: "%KMT_A%%KMT_B%" becomes "/a%KMT_B%".
INSTANTIATE_TEST_SUITE_P(
    References, PathVariable,
    ::testing::Values(VariableCase{"ValueAndRest", "%KMT_A%/logs", true, "/a/logs"},
                      VariableCase{"RestKeptAsIs", "%KMT_A%%KMT_B%", true, "/a%KMT_B%"},
                      VariableCase{"NoValue", "%KMT_NONE%/logs", false, "%KMT_NONE%/logs"},
                      VariableCase{"NoLeadingPercent", "KMT_A%/logs", false, "KMT_A%/logs"},
                      VariableCase{"NoSecondPercent", "%KMT_A/logs", false, "%KMT_A/logs"},
                      VariableCase{"Empty", "", false, ""}),
    [](const auto& Info) { return std::string(Info.param.Name); });

struct ReferenceCase {
  const char* Name;
  std::string Text;
  bool Valid;
  // This and the two fields below are compared only for valid rows; rejected rows carry fillers.
  HKEY Root;
  std::string KeyPath;
  std::string ValueName;
};

class RegistryReference : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(RegistryReference, Parses) {
  const ReferenceCase& c = GetParam();
  HKEY root = 0;
  // The start values differ from every expected one. With an empty start, the row expecting an
  // empty value name would pass even if the parser did not write it.
  std::string keyPath = "?", valueName = "?";
  ASSERT_EQ(ParseRegistryReference(c.Text, root, keyPath, valueName), c.Valid);
  if (!c.Valid) return;
  EXPECT_EQ(root, c.Root);
  EXPECT_EQ(keyPath, c.KeyPath);
  EXPECT_EQ(valueName, c.ValueName);
}

// The first '@' ends the key part, so "S@a@b" gives key "S" and value name "a@b". The first
// backslash ends the root, so "HKEY_DYN_DATA\S\T@N" gives key path "S\T". Roots match in any case
// but need their full name. The value name may be empty, the key path may not.
INSTANTIATE_TEST_SUITE_P(
    Texts, RegistryReference,
    ::testing::Values(
        ReferenceCase{"Full", "HKEY_CURRENT_USER\\Software\\X@Name", true, HKEY_CURRENT_USER,
                      "Software\\X", "Name"},
        ReferenceCase{"RootInLowerCase", "hkey_users\\S@N", true, HKEY_USERS, "S", "N"},
        ReferenceCase{"EmptyValueName", "HKEY_CLASSES_ROOT\\S@", true, HKEY_CLASSES_ROOT, "S", ""},
        ReferenceCase{"FirstAtSplits", "HKEY_LOCAL_MACHINE\\S@a@b", true, HKEY_LOCAL_MACHINE, "S",
                      "a@b"},
        ReferenceCase{"PerformanceData", "HKEY_PERFORMANCE_DATA\\S@N", true, HKEY_PERFORMANCE_DATA,
                      "S", "N"},
        ReferenceCase{"CurrentConfig", "HKEY_CURRENT_CONFIG\\S@N", true, HKEY_CURRENT_CONFIG, "S",
                      "N"},
        ReferenceCase{"DynData", "HKEY_DYN_DATA\\S\\T@N", true, HKEY_DYN_DATA, "S\\T", "N"},
        ReferenceCase{"NoAt", "HKEY_CURRENT_USER\\S", false, 0, "", ""},
        ReferenceCase{"NoBackslash", "HKEY_CURRENT_USER@N", false, 0, "", ""},
        ReferenceCase{"ForwardSlashIsNoBackslash", "HKEY_CURRENT_USER/S@N", false, 0, "", ""},
        ReferenceCase{"EmptyKeyPath", "HKEY_CURRENT_USER\\@N", false, 0, "", ""},
        ReferenceCase{"UnknownRoot", "HKEY_NOWHERE\\S@N", false, 0, "", ""},
        ReferenceCase{"AbbreviatedRoot", "HKCU\\S@N", false, 0, "", ""},
        ReferenceCase{"EmptyText", "", false, 0, "", ""}),
    [](const auto& Info) { return std::string(Info.param.Name); });

struct ResolveCase {
  const char* Name;
  std::string Base;
  std::string Path;
  std::string Result;
};

class ResolvePathCase : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolvePathCase, Resolves) {
  EXPECT_EQ(ResolvePath(GetParam().Base, GetParam().Path), GetParam().Result);
}

// Both arguments are trimmed, and a blank one makes the result empty. A path starting with '/' is
// returned with its dots intact. Otherwise each leading ".." followed by a separator removes one
// directory from the base, stopping at the root or drive: from "/opt/app/", two of the four ups in
// "../../../../a.log" reach "/" and the others change nothing, giving "/a.log". Later ups stay in
// the text. Separators ending a rooted base are reduced to one, while doubled ones inside it
// remain.
INSTANTIATE_TEST_SUITE_P(
    Paths, ResolvePathCase,
    ::testing::Values(
        ResolveCase{"Relative", "/opt/app/", "logs/a.log", "/opt/app/logs/a.log"},
        ResolveCase{"Absolute", "/opt/app/", "/var/log/a.log", "/var/log/a.log"},
        ResolveCase{"AbsoluteKeepsItsDots", "/opt/app/", "/var/../a.log", "/var/../a.log"},
        ResolveCase{"LeadingBackslashDropped", "/opt/app/", "\\logs\\a.log",
                    "/opt/app/logs\\a.log"},
        ResolveCase{"OneUp", "/opt/app/", "../a.log", "/opt/a.log"},
        ResolveCase{"TwoUpWithBackslashes", "/opt/app/", "..\\..\\a.log", "/a.log"},
        ResolveCase{"TooManyUps", "/opt/app/", "../../../../a.log", "/a.log"},
        ResolveCase{"UpWithRepeatedSeparators", "/opt/app/", "..//..//a.log", "/a.log"},
        ResolveCase{"DotsWithoutSeparatorStay", "/opt/app/", "..", "/opt/app/.."},
        ResolveCase{"DotsGluedToName", "/opt/app/", "..a.log", "/opt/app/..a.log"},
        ResolveCase{"InnerUpsStay", "/opt/app/", "x/../a.log", "/opt/app/x/../a.log"},
        ResolveCase{"BlanksTrimmed", " \t/opt/app/ ", "  logs/a.log\r\n", "/opt/app/logs/a.log"},
        ResolveCase{"BaseWithoutTrailingSeparator", "/opt/app", "a.log", "/opt/app/a.log"},
        ResolveCase{"BaseWithSeveralTrailingSeparators", "/opt//app//", "a", "/opt//app/a"},
        ResolveCase{"BareRootBase", "/", "a.log", "/a.log"},
        ResolveCase{"BareRootBaseClimbing", "/", "../a.log", "/a.log"},
        ResolveCase{"DriveBase", "C:\\app\\", "logs\\a.log", "C:\\app\\logs\\a.log"},
        ResolveCase{"DriveBaseStopsAtDrive", "C:\\app\\", "..\\..\\a.log", "C:\\a.log"},
        ResolveCase{"OtherDriveBelowBase", "/opt/app/", "D:\\a.log", "/opt/app/D:\\a.log"},
        ResolveCase{"RelativeBase", "logs", "a.log", "logsa.log"},
        ResolveCase{"EmptyBase", "", "a.log", ""}, ResolveCase{"BlankBase", " \t", "a.log", ""},
        ResolveCase{"EmptyPath", "/opt/app/", "", ""},
        ResolveCase{"BlankPath", "/opt/app/", "  ", ""}),
    [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
