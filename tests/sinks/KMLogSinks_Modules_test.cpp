// Two modules in one host: both register through the same frame, go in either order and come
// back; the exception procedure in force never belongs to a module that is gone; kmhost lists
// every module's classes and refuses a module it cannot use.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/host/KMHost.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HttpTestServers.h"

namespace {

const std::string kProgram = std::string(KMLOG_BIN_DIR) + "/kmhost";
const std::string kLogModule = KMLOG_MODULE_PATH;
const std::string kSinksModule = KMLOG_SINKS_MODULE_PATH;

// Does nothing; the test needs only its address, to recognise that the handler from before the
// modules is in force again.
void OuterExceptProc(TObject*, void*) {}

// The sinks module's classes in registration order (the units' order in sinks/CMakeLists.txt).
std::vector<std::string> SinksClasses() {
  return {"TRollingFileAppender", "TColorConsoleAppender", "TSyslogAppender"};
}

// The index follows the order of registration, so a module loaded later shows up as the tail of
// the list; the tests cut the list by position on that ground.
std::vector<std::string> ClassNames(IFactory* Factory) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < Factory->GetClassCount(); ++i)
    names.push_back(Factory->GetClassByIndex(i)->Name);
  return names;
}

struct TUnloadOrder {
  const char* Name;
  bool LoggingFirst;
  TExceptProc HostHandler;  // what the start-up record offers the modules
};
void PrintTo(const TUnloadOrder& O, std::ostream* Out) {
  *Out << O.Name;
}

class TwoModules : public ::testing::TestWithParam<TUnloadOrder> {};

// Loads the logging module, then the sinks module, noting ExceptProc after each, and unloads them
// in the case's order. Removing the one loaded first must leave the other's procedure in force;
// removing the one loaded last must bring the first one's back. Otherwise ExceptProc would point
// at code that may no longer be mapped.
TEST_P(TwoModules, UnloadInEitherOrderLeavesNoProcedureOfAGoneModule) {
  const TUnloadOrder& order = GetParam();
  // Set before the host starts, so this is the value that has to be back once both modules have
  // gone.
  ExceptProc = &OuterExceptProc;
  THostOptions options;
  options.ExceptionHandler = order.HostHandler;
  TKMHost host(options);
  host.Start();
  for (int round = 0; round < 2; ++round) {  // loaded again after both went
    SCOPED_TRACE(round);
    HMODULE log = host.LoadModule(kLogModule);
    const TExceptProc logProc = ExceptProc.load();
    const std::vector<std::string> logNames = ClassNames(host.Factory());
    ASSERT_EQ(logNames.size(), 9u);
    HMODULE sinks = host.LoadModule(kSinksModule);
    const TExceptProc sinksProc = ExceptProc.load();
    std::vector<std::string> names = ClassNames(host.Factory());
    ASSERT_GT(names.size(), logNames.size());
    // The second load must leave the first nine entries as they were and append its own classes
    // behind them.
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 9), logNames);
    const std::vector<std::string> sinksNames(names.begin() + 9, names.end());
    EXPECT_EQ(sinksNames, SinksClasses());
    // With a host handler the two values may be equal, so a difference is demanded only without
    // one.
    if (!order.HostHandler) {
      EXPECT_NE(logProc, sinksProc);  // each module its own
    }
    if (order.LoggingFirst) {
      host.UnloadModule(log);
      EXPECT_EQ(ExceptProc.load(), sinksProc);
      EXPECT_EQ(ClassNames(host.Factory()), sinksNames);
      HandleUnhandledException(nullptr, nullptr);  // reaches the live module only
      host.UnloadModule(sinks);
    } else {
      host.UnloadModule(sinks);
      EXPECT_EQ(ExceptProc.load(), logProc);
      EXPECT_EQ(ClassNames(host.Factory()), logNames);
      HandleUnhandledException(nullptr, nullptr);
      host.UnloadModule(log);
    }
    // A round must end as it began, with the outer handler and no class; leftovers would upset the
    // count of nine in the second round.
    EXPECT_EQ(ExceptProc.load(), &OuterExceptProc);
    EXPECT_EQ(host.Factory()->GetClassCount(), 0);
  }
  host.Stop();
  // ExceptProc is shared by the whole process, so later tests in this binary must not inherit the
  // handler.
  ExceptProc = nullptr;
}

void HostHandler(TObject*, void*) {}

