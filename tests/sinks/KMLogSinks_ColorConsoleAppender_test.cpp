// The colour console appender of the sinks module, in a real kmhost: the level in colour only
// on a terminal (a pseudo-terminal from script(1)) and only without a non-empty NO_COLOR;
// records at or above StdErrLevel on standard error.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/ChildProcess.h"
#include "tests/support/HttpTestServers.h"

namespace {

// The tests pipe three prefixed lines into kmhost and compare what comes out. Config writes the
// JSON configuration and returns its path, which goes into a shell command. That command runs
// either through plain pipes, where the two output streams are captured apart, or through
// OnTerminal, where they arrive merged.
const std::string kProgram = std::string(KMLOG_BIN_DIR) + "/kmhost";
const std::string kGreenInfo = "\x1b[32mInfo\x1b[0m";
const std::string kBoldYellowWarn = "\x1b[33;1mWarn\x1b[0m";
const std::string kBoldRedError = "\x1b[31;1mError\x1b[0m";

class ColorConsole : public ::testing::Test {
 protected:
  // kmhost run with one colour console appender of these properties, its pattern "%m: %p".
  std::string Config(const std::string& Properties) {
    const std::string file = Dir.Path() + "/kmlog.json";
    // Properties is a bare JSON fragment without a leading comma: "Colored": false ends up as ,
    // "Colored": false behind Layout, and an empty string adds nothing. The stream is a temporary,
    // so the file is flushed and closed before the path is returned.
    std::ofstream(file) << R"({ "modules": ["libKMLogSinks.so"], "logger": "main", "objects": [
      { "id": "layout", "class": "TPatternLayout", "properties": { "ConversionPattern": "%m: %p" } },
      { "id": "console", "class": "TColorConsoleAppender",
        "properties": { "Layout": { "ref": "layout" } )"
                        << (Properties.empty() ? "" : ", " + Properties) << R"( } },
      { "id": "main", "class": "TLogger", "properties": {
        "LogCategory": ["lgDebug", "lgInfo", "lgWarn", "lgError", "lgFatal"],
        "Appenders": [ { "Name": "console", "Appender": { "ref": "console" } } ] } } ] })";
    return file;
  }
  // The lines logged: the level's name inside a longer word must stay as it is.
  static constexpr const char* kInput = "info: Information\\nwarn: disk\\nerror: broken\\n";

  // What a terminal shows (standard output and error together) for kmhost run under script.
  std::string OnTerminal(const std::string& Config, const std::string& Environment) {
    // Only kmhost's input is a pipe here; its output stays on the pseudo-terminal. Environment is
    // handed to env as arguments, so it may set a variable or, with -u, remove one.
    const std::string command = "printf '" + std::string(kInput) + "' | env " + Environment + " " +
                                kProgram + " run --config " + Config;
    // With -e script returns the command's own exit code, so the check below sees a failure of
    // kmhost.
    TChildResult r = RunChildProcess("/usr/bin/script", {"-qec", command, "/dev/null"});
    EXPECT_EQ(r.ExitCode, 0) << r.Output << r.Errors;
    return r.Output;
  }

  TTempDir Dir{"kmsinks-color"};
};

TEST_F(ColorConsole, NoColourWithoutATerminalAndTheHighLevelsOnStandardError) {
  const std::string config = Config(R"("StdErrLevel": "lgWarn")");
  // NO_COLOR is removed so that the missing terminal alone accounts for the plain text.
  TChildResult r =
      RunChildProcess("/bin/sh", {"-c", "printf '" + std::string(kInput) + "' | env -u NO_COLOR " +
                                            kProgram + " run --config " + config});
  EXPECT_EQ(r.ExitCode, 0) << r.Errors;
  EXPECT_EQ(r.Output, "Information: Info\r\n");
  EXPECT_EQ(r.Errors, "disk: Warn\r\nbroken: Error\r\n");
}

TEST_F(ColorConsole, ErrorsGoToStandardErrorByDefault) {
  TChildResult r = RunChildProcess("/bin/sh", {"-c", "printf '" + std::string(kInput) + "' | " +
                                                         kProgram + " run --config " + Config("")});
  // The warning stays on standard output, so the default threshold lies above lgWarn.
  EXPECT_EQ(r.Output, "Information: Info\r\ndisk: Warn\r\n");
  EXPECT_EQ(r.Errors, "broken: Error\r\n");
}

struct TTerminalCase {
  const char* Name;
  std::string Environment;
  std::string Properties;
  bool Colour;
};
// googletest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const TTerminalCase& C, std::ostream* Out) {
  *Out << C.Name;
}

// ColorConsole already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class ColorOnTerminal : public ColorConsole, public ::testing::WithParamInterface<TTerminalCase> {};

TEST_P(ColorOnTerminal, ColoursTheLevelOnly) {
  const TTerminalCase& c = GetParam();
  const std::string shown = OnTerminal(Config(c.Properties), c.Environment);
  EXPECT_NE(shown.find("Information: "), std::string::npos) << shown;
  if (c.Colour) {
    // The escape must directly follow the message, so the "Info" inside "Information" has to be
    // left uncoloured.
    EXPECT_NE(shown.find("Information: " + kGreenInfo), std::string::npos) << shown;
    EXPECT_NE(shown.find("disk: " + kBoldYellowWarn), std::string::npos) << shown;
    EXPECT_NE(shown.find("broken: " + kBoldRedError), std::string::npos) << shown;
  } else {
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
    EXPECT_NE(shown.find("broken: Error"), std::string::npos) << shown;
  }
}

// An empty NO_COLOR counts as unset. In StdErrToo all three records go to standard error, which is
// the terminal too, so the colour stays.
INSTANTIATE_TEST_SUITE_P(
    Terminal, ColorOnTerminal,
    ::testing::Values(TTerminalCase{"Coloured", "-u NO_COLOR", "", true},
                      TTerminalCase{"NoColorSet", "NO_COLOR=1", "", false},
                      TTerminalCase{"NoColorEmptyKeepsColour", "NO_COLOR=", "", true},
                      TTerminalCase{"ColoredOff", "-u NO_COLOR", R"("Colored": false)", false},
                      TTerminalCase{"StdErrToo", "-u NO_COLOR", R"("StdErrLevel": "lgDebug")",
                                    true}),
    [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
