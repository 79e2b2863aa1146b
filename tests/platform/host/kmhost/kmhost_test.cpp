/*
 * Runs the built kmhost program as a child process and checks its exit status, standard output and
 * standard error. One group of tests compares the help texts with each other and with the manual
 * page, taking the option names from the help that the program prints. The other sends a table of
 * command lines through a single parameterized test, where each row gives the expected texts in
 * full or marks them as a prefix, an ending or free. Class listings come from a small test module
 * with fixed property values.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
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
  // Also becomes the suffix of the test's name, so it has to be unique and made of letters, digits
  // or underscores.
  const char* Name;
  std::vector<std::string> Args;
  int ExitCode;
  std::string Output;  // exact standard output; "*" for any; one starting "..." is an ending
  std::string Errors;  // exact standard error; a text ending in "..." is a prefix
};
// googletest finds this by argument-dependent lookup and prints a failing row by its name instead
// of dumping the struct's bytes.
void PrintTo(const TRunCase& C, std::ostream* Out) {
  *Out << C.Name;
}

class Kmhost : public ::testing::TestWithParam<TRunCase> {};

// Opened in binary so the bytes stay as written. A file that cannot be opened gives an empty
// string, which the caller's check of the page's first line then rejects.
std::string ReadWholeFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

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
  // The two leading spaces look for an entry in the indented command list, not for the word in
  // running text.
  EXPECT_NE(r.Output.find("  check"), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("2      usage or configuration error"), std::string::npos);
}

// "kmhost help [COMMAND]" prints what --help prints.
TEST(KmhostHelp, HelpCommandGivesTheHelpTexts) {
  // The empty command stands for the bare forms, "help" against "--help"; "run" gives "help run"
  // against "run --help".
  for (std::string command : {"", "classes", "run", "demo", "check", "help"}) {
    std::vector<std::string> help = {"help"}, dashed = {"--help"};
    if (!command.empty()) {
      help.push_back(command);
      dashed.insert(dashed.begin(), command);
    }
    TChildResult a = RunChildProcess(kProgram, help), b = RunChildProcess(kProgram, dashed);
    EXPECT_EQ(a.ExitCode, 0) << command;
    EXPECT_EQ(a.Output, b.Output) << command;
    EXPECT_NE(a.Output.find("usage: kmhost " + command), std::string::npos) << a.Output;
  }
}

// The manual page is written from the help's tables: every command and option is in it.
TEST(KmhostHelp, ManualPageListsEveryCommandAndOption) {
  const std::string page = ReadWholeFile(std::string(KMLOG_BIN_DIR) + "/../man/kmhost.1");
  // rfind with position 0 can match only at the start, so this is a prefix test. The assertion
  // ends the test at once because the searches below mean nothing without the page.
  ASSERT_EQ(page.rfind(".TH KMHOST 1 ", 0), 0u) << page.substr(0, 80);
  TChildResult top = RunChildProcess(kProgram, {"--help"});
  for (std::string command : {"classes", "run", "demo", "check", "help"}) {
    EXPECT_NE(page.find("\\fB" + command + "\\fR"), std::string::npos) << command;
    TChildResult r = RunChildProcess(kProgram, {command, "--help"});
    // Walks the option lines of the help. The searched text is five characters long, counting the
    // line break, so the name begins at at + 5 and runs to the next space or line end: a line "
    // --module PATH" gives "module". Searching again from at + 1 moves past the present match.
    for (size_t at = r.Output.find("\n  --"); at != std::string::npos;
         at = r.Output.find("\n  --", at + 1)) {
      std::string name = r.Output.substr(at + 5, r.Output.find_first_of(" \n", at + 5) - at - 5);
      std::string roff;
      // The page writes a minus with a backslash before it, so "max-config-size" has to be
      // searched as "max\-config\-size".
      for (char c : name) roff += c == '-' ? std::string("\\-") : std::string(1, c);
      EXPECT_NE(page.find("\\fB\\-\\-" + roff), std::string::npos) << name;
    }
  }
  EXPECT_NE(page.find(".SH EXIT STATUS\n.TP\n.B 0\nsuccess\n"), std::string::npos) << page;
  // Text that begins with a quote is escaped, or roff would read it as a request.
  EXPECT_NE(page.find("\n\\&'kmhost help COMMAND'"), std::string::npos) << page;
}

TEST_P(Kmhost, AnswersItsCommandLine) {
  const TRunCase& c = GetParam();
  TChildResult r = RunChildProcess(kProgram, c.Args);
  EXPECT_EQ(r.ExitCode, c.ExitCode);
  // The three dots are dropped and the rest must be the end of the output. The start is checked
  // too, because the logging module's classes are listed first, with TLogger leading.
  if (c.Output.starts_with("...")) {
    EXPECT_TRUE(r.Output.ends_with(c.Output.substr(3))) << r.Output;
    EXPECT_TRUE(r.Output.starts_with("TLogger\n")) << r.Output;
  } else if (c.Output != "*") {
    // An empty Output is compared as well, so a refused command line must print nothing on
    // standard output.
    EXPECT_EQ(r.Output, c.Output);
  }
  // Cuts off the three dots, so "usage: kmhost..." is checked as the 13 characters "usage:
  // kmhost". The size test keeps a bare "..." from becoming an empty prefix that fits everything.
  if (c.Errors.size() > 3 && c.Errors.ends_with("...")) {
    EXPECT_TRUE(r.Errors.starts_with(c.Errors.substr(0, c.Errors.size() - 3))) << r.Errors;
    if (c.Errors.starts_with("kmhost:")) {
      EXPECT_EQ(r.Errors.find('\n'), r.Errors.size() - 1) << "one line: " << r.Errors;
    }
  } else {
    // A row with empty Errors ends up here and so requires silence on standard error.
    EXPECT_EQ(r.Errors, c.Errors);
  }
}

// Status 0 goes with an empty standard error; status 2 is a usage error, with nothing on standard
// output and a message on standard error. Spellings that must give the same result share
// kTestModuleListing: "--module PATH", "--module=PATH", the abbreviation "--mod=", and a line with
// debug switches in differing case before, between and after the arguments. A change to the
// wording of a message or to the test module's properties has to be followed in this file.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, Kmhost,
    ::testing::Values(
        TRunCase{"Version", {"--version"}, 0, "kmhost " KMLOG_VERSION "\n", ""},
        TRunCase{"ShortVersion", {"-V"}, 0, "kmhost " KMLOG_VERSION "\n", ""},
        TRunCase{"HelpOfAnUnknownCommand",
                 {"help", "bogus"},
                 2,
                 "",
                 "kmhost help: unknown command 'bogus'; see 'kmhost --help'\n"},
        TRunCase{"HelpOfTwoCommands",
                 {"help", "run", "check"},
                 2,
                 "",
                 "kmhost help: unexpected argument 'check'; see 'kmhost help'\n"},
        TRunCase{"RunDoesNotReadItsConfigurationFromStandardInput",
                 {"run", "--config", "-"},
                 2,
                 "",
                 "kmhost run: --config - is not taken: run reads its lines from standard input; "
                 "see 'kmhost help run'\n"},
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
