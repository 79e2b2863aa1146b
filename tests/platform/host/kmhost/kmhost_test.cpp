#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace {

const std::string kProgram = std::string(KMLOG_BIN_DIR) + "/kmhost";
const std::string kTestModule = KMHOST_TEST_MODULE_PATH;

// The test module's classes follow the logging module's, which is always loaded.
const char* kTestModuleListing =
    "...\n\nTTestModuleThing\n"
    "  unit: KMHost_TestModule\n"
    "  class path: TObject>TTestModuleThing\n"
    "  properties:\n"
    "    Name: string = 'thing'\n"
    "    Count: Integer = 7\n"
    "    Enabled: Boolean = True\n"
    "    Color: TThingColor = tcGreen\n"
    "    Colors: TThingColors = [tcRed,tcBlue]\n"
    "    Peer: IKMInterface\n";

struct TRunCase {
  const char* Name;
  std::vector<std::string> Args;
  int ExitCode;
  std::string Output;  // exact standard output; "*" for any; one starting "..." is an ending
  std::string Errors;  // exact standard error; a text ending in "..." is a prefix
};
void PrintTo(const TRunCase& C, std::ostream* Out) {
  *Out << C.Name;
}

class Kmhost : public ::testing::TestWithParam<TRunCase> {};

// Every help text names the exit statuses; a command's names its options.
TEST(KmhostHelp, ListsOptionsAndExitStatuses) {
  for (const char* command : {"classes", "run", "demo", "check"}) {
    TChildResult r = RunChildProcess(kProgram, {command, "--help"});
    EXPECT_EQ(r.ExitCode, 0) << command;
    EXPECT_NE(r.Output.find("usage: kmhost " + std::string(command)), std::string::npos);
    EXPECT_NE(r.Output.find("--module PATH"), std::string::npos) << command;
    EXPECT_NE(r.Output.find("128+N"), std::string::npos) << command;
  }
  TChildResult r = RunChildProcess(kProgram, {"--help"});
  EXPECT_NE(r.Output.find("  check"), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("2      usage or configuration error"), std::string::npos);
}

TEST_P(Kmhost, AnswersItsCommandLine) {
  const TRunCase& c = GetParam();
  TChildResult r = RunChildProcess(kProgram, c.Args);
  EXPECT_EQ(r.ExitCode, c.ExitCode);
  if (c.Output.starts_with("...")) {
    EXPECT_TRUE(r.Output.ends_with(c.Output.substr(3))) << r.Output;
    EXPECT_TRUE(r.Output.starts_with("TLogger\n")) << r.Output;
  } else if (c.Output != "*") {
    EXPECT_EQ(r.Output, c.Output);
  }
  if (c.Errors.size() > 3 && c.Errors.ends_with("...")) {
    EXPECT_TRUE(r.Errors.starts_with(c.Errors.substr(0, c.Errors.size() - 3))) << r.Errors;
    if (c.Errors.starts_with("kmhost:")) {
      EXPECT_EQ(r.Errors.find('\n'), r.Errors.size() - 1) << "one line: " << r.Errors;
    }
  } else {
    EXPECT_EQ(r.Errors, c.Errors);
  }
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, Kmhost,
    ::testing::Values(
        TRunCase{"Version", {"--version"}, 0, "kmhost " KMLOG_VERSION "\n", ""},
        TRunCase{"Help", {"--help"}, 0, "*", ""},
        TRunCase{"CommandHelp", {"run", "--help"}, 0, "*", ""},
        TRunCase{"ModuleEqualsAbbreviated",
                 {"classes", "--mod=" + kTestModule},
                 0,
                 kTestModuleListing,
                 ""},
        TRunCase{"NoCommand", {}, 2, "", "usage: kmhost..."},
        TRunCase{"UnknownCommand",
                 {"bogus"},
                 2,
                 "",
                 "kmhost: unknown command 'bogus'; see 'kmhost --help'\n"},
        TRunCase{"UnknownGlobalOption",
                 {"--bogus"},
                 2,
                 "",
                 "kmhost: unknown option '--bogus'; see 'kmhost --help'\n"},
        TRunCase{"UnknownOption",
                 {"classes", "--bogus=1"},
                 2,
                 "",
                 "kmhost classes: unknown option '--bogus'; see 'kmhost classes --help'\n"},
        TRunCase{"ModuleWithoutPath",
                 {"classes", "--module"},
                 2,
                 "",
                 "kmhost classes: option '--module' needs a value; see 'kmhost classes --help'\n"},
        TRunCase{"EmptyValue",
                 {"run", "--config="},
                 2,
                 "",
                 "kmhost run: option '--config' needs a value; see 'kmhost run --help'\n"},
        TRunCase{"FlagWithValue",
                 {"classes", "--markdown=yes"},
                 2,
                 "",
                 "kmhost classes: option '--markdown' takes no value; see 'kmhost classes "
                 "--help'\n"},
        TRunCase{"OptionOfAnotherCommand",
                 {"classes", "--config", "x.json"},
                 2,
                 "",
                 "kmhost classes: unknown option '--config'; see 'kmhost classes --help'\n"},
        TRunCase{"DoubleDashEndsTheOptions",
                 {"classes", "--", "--markdown"},
                 2,
                 "",
                 "kmhost classes: unexpected argument '--markdown'; see 'kmhost classes "
                 "--help'\n"},
        TRunCase{"BadSize",
                 {"check", "--config", "x.json", "--max-config-size=12Q"},
                 2,
                 "",
                 "kmhost check: option '--max-config-size' expects a byte count such as 65536 "
                 "or 64M, not '12Q'\n"},
        TRunCase{"CheckWithoutConfig",
                 {"check"},
                 2,
                 "",
                 "kmhost check: --config FILE is needed; see 'kmhost check --help'\n"},
        TRunCase{"RunUnknownOption",
                 {"run", "--bogus"},
                 2,
                 "",
                 "kmhost run: unknown option '--bogus'; see 'kmhost run --help'\n"},
        TRunCase{"StopDeadlineNotANumber",
                 {"run", "--stop-deadline", "soon"},
                 2,
                 "",
                 "kmhost: option '--stop-deadline' needs a number of milliseconds\n"},
        TRunCase{"DemoWithoutConfigPath",
                 {"demo", "--config"},
                 2,
                 "",
                 "kmhost demo: option '--config' needs a value; see 'kmhost demo --help'\n"},
        TRunCase{"Classes", {"classes", "--module", kTestModule}, 0, kTestModuleListing, ""},
        TRunCase{"ClassesModuleEquals",
                 {"classes", "--module=" + kTestModule},
                 0,
                 kTestModuleListing,
                 ""},
        TRunCase{"DebugSwitchesAnywhere",
                 {"-DEBUG", "classes", "/Debug", "--module", kTestModule, "-debug"},
                 0,
                 kTestModuleListing,
                 ""},
        TRunCase{"DefaultModule", {"classes"}, 0, "*", ""}),
    [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
