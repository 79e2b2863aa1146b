// The module loaded into real host processes: what it takes from the host, what it leaves
// behind at unload, its debug trace, and what it exports.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace {

using TValues = std::map<std::string, std::string>;

// Joined() starts the expected command line with this same string, so the trace tests need the
// probe to be started by exactly this path.
const std::string kProbe = std::string(KMLOG_BIN_DIR) + "/KMLogModuleProbe";

// canonical() resolves links and relative parts, and throws when the file does not exist.
// TraceFile() builds on the result, so the trace is looked for beside the resolved module file,
// not beside a link to it.
std::string ModulePath() {
  return std::filesystem::canonical(KMLOG_MODULE_PATH).string();
}

// The module comes first and the extra arguments follow in the order given. The trace tests
// compare the logged command line word for word with Joined(ProbeArgs(...)), so changing this
// order changes what they expect.
std::vector<std::string> ProbeArgs(const std::vector<std::string>& Extra) {
  std::vector<std::string> args{"--module=" + ModulePath()};
  args.insert(args.end(), Extra.begin(), Extra.end());
  return args;
}

// The checks are EXPECT, since gtest's ASSERT macros need a function returning void. After a
// failed run the caller therefore still gets the result, and the trace tests check for themselves
// that a pid was printed.
TChildResult RunProbe(const std::vector<std::string>& Extra) {
  TChildResult r = RunChildProcess(kProbe, ProbeArgs(Extra));
  EXPECT_EQ(r.ExitCode, 0) << r.Output << r.Errors;
  EXPECT_EQ(r.Errors, "") << "the module must load and unload quietly";
  return r;
}

// Only the keys in Expected are compared; further keys in Seen are ignored, so a case names just
// what matters to it. A missing key ends this helper at once, leaving the later keys unchecked,
// but the calling test carries on.
void ExpectValues(const TValues& Seen, const TValues& Expected, const std::string& Context) {
  for (const auto& [key, value] : Expected) {
    auto it = Seen.find(key);
    ASSERT_NE(it, Seen.end()) << Context << ": no " << key;
    EXPECT_EQ(it->second, value) << Context << ": " << key;
  }
}

// ---------------------------------------------------------------------------------------------
// What the host offers, and what the module does with it

struct THostCase {
  // Also becomes the suffix of the gtest name, so it must be unique within its table and made of
  // letters and digits.
  const char* Name;
  std::vector<std::string> Args;
  TValues Expected;
  // Found by gtest through argument-dependent lookup; without it a failing case would be shown as
  // a dump of the struct's bytes.
  friend void PrintTo(const THostCase& C, std::ostream* Os) { *Os << C.Name; }
};

// Without a usable host the module takes nothing, installs nothing and tells no one.
const TValues kTakesNothing{
    {"listed_during", "1"},       {"listed_after", "0"},    {"except_during", "original"},
    {"except_after", "original"}, {"context_asked", "0"},   {"factory_asked", "0"},
    {"registered", "0"},          {"finalized_calls", "0"}, {"mm_during", "original"},
    {"app_refs_after", "1"},
};

// Base is a copy, so the shared constant stays as it is. A change overwrites or adds: for
// NilApplicationStillFinalized, "finalized_calls" goes from "0" to "1", and "finalized_handle_ok",
// which kTakesNothing lacks, is added.
TValues With(TValues Base, const TValues& Changes) {
  for (const auto& [k, v] : Changes) Base[k] = v;
  return Base;
}

class ModuleHost : public ::testing::TestWithParam<THostCase> {};

TEST_P(ModuleHost, TakesWhatTheHostOffersAndGivesItBack) {
  // Each case gets a process of its own, so nothing a module load changes can reach the next case.
  TChildResult r = RunProbe(GetParam().Args);
  ExpectValues(ParseKeyValues(r.Output), GetParam().Expected, GetParam().Name);
}

// A host that holds back nothing. Joined with an unusable mapping it shows that the mapping alone
// decides: all of this is on offer, and still kTakesNothing is expected.
const std::vector<std::string> kEverything{"--startup=app", "--handler", "--finalized",
                                           "--mm=module"};