INSTANTIATE_TEST_SUITE_P(
    Orders, TwoModules,
    ::testing::Values(TUnloadOrder{"LoggingFirstOwnProcedures", true, nullptr},
                      TUnloadOrder{"SinksFirstOwnProcedures", false, nullptr},
                      TUnloadOrder{"LoggingFirstHostHandler", true, &HostHandler},
                      TUnloadOrder{"SinksFirstHostHandler", false, &HostHandler}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Keeps the lines whose first character is 'T', so blank and indented lines drop out. A last line
// without a line feed still counts: end becomes the size, and at then steps past it and ends the
// loop.
std::vector<std::string> ListedClasses(const std::string& Output) {
  std::vector<std::string> names;
  size_t at = 0;
  while (at < Output.size()) {
    size_t end = Output.find('\n', at);
    if (end == std::string::npos) end = Output.size();
    std::string line = Output.substr(at, end - at);
    if (!line.empty() && line[0] == 'T') names.push_back(line);
    at = end + 1;
  }
  return names;
}

TEST(KmhostModules, ClassesListsEveryModuleInLoadOrder) {
  TChildResult r = RunChildProcess(
      kProgram, {"classes", "--module", "libKMLogSinks.so", "--module", KMHOST_TEST_MODULE_PATH});
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  std::vector<std::string> names = ListedClasses(r.Output);
  std::vector<std::string> expected = SinksClasses();
  // The logging module comes first although the command line does not name it. Its ninth class is
  // checked together with what follows, so 13 names are expected: 8, then 1, 3 and 1.
  expected.insert(expected.begin(), "TDBLogAdapter");
  expected.push_back("TTestModuleThing");
  ASSERT_EQ(names.size(), 8 + expected.size()) << r.Output;
  EXPECT_EQ(names[0], "TLogger");
  EXPECT_EQ(std::vector<std::string>(names.begin() + 8, names.end()), expected);
  // The logging module given again, by its path, is the one module still.
  r = RunChildProcess(kProgram, {"classes", "--module", kLogModule, "--module", kSinksModule});
  // 9 + 3 = 12 names; a second copy of the logging module's classes would make it 21.
  EXPECT_EQ(ListedClasses(r.Output).size(), 9 + SinksClasses().size()) << r.Output << r.Errors;
}

struct TBadModule {
  const char* Name;
  std::string Module;
  std::string Why;
};
void PrintTo(const TBadModule& B, std::ostream* Out) {
  *Out << B.Name;
}

class BadModule : public ::testing::TestWithParam<TBadModule> {};

// The run time registers no class: it loads, and is still no module to use.
const std::string kNoClassModule = std::filesystem::path(kLogModule).parent_path() / "libKMrtl.so";

TEST_P(BadModule, IsAConfigurationErrorWhereverItIsNamed) {
  const TBadModule& bad = GetParam();
  TChildResult r = RunChildProcess(kProgram, {"classes", "--module", bad.Module});
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_TRUE(r.Errors.starts_with("kmhost: cannot load module ")) << r.Errors;
  EXPECT_NE(r.Errors.find(bad.Why), std::string::npos) << r.Errors;

  TTempDir dir("kmsinks-modules");
  const std::string config = dir.Path() + "/kmlog.json";
  std::ofstream(config) << "{ \"logger\": \"main\",\n  \"modules\": [\"libKMLogSinks.so\", \""
                        << bad.Module << "\"],\n  \"objects\": [ { \"id\": \"main\", "
                        << "\"class\": \"TLogger\" } ] }\n";
  for (const char* command : {"check", "run"}) {
    r = RunChildProcess(kProgram, {command, "--config", config});
    EXPECT_EQ(r.ExitCode, 2) << command;
    EXPECT_TRUE(r.Errors.starts_with(config + ":2:35: cannot load module '" + bad.Module + "'"))
        << r.Errors;
    EXPECT_NE(r.Errors.find(bad.Why), std::string::npos) << r.Errors;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modules, BadModule,
    ::testing::Values(TBadModule{"Missing", "/nonexistent/libKMNothing.so", "cannot open"},
                      TBadModule{"NotAModule", KMLOG_SOURCE_DIR "/README.md", "README.md"},
                      TBadModule{"RegistersNoClass", kNoClassModule, "registers no class"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(KmhostModules, AModulesListThatIsNoListOfNamesSaysWhere) {
  TTempDir dir("kmsinks-modules");
  const std::string config = dir.Path() + "/kmlog.json";
  std::ofstream(config) << "{ \"modules\": [\"libKMLogSinks.so\", 5],\n  \"objects\": [] }\n";
  TChildResult r = RunChildProcess(kProgram, {"check", "--config", config});
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Errors, config + ":1:35: expected a module file name\n");
}

}  // namespace
