#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace {

const std::string kProgram = std::string(KMLOG_BIN_DIR) + "/kmhost";
const std::string kTestModule = KMHOST_TEST_MODULE_PATH;

const char* kTestModuleListing =
    "TTestModuleThing\n"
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
  std::string Output;  // exact standard output; "*" for any
  std::string Errors;  // exact standard error; a text ending in "..." is a prefix
};
void PrintTo(const TRunCase& C, std::ostream* Out) {
  *Out << C.Name;
}

class Kmhost : public ::testing::TestWithParam<TRunCase> {};

TEST_P(Kmhost, AnswersItsCommandLine) {
  const TRunCase& c = GetParam();
  TChildResult r = RunChildProcess(kProgram, c.Args);
  EXPECT_EQ(r.ExitCode, c.ExitCode);
  if (c.Output != "*") {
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
        TRunCase{"Version", {"--version"}, 0, "kmhost 1.0.0\n", ""},
        TRunCase{"Help", {"--help"}, 0, "*", ""},
        TRunCase{"NoCommand", {}, 2, "", "usage: kmhost..."},
        TRunCase{
            "UnknownCommand", {"--bogus"}, 2, "", "kmhost: unknown command or option '--bogus'\n"},
        TRunCase{
            "UnknownOption", {"classes", "--bogus"}, 2, "", "kmhost: unknown option '--bogus'\n"},
        TRunCase{"ModuleWithoutPath",
                 {"classes", "--module"},
                 2,
                 "",
                 "kmhost: option '--module' needs a path\n"},
        TRunCase{"ModuleMissing",
                 {"classes", "--module", "/nonexistent/libNone.so"},
                 2,
                 "",
                 "kmhost: cannot load module /nonexistent/libNone.so: ..."},
        TRunCase{
            "RunUnknownOption", {"run", "--bogus"}, 2, "", "kmhost: unknown option '--bogus'\n"},
        TRunCase{"StopDeadlineNotANumber",
                 {"run", "--stop-deadline", "soon"},
                 2,
                 "",
                 "kmhost: option '--stop-deadline' needs a number of milliseconds\n"},
        TRunCase{"DemoWithoutConfigPath",
                 {"demo", "--config"},
                 2,
                 "",
                 "kmhost: option '--config' needs a value\n"},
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