// A is taken by value and extended, so constants such as kEverything can be passed on either side.
// The options of A stay in front of those of B.
std::vector<std::string> Args(std::vector<std::string> A, const std::vector<std::string>& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// The reference counts show a loan: in HostExceptionHandler the application stands at 2 while the
// module is loaded and at 1 afterwards. The memory manager cases follow one block to the manager
// that frees it. With "module-nil" the module manager is asked for, none comes, and "plain" both
// serves and frees the block.
INSTANTIATE_TEST_SUITE_P(
    Hosts, ModuleHost,
    ::testing::Values(
        THostCase{"NoMapping", Args({"--mapping=none"}, kEverything), kTakesNothing},
        THostCase{"MappingWritableByOthers", Args({"--mapping=others-writable"}, kEverything),
                  kTakesNothing},
        THostCase{"NoStartupRecord",
                  {"--startup=none", "--handler", "--finalized"},
                  With(kTakesNothing, {})},
        THostCase{"NilApplicationStillFinalized",
                  {"--startup=noapp", "--handler", "--finalized"},
                  With(kTakesNothing, {{"finalized_calls", "1"}, {"finalized_handle_ok", "1"}})},
        THostCase{"HostExceptionHandler",
                  {"--startup=app", "--handler", "--finalized"},
                  {{"except_during", "host"},
                   {"except_after", "original"},
                   {"context_asked", "1"},
                   {"factory_asked", "1"},
                   {"app_refs_during", "2"},
                   {"app_refs_after", "1"},
                   {"context_refs_after", "1"},
                   {"factory_refs_after", "1"},
                   {"finalized_calls", "1"},
                   {"finalized_handle_ok", "1"},
                   {"is_multi_thread", "1"}}},
        THostCase{"NilExceptionHandlerInstallsTheModulesOwn",
                  {"--startup=app"},
                  {{"except_during", "module"},
                   {"error_addr_cleared", "1"},
                   {"except_after", "original"},
                   {"finalized_calls", "0"},
                   {"app_refs_after", "1"}}},
        THostCase{"PlainMemoryManager",
                  {"--mm=plain"},
                  {{"mm_during", "plain"}, {"mm_after", "original"}, {"block_freed_by", "plain"}}},
        THostCase{"ModuleMemoryManagerPreferred",
                  {"--mm=module"},
                  {{"mm_during", "module"},
                   {"mm_asked_for_module", "1"},
                   {"mm_after", "original"},
                   {"block_freed_by", "module"}}},
        THostCase{"NoModuleManagerFallsBackToPlain",
                  {"--mm=module-nil"},
                  {{"mm_during", "plain"},
                   {"mm_asked_for_module", "1"},
                   {"mm_after", "original"},
                   {"block_freed_by", "plain"}}},
        THostCase{"NoMemoryManagerRecord",
                  {"--mm=none"},
                  {{"mm_during", "original"}, {"mm_after", "original"}}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// The nine creatable classes reach the factory in this order, each with its constructor; the
// module registers those whose units it holds, and nothing more.
TEST(ModuleClasses, RegisteredInUnitOrder) {
  // The full order. A module built with fewer units registers a part of it, so the loop below
  // looks for a subsequence and does not compare the lists as equal.
  const std::vector<std::string> order{"TLogger",        "TSimpleLayout",    "TFileAppender",
                                       "TPatternLayout", "TConsoleAppender", "TCoreLibLogAdapter",
                                       "THttpAppender",  "TJSONLayout",      "TDBLogAdapter"};
  TChildResult r = RunProbe({"--startup=app", "--handler"});
  std::istringstream names(ParseKeyValues(r.Output)["registered_classes"]);
  std::string name;
  // Moves only forward. For "TLogger,TFileAppender" the first name matches at 0 and leaves 1; the
  // second skips TSimpleLayout, matches at 2 and leaves 3. A name that belongs earlier is then no
  // longer found, and the search runs to 9.
  size_t next = 0;
  while (std::getline(names, name, ',')) {
    while (next < order.size() && order[next] != name) ++next;
    ASSERT_LT(next, order.size()) << name << " is out of order or not one of the nine";
    // Stepping past the match makes a second registration of the same class fail, because the
    // search for it starts behind its only place.
    ++next;
  }
}

// ---------------------------------------------------------------------------------------------
// The same under the real host framework

const std::string kHostProbe = std::string(KMLOG_BIN_DIR) + "/KMLogHostProbe";

// A fixture of its own, because gtest ties the cases of INSTANTIATE_TEST_SUITE_P to the fixture:
// sharing ModuleHost would run each table against both probes.
class ModuleRealHost : public ::testing::TestWithParam<THostCase> {};

// The module is loaded twice in one process and both cycles must meet the same expectations, so
// whatever the first unload left behind would show up in the second.
TEST_P(ModuleRealHost, TakesWhatTheHostOffersAndGivesItBack) {
  TChildResult r = RunChildProcess(
      kHostProbe, Args({"--module=" + ModulePath(), "--cycles=2"}, GetParam().Args));
  // A failed run stops the test here, since its output may lack the cycle blocks and each missing
  // key would only add noise.
  ASSERT_EQ(r.ExitCode, 0) << r.Output << r.Errors;
  EXPECT_EQ(r.Errors, "");
  for (const char* cycle : {"1", "2"})
    ExpectValues(ParseBlock(r.Output, "cycle", cycle), GetParam().Expected,
                 std::string(GetParam().Name) + " cycle " + cycle);
}

// "finalized_handle_ok" is listed as "0" and not left out: ExpectValues() fails on an absent key,
// so the host probe has to report it even when the module took nothing.
const TValues kRealHostTakesNothing{{"except_during", "original"},
                                    {"except_after", "original"},
                                    {"classes_registered", "0"},
                                    {"mm_during", "original"},
                                    {"finalized_handle_ok", "0"}};

// The last four cases each withhold one thing the module needs: the mapping, the host record, the
// startup record or the application. Only the missing application still leads to a finalized call
// with the right handle, as in NilApplicationStillFinalized above.
INSTANTIATE_TEST_SUITE_P(
    Hosts, ModuleRealHost,
    ::testing::Values(THostCase{"Complete",
                                {"--handler", "--finalized", "--mm=module"},
                                {{"except_during", "host"},
                                 {"except_after", "original"},
                                 {"mm_during", "module"},
                                 {"mm_asked_for_module", "1"},
                                 {"mm_after", "original"},
                                 {"finalized_handle_ok", "1"}}},
                      THostCase{"NoExceptionHandler",
                                {"--mm=plain"},
                                {{"except_during", "module"},
                                 {"except_after", "original"},
                                 {"mm_during", "plain"},
                                 {"mm_after", "original"}}},
                      THostCase{"NoMapping",
                                {"--no-mapping", "--handler", "--finalized", "--mm=module"},
                                kRealHostTakesNothing},
                      THostCase{"NoHostRecord",
                                {"--no-host-record", "--handler", "--finalized"},
                                kRealHostTakesNothing},
                      THostCase{"NoStartupRecord",
                                {"--no-startup", "--handler", "--finalized"},
                                kRealHostTakesNothing},
                      THostCase{"NoApplication",
                                {"--no-app", "--handler", "--finalized"},
                                With(kRealHostTakesNothing, {{"finalized_handle_ok", "1"}})}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// ---------------------------------------------------------------------------------------------
// The exception procedure across two loads

struct TCycleCase {
  const char* Name;
  std::vector<std::string> Args;
  // One set of expectations for each load, in order. The test asks the probe for two cycles, so a
  // third entry would look for a block that was not asked for.
  std::vector<TValues> Cycles;
  friend void PrintTo(const TCycleCase& C, std::ostream* Os) { *Os << C.Name; }
};

class ModuleExceptProc : public ::testing::TestWithParam<TCycleCase> {};

TEST_P(ModuleExceptProc, IsPutBackOnlyWhileStillTheModules) {
  // Both loads must happen in one process, because what the first unload leaves as the exception
  // procedure is what the second load finds.
  TChildResult r = RunProbe(Args({"--cycles=2"}, GetParam().Args));
  // The vector counts from 0 and the printed blocks from 1, so entry 0 is compared with the block
  // "cycle 1".
  for (size_t i = 0; i < GetParam().Cycles.size(); ++i)
    ExpectValues(ParseBlock(r.Output, "cycle", std::to_string(i + 1)), GetParam().Cycles[i],
                 std::string(GetParam().Name) + " cycle " + std::to_string(i + 1));
}

// In HostsLaterProcedureKept the host replaces the module's procedure after the load. The first
// unload finds a procedure that is not the module's and leaves "later" in place; the second load
// starts from "later" and ends with it. In HostHandlerRestored the count of finalized calls
// reaches 2 because it runs on over both cycles.
INSTANTIATE_TEST_SUITE_P(
    LoadTwice, ModuleExceptProc,
    ::testing::Values(
        TCycleCase{"Restored",
                   {"--startup=app"},
                   {{{"except_before", "original"},
                     {"except_during", "module"},
                     {"except_after", "original"}},
                    {{"except_before", "original"},
                     {"except_during", "module"},
                     {"except_after", "original"}}}},
        TCycleCase{
            "HostsLaterProcedureKept",
            {"--startup=app", "--except-after-load"},
            {{{"except_before", "original"},
              {"except_during", "module"},
              {"except_after", "later"}},
             {{"except_before", "later"}, {"except_during", "module"}, {"except_after", "later"}}}},
        TCycleCase{
            "HostHandlerRestored",
            {"--startup=app", "--handler", "--finalized"},
            {{{"except_during", "host"}, {"except_after", "original"}},
             {{"except_during", "host"}, {"except_after", "original"}, {"finalized_calls", "2"}}}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// ---------------------------------------------------------------------------------------------
// The debug trace

std::string TraceFile(const std::string& Pid) {
  // The decimal pid keeps the traces of processes running side by side apart: pid 1234 gives the
  // module path followed by "_1234.log".
  return ModulePath() + "_" + Pid + ".log";
}

// A file that cannot be opened reads as an empty text, which the callers notice by the missing
// lines. It is removed because the trace is appended to and pids come round again: a leftover
// would put its lines in front of a later run's.
std::string ReadAndRemove(const std::string& File) {
  std::ifstream in(File, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  in.close();
  std::filesystem::remove(File);
  return s.str();
}

// Only the pair "\r\n" ends a line; a lone '\r' or '\n' stays inside it. "a\r\nb\r\n" gives two
// lines and no empty third one, while "a\r\nb" gives the same two through the rest taken after the
// loop.
std::vector<std::string> SplitLines(const std::string& Text) {
  std::vector<std::string> lines;
  size_t from = 0, at;
  while ((at = Text.find("\r\n", from)) != std::string::npos) {
    lines.push_back(Text.substr(from, at - from));
    from = at + 2;
  }
  if (from < Text.size()) lines.push_back(Text.substr(from));  // an unterminated rest
  return lines;
}

// Arguments are joined by single blanks and without quotes, which is the form expected in the
// CommandLine field of the trace.
std::string Joined(const std::vector<std::string>& Args) {
  std::string s = kProbe;
  for (const auto& a : Args) s += " " + a;
  return s;
}

// "[yyyy-mm-dd hh:nn:ss.zzz]  ": digits where the template has 'd', the rest literally.
bool HasStamp(const std::string& Line) {
  // Only the shape is checked, not the ranges: a month of 99 would pass. The two blanks at the end
  // belong to the stamp.
  static const std::string kTemplate = "[dddd-dd-dd dd:dd:dd.ddd]  ";
  if (Line.size() < kTemplate.size()) return false;
  for (size_t i = 0; i < kTemplate.size(); ++i) {
    // The cast is needed because isdigit() is undefined for negative values, and a plain char
    // holding a byte above 127 may be negative.
    bool ok = kTemplate[i] == 'd' ? std::isdigit(static_cast<unsigned char>(Line[i])) != 0
                                  : Line[i] == kTemplate[i];
    if (!ok) return false;
  }
  return true;
}

// The message after the time stamp; the whole line when the stamp is malformed.
std::string Message(const std::string& Line) {
  // The mark makes the comparison fail with the whole line in view. It also guards the cut below,
  // as a line shorter than the template does not get there.
  if (!HasStamp(Line)) return "<no stamp> " + Line;
  // 27 is the length of kTemplate in HasStamp(): two brackets, 23 characters of date and time, and
  // two blanks. The two must be changed together.
  return Line.substr(27);
}

struct TSwitchCase {
  const char* Name;
  const char* Arg;
  bool TraceOn;
  friend void PrintTo(const TSwitchCase& C, std::ostream* Os) { *Os << C.Name; }
};

class ModuleDebugTrace : public ::testing::TestWithParam<TSwitchCase> {};

TEST_P(ModuleDebugTrace, WritesBeginAndEndOnlyWithTheSwitch) {
  // Without a mapping there is no host to take anything from, so the trace is shown to depend on
  // the switch alone.
  std::vector<std::string> extra{"--mapping=none", GetParam().Arg};
  TChildResult r = RunProbe(extra);
  std::string pid = ParseKeyValues(r.Output)["pid"];
  // An empty pid would give the name of a file that no run writes, and the check for its absence
  // would then pass for the wrong reason.
  ASSERT_FALSE(pid.empty());
  std::string file = TraceFile(pid);
  if (!GetParam().TraceOn) {
    EXPECT_FALSE(std::filesystem::exists(file));
    // Clears up after a failed check, so that an unexpected trace does not stay behind for a later
    // process with the same pid.
    std::filesystem::remove(file);
    return;
  }
  std::vector<std::string> lines = SplitLines(ReadAndRemove(file));
  ASSERT_EQ(lines.size(), 2u);
  // One number serves for both ids: on Linux the main thread's id equals the process id, and the
  // handle is expected to be the pid as well.
  EXPECT_EQ(Message(lines[0]), "Process begin;Name: KMLogModuleProbe; handle: " + pid +
                                   "; UIThreadID: " + pid +
                                   "; CommandLine: " + Joined(ProbeArgs(extra)) + ";");
  EXPECT_EQ(Message(lines[1]), "<<" + std::string(48, '=') + ">>");
}

// The switch is one dash or one slash followed by the whole word in upper or lower case. A bare
// word, two dashes or a longer word starting the same way leaves the trace off.
INSTANTIATE_TEST_SUITE_P(Switches, ModuleDebugTrace,
                         ::testing::Values(TSwitchCase{"DashLower", "-debug", true},
                                           TSwitchCase{"SlashUpper", "/DEBUG", true},
                                           TSwitchCase{"DashMixed", "-Debug", true},
                                           TSwitchCase{"BareWord", "DEBUG", false},
                                           TSwitchCase{"DoubleDash", "--debug", false},
                                           TSwitchCase{"LongerWord", "-debugger", false},
                                           TSwitchCase{"Absent", "-verbose", false}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(ModuleDebugTraceFile, IsAppendedToWhenItExists) {
  TChildResult r =
      RunProbe({"--mapping=none", "--trace-before=earlier process", "--cycles=2", "-debug"});
  std::string pid = ParseKeyValues(r.Output)["pid"];
  ASSERT_FALSE(pid.empty());
  std::vector<std::string> lines = SplitLines(ReadAndRemove(TraceFile(pid)));
  // One line from before, then a begin and an end line for each of the two loads: 1 + 2 * 2 = 5.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "earlier process");
  // rfind() with position 0 can match only at the start, so this is a prefix test; the rest of the
  // line is compared in full by ModuleDebugTrace.
  EXPECT_EQ(Message(lines[1]).rfind("Process begin;", 0), 0u) << lines[1];
  EXPECT_EQ(Message(lines[2]), "<<" + std::string(48, '=') + ">>");
  EXPECT_EQ(Message(lines[3]).rfind("Process begin;", 0), 0u) << lines[3];
  EXPECT_EQ(Message(lines[4]), "<<" + std::string(48, '=') + ">>");
}

TEST(ModuleDebugTraceFile, IsTheOwnersAndControlBytesOfArgumentsCannotForgeLines) {
  // Written out raw, the "\r\n" would end the line, and what follows carries a well-formed stamp,
  // so SplitLines() would find three lines instead of two.
  const std::string forged = "a\r\n[2000-01-01 00:00:00.000]  forged\tx\x01";
  std::vector<std::string> extra{"--mapping=none", "-debug", forged};
  TChildResult r = RunProbe(extra);
  std::string pid = ParseKeyValues(r.Output)["pid"];
  ASSERT_FALSE(pid.empty());
  const std::string file = TraceFile(pid);
  // Must come before ReadAndRemove(), which deletes the file. The mask keeps the nine permission
  // bits, and the result has to be exactly 0600.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::vector<std::string> lines = SplitLines(ReadAndRemove(file));
  ASSERT_EQ(lines.size(), 2u);
  // The last argument is left out of ProbeArgs() and added in the form expected in the trace:
  // "\r", "\n" and "\t" by their short names, the byte 1 as "\x01", each beginning with a real
  // backslash.
  EXPECT_EQ(Message(lines[0]),
            "Process begin;Name: KMLogModuleProbe; handle: " + pid + "; UIThreadID: " + pid +
                "; CommandLine: " + Joined(ProbeArgs({"--mapping=none", "-debug"})) +
                " a\\r\\n[2000-01-01 00:00:00.000]  forged\\tx\\x01;");
}

TEST(ModuleDebugTraceFile, APlantedLinkIsNotFollowed) {
  const std::string target = ::testing::TempDir() + "KMLog_trace_link_target";
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the probe starts.
  std::ofstream(target, std::ios::binary) << "untouched";
  TChildResult r = RunProbe({"--mapping=none", "--trace-link=" + target, "-debug"});
  std::string pid = ParseKeyValues(r.Output)["pid"];
  ASSERT_FALSE(pid.empty());
  // is_symlink() looks at the link itself, so this shows that the module neither replaced nor
  // removed it. The next line likewise deletes the link and not its target, which is still to be
  // read.
  EXPECT_TRUE(std::filesystem::is_symlink(TraceFile(pid)));
  std::filesystem::remove(TraceFile(pid));
  EXPECT_EQ(ReadAndRemove(target), "untouched");
}

// ---------------------------------------------------------------------------------------------
// A stale mapping, and process exit with the module loaded

TEST(ModuleStaleMapping, IsIgnoredAsIfAbsent) {
  // Our user, mode 0600, a bogus host record address, made before the process (as far as the
  // run time can tell) started: the module must not read through it.
  TChildResult r = RunProbe({"--mapping=stale", "--startup=app", "--handler", "--finalized"});
  // The same table as for no mapping at all. The other options offer a complete startup record, so
  // a nonzero count here would mean that the stale mapping had been used.
  ExpectValues(ParseKeyValues(r.Output), kTakesNothing, "stale mapping");
}

// The pid is written as eight upper-case hex digits, so 1234 gives ".000004D2"; the ninth char
// holds the terminator. Prefix brings its own slash, and /dev/shm is where Linux shows shared
// memory names as files.
std::string MappingFile(const std::string& Prefix, const std::string& Pid) {
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08X", unsigned(std::stoul(Pid)));
  return "/dev/shm" + Prefix + "." + digits;
}

TEST(ModuleProcessExit, WithoutAHostStillClosesTheTrace) {
  // The module is still loaded when the process ends, so the closing line can come only from the
  // hook that runs at exit.
  TChildResult r = RunProbe({"--mapping=none", "--exit-loaded", "-debug"});
  std::string pid = ParseKeyValues(r.Output)["pid"];
  ASSERT_FALSE(pid.empty());
  std::vector<std::string> lines = SplitLines(ReadAndRemove(TraceFile(pid)));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Message(lines[1]), "<<" + std::string(48, '=') + ">>");
}

TEST(ModuleProcessExit, UnderALeakedHostIsCleanAndRemovesTheMappingNames) {
  // The host is never stopped: its objects outlive exit(), the module's unload hook runs after
  // every static destructor, and the run time removes the names the host created.
  TChildResult r =
      RunChildProcess(kHostProbe, {"--module=" + ModulePath(), "--exit-loaded", "--handler",
                                   "--finalized", "--mm=module", "-debug"});
  ASSERT_EQ(r.ExitCode, 0) << r.Output << r.Errors;
  EXPECT_EQ(r.Errors, "");
  std::string pid = ParseKeyValues(r.Output)["pid"];
  // Has to stop the test on an empty pid, because std::stoul() in MappingFile() throws when it
  // finds no digits.
  ASSERT_FALSE(pid.empty());
  EXPECT_FALSE(std::filesystem::exists(MappingFile("/_KalmoraApplicationShared", pid)));
  EXPECT_FALSE(std::filesystem::exists(MappingFile("/_KalmoraFastCodeShared", pid)));
  std::vector<std::string> lines = SplitLines(ReadAndRemove(TraceFile(pid)));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Message(lines[1]), "<<" + std::string(48, '=') + ">>");
}

// ---------------------------------------------------------------------------------------------
// Exports

TEST(ModuleExports, NoDefinedDynamicSymbolAtAll) {
  // The load and unload hooks are constructor and destructor functions: nothing needs a name.
  // Functions and objects alike count, the standard library's weak instantiations too; a
  // unique one would moreover make the loader keep the module, so its unload hook never ran.
  if (!std::filesystem::exists("/usr/bin/nm")) GTEST_SKIP() << "nm is not installed";
  // "--defined-only" leaves out the symbols the module imports, so what remains are its exports,
  // and an empty output means there are none.
  TChildResult r = RunChildProcess("/usr/bin/nm", {"-D", "--defined-only", ModulePath()});
  // Checked before the output, since an nm that failed could print nothing too and look like
  // success.
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  EXPECT_EQ(r.Output, "");
}

}  // namespace
