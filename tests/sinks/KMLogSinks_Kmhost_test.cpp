// The sinks module as kmhost users meet it: its examples, its reference in the README and the
// advisory warnings of kmhost check about its settings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/ChildProcess.h"
#include "tests/support/HttpTestServers.h"

namespace {

namespace fs = std::filesystem;

const std::string kProgram = std::string(KMLOG_BIN_DIR) + "/kmhost";

// Binary mode keeps the bytes as they are, so the text can be compared exactly. A file that cannot
// be opened gives an empty string, in which the callers' searches then find nothing.
std::string ReadAll(const fs::path& File) {
  std::ifstream in(File, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SinksReadme, ReferenceMatchesTheModulesClasses) {
  TChildResult r = RunChildProcess(
      kProgram, {"classes", "--markdown", "--added", "--module", "libKMLogSinks.so"});
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  const std::string readme = ReadAll(fs::path(KMLOG_SOURCE_DIR) / "README.md");
  // The begin marker takes its line feed with it and the end marker does not, so what lies between
  // starts at the first generated character and keeps the line feed in front of the end marker.
  const std::string begin = "<!-- sinks-classes:begin -->\n", end = "<!-- sinks-classes:end -->";
  size_t from = readme.find(begin), to = readme.find(end);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  // This step waits until npos is ruled out: adding to npos would wrap round to a small offset and
  // compare some unrelated stretch.
  from += begin.size();
  EXPECT_EQ(readme.substr(from, to - from), r.Output)
      << "regenerate the README section with: build/bin/kmhost classes --markdown --added "
         "--module libKMLogSinks.so";
}

struct TExample {
  const char* Name;
  const char* Dir;
  const char* LogFile;  // empty: the console
};
// GoogleTest finds this overload by argument-dependent lookup and shows the name in failures
// instead of the struct's raw bytes.
void PrintTo(const TExample& E, std::ostream* Out) {
  *Out << E.Name;
}

class SinksExample : public ::testing::TestWithParam<TExample> {};

TEST_P(SinksExample, IsCheckedWithoutWarningsAndRuns) {
  const TExample& e = GetParam();
  TTempDir dir("kmsinks-example");
  const std::string config =
      (fs::path(KMLOG_SOURCE_DIR) / "examples" / e.Dir / "kmlog.json").string();
  // kmhost starts inside the scratch directory, so a relative LogFile such as logs/app.log lands
  // there, where the test reads it back.
  const std::string in = "cd '" + dir.Path() + "' && ";
  TChildResult check =
      RunChildProcess("/bin/sh", {"-c", in + kProgram + " check --config " + config});
  EXPECT_EQ(check.ExitCode, 0) << check.Errors;
  EXPECT_EQ(check.Errors, "") << "a shipped example has nothing to warn about";
  // A shell pipeline reports the status of its last command, so ExitCode is kmhost's and not
  // printf's. Of the two lines fed in, the first has a "warn: " prefix that becomes its level; the
  // second has none and comes out as Info.
  TChildResult run =
      RunChildProcess("/bin/sh", {"-c", in + "printf 'warn: example line\\nplain line\\n' | " +
                                            kProgram + " run --config " + config});
  ASSERT_EQ(run.ExitCode, 0) << run.Errors;
  // Console records may go to either stream, so both are joined for the search; an example with a
  // log file is judged by that file alone.
  std::string shown = run.Output + run.Errors;
  if (*e.LogFile) shown = ReadAll(fs::path(dir.Path()) / e.LogFile);
  EXPECT_NE(shown.find("Warn  example line"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Info  plain line"), std::string::npos) << shown;
  if (!*e.LogFile) {
    // Here only standard error counts: the joined text above would also accept the warning on
    // standard output.
    EXPECT_NE(run.Errors.find("example line"), std::string::npos) << "warnings on stderr";
  }
}

INSTANTIATE_TEST_SUITE_P(Examples, SinksExample,
                         ::testing::Values(TExample{"RollingFile", "rolling-file", "logs/app.log"},
                                           TExample{"ColorConsole", "color-console", ""}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Warning starts with the object's id, a closing quote and a colon, because the test puts
// "warning: object '" in front of it.
struct TWarningCase {
  const char* Name;
  std::string Objects;  // the objects array's content
  std::string Warning;  // a line of standard error, after "object '"; empty: none at all
  int Status = 0;       // 3: the warning is lossy
};
void PrintTo(const TWarningCase& C, std::ostream* Out) {
  *Out << C.Name;
}

class SinksCheck : public ::testing::TestWithParam<TWarningCase> {};

// Builds one JSON object from members given without their braces. Two results joined by a comma
// make a list, as SameFileTwice does.
std::string Rolling(const std::string& Id, const std::string& Properties) {
  return R"({ "id": ")" + Id + R"(", "class": "TRollingFileAppender", "properties": { )" +
         Properties + " } }";
}

TEST_P(SinksCheck, WarnsAboutSettingsAndKeepsStatusZeroUnlessLossy) {
  const TWarningCase& c = GetParam();
  TTempDir dir("kmsinks-check");
  const std::string config = dir.Path() + "/kmlog.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child opens it.
  std::ofstream(config) << R"({ "modules": ["libKMLogSinks.so"], "objects": [ )" << c.Objects
                        << " ] }";
  TChildResult r = RunChildProcess(
      "/bin/sh", {"-c", "cd '" + dir.Path() + "' && " + kProgram + " check --config " + config});
  EXPECT_EQ(r.ExitCode, c.Status) << r.Errors;
  if (c.Warning.empty()) {
    EXPECT_EQ(r.Errors, "");
  } else {
    // A search, not an equality, so other warnings may stand beside the expected one:
    // CompressNothing also sets MaxBackupIndex 0, for which KeepsNone expects a warning of its
    // own.
    EXPECT_NE(r.Errors.find(config + ": warning: object '" + c.Warning + "\n"), std::string::npos)
        << r.Errors;
  }
}

// NeverRolls and DailyOnly differ only in RollPeriod: without a size limit, a period is enough to
// silence the warning. EmptyName is the one case with status 3, since its records would be lost.
INSTANTIATE_TEST_SUITE_P(
    Settings, SinksCheck,
    ::testing::Values(
        TWarningCase{"Sound", Rolling("r", R"("LogFile": "app.log")"), ""},
        TWarningCase{"Conversions", Rolling("r", R"("LogFile": "app-%d.log")"),
                     "r': LogFile 'app-%d.log' is taken as it is: the rolling appender "
                     "expands no conversions"},
        TWarningCase{"SameFileTwice",
                     Rolling("a", R"("LogFile": "app.log")") + ", " +
                         Rolling("b", R"("LogFile": "app.log")"),
                     "b': LogFile 'app.log' is rolled by another appender too: each renames it "
                     "under the other"},
        TWarningCase{"TinySize", Rolling("r", R"("LogFile": "app.log", "MaxFileSize": 100)"),
                     "r': MaxFileSize 100 is so small that nearly every record starts a new "
                     "file"},
        TWarningCase{"NeverRolls", Rolling("r", R"("LogFile": "app.log", "MaxFileSize": 0)"),
                     "r': neither MaxFileSize nor RollPeriod is set: the file never rolls"},
        TWarningCase{
            "DailyOnly",
            Rolling("r", R"("LogFile": "app.log", "MaxFileSize": 0, "RollPeriod": "rpDaily")"), ""},
        TWarningCase{"KeepsNone", Rolling("r", R"("LogFile": "app.log", "MaxBackupIndex": 0)"),
                     "r': MaxBackupIndex 0: each roll deletes what the file held"},
        TWarningCase{"CompressNothing",
                     Rolling("r", R"("LogFile": "app.log", "MaxBackupIndex": 0, "Compress": true)"),
                     "r': Compress has no effect: MaxBackupIndex 0 keeps no rolled file"},
        TWarningCase{"ManyFiles", Rolling("r", R"("LogFile": "app.log", "MaxBackupIndex": 5000)"),
                     "r': MaxBackupIndex 5000: each roll renames every one of the older files"},
        TWarningCase{"EmptyName", Rolling("r", R"("LogFile": "")"),
                     "r': LogFile '': the file name is empty: every record would be lost", 3},
        TWarningCase{"EverythingToStandardError",
                     R"({ "id": "c", "class": "TColorConsoleAppender",
                          "properties": { "StdErrLevel": "lgDebug" } })",
                     "c': StdErrLevel lgDebug sends every record to standard error"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
