// kmhost end to end: configuration errors, every example checked and run, run and demo on the
// built-in configuration. Each case starts the real program on the built module.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Sanitizers.h"

namespace fs = std::filesystem;

namespace {

struct TRun {
  int Status = -1;
  std::string Out;
  std::string Err;
};

std::string ReadFile(const fs::path& P) {
  std::ifstream in(P, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Kmhost : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = fs::temp_directory_path() /
           ("kmhost_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(FDir);
    fs::create_directories(FDir);
  }
  void TearDown() override { fs::remove_all(FDir); }

  // Runs kmhost in the test directory with Input on standard input.
  TRun Run(const std::string& Args, const std::string& Input = "") {
    return RunCommand("'" + std::string(KMLOG_BIN_DIR) + "/kmhost' " + Args, Input);
  }

  // Runs a bash script in the test directory, $KMHOST naming the program.
  TRun RunScript(const std::string& Script) {
    Write("script.sh", "KMHOST='" + std::string(KMLOG_BIN_DIR) + "/kmhost'\n" + Script + "\n");
    return RunCommand("bash script.sh", "");
  }

  TRun RunCommand(const std::string& Command, const std::string& Input) {
    fs::path in = FDir / "stdin.txt", out = FDir / "stdout.txt", err = FDir / "stderr.txt";
    std::ofstream(in, std::ios::binary) << Input;
    std::string cmd = "cd '" + FDir.string() + "' && " + Command + " <'" + in.string() + "' >'" +
                      out.string() + "' 2>'" + err.string() + "'";
    int rc = std::system(cmd.c_str());
    TRun r;
    r.Status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.Out = ReadFile(out);
    r.Err = ReadFile(err);
    return r;
  }

  fs::path Write(const std::string& Name, const std::string& Text) {
    fs::path p = FDir / Name;
    std::ofstream(p, std::ios::binary) << Text;
    return p;
  }

  fs::path FDir;
};

struct TConfigErrorCase {
  const char* Name;
  const char* Content;
  const char* Expected;  // the whole first line of standard error
};

class KmhostConfigError : public Kmhost, public ::testing::WithParamInterface<TConfigErrorCase> {};

TEST_P(KmhostConfigError, ReportsOneLineAndExitsWithTwo) {
  Write("cfg.json", GetParam().Content);
  TRun r = Run("check --config cfg.json");
  EXPECT_EQ(r.Status, 2);
  EXPECT_EQ(r.Err.substr(0, r.Err.find('\n')), GetParam().Expected);
  EXPECT_EQ(r.Out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, KmhostConfigError,
    ::testing::Values(
        TConfigErrorCase{"MalformedJson", "{\"objects\": [\n  {\"id\": \"a\",}\n]}",
                         "cfg.json:2:14: malformed JSON: expected a member name"},
        TConfigErrorCase{"UnknownClass", "{\"objects\": [\n{\"id\": \"a\", \"class\": \"TNope\"}]}",
                         "cfg.json:2:22: object 'a': Class TNope not found"},
        TConfigErrorCase{
            "UnknownProperty",
            "{\"objects\": [{\"id\": \"l\", \"class\": \"TPatternLayout\",\n"
            " \"properties\": {\"Colour\": \"red\"}}]}",
            "cfg.json:2:27: object 'l': unknown property 'Colour' of class TPatternLayout"},
        TConfigErrorCase{"WrongType",
                         "{\"objects\": [{\"id\": \"l\", \"class\": \"TPatternLayout\",\n"
                         " \"properties\": {\"ConversionPattern\": 5}}]}",
                         "cfg.json:2:38: object 'l': property ConversionPattern expects a string, "
                         "not a number"},
        TConfigErrorCase{"OutOfRange",
                         "{\"objects\": [{\"id\": \"f\", \"class\": \"TFileAppender\",\n"
                         " \"properties\": {\"MaxFileSize\": 9999999999}}]}",
                         "cfg.json:2:32: object 'f': value 9999999999 is out of range for property "
                         "MaxFileSize (Integer)"},
        TConfigErrorCase{
            "UnknownEnumName",
            "{\"objects\": [{\"id\": \"f\", \"class\": \"TFileAppender\",\n"
            " \"properties\": {\"EncodingType\": \"etKlingon\"}}]}",
            "cfg.json:2:33: object 'f': unknown value 'etKlingon' of TEncodingType for "
            "property EncodingType"},
        TConfigErrorCase{"UnknownSetName",
                         "{\"objects\": [{\"id\": \"g\", \"class\": \"TLogger\",\n"
                         " \"properties\": {\"LogCategory\": [\"lgInfo\", \"lgTrace\"]}}]}",
                         "cfg.json:2:43: object 'g': unknown value 'lgTrace' of TLogLevel for "
                         "property LogCategory"},
        TConfigErrorCase{"MissingReference",
                         "{\"objects\": [{\"id\": \"f\", \"class\": \"TFileAppender\",\n"
                         " \"properties\": {\"Layout\": {\"ref\": \"nope\"}}}]}",
                         "cfg.json:2:35: object 'f': reference to unknown id 'nope'"},
        TConfigErrorCase{"ReferenceOfWrongKind",
                         "{\"objects\": [{\"id\": \"f\", \"class\": \"TFileAppender\",\n"
                         " \"properties\": {\"Layout\": {\"ref\": \"f\"}}}]}",
                         "cfg.json:2:35: object 'f': object 'f' (TFileAppender) is not an ILayout "
                         "for property Layout"},
        TConfigErrorCase{"InvalidUtf8", "{\"objects\": [{\"id\": \"a\xC3\x28\"}]}",
                         "cfg.json:1:23: malformed JSON: invalid UTF-8"},
        TConfigErrorCase{"LoneSurrogate", "{\"objects\": [\n {\"id\": \"\\uD800x\"}]}",
                         "cfg.json:2:10: malformed JSON: lone high surrogate in \\u escape"},
        TConfigErrorCase{"LeadingZero", "{\"objects\": [], \"logger\": 01}",
                         "cfg.json:1:28: malformed JSON: leading zero in a number"},
        TConfigErrorCase{"DuplicateMember", "{\"objects\": [], \"objects\": []}",
                         "cfg.json:1:17: malformed JSON: duplicate member name 'objects'"},
        TConfigErrorCase{"DuplicateId",
                         "{\"objects\": [{\"id\": \"a\", \"class\": \"TSimpleLayout\"},\n"
                         " {\"id\": \"a\", \"class\": \"TSimpleLayout\"}]}",
                         "cfg.json:2:9: object 'a': duplicate id 'a'"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

void PrintTo(const TConfigErrorCase& C, std::ostream* Out) {
  *Out << C.Name;
}

// The configuration is read once, from whatever the name opens; what cannot be read says why.
struct TSourceCase {
  const char* Name;
  const char* Script;  // bash, in the test directory, with cfg.json written out
  int Status;
  const char* Expected;  // the start of standard output, or the whole first line of stderr
};
void PrintTo(const TSourceCase& C, std::ostream* Out) {
  *Out << C.Name;
}

class KmhostConfigSource : public Kmhost, public ::testing::WithParamInterface<TSourceCase> {};

TEST_P(KmhostConfigSource, IsReadOnce) {
  Write("cfg.json", "\xEF\xBB\xBF{\"objects\": [{\"id\": \"l\", \"class\": \"TSimpleLayout\"}]}");
  TRun r = RunScript(GetParam().Script);
  EXPECT_EQ(r.Status, GetParam().Status) << r.Err;
  if (GetParam().Status == 0)
    EXPECT_EQ(r.Out.substr(0, std::string(GetParam().Expected).size()), GetParam().Expected);
  else
    EXPECT_EQ(r.Err.substr(0, r.Err.find('\n')), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, KmhostConfigSource,
    ::testing::Values(
        TSourceCase{"FileWithBom", "\"$KMHOST\" check --config cfg.json", 0,
                    "cfg.json: 1 object(s)"},
        TSourceCase{"Pipe", "cat cfg.json | \"$KMHOST\" check --config /dev/stdin", 0,
                    "/dev/stdin: 1 object(s)"},
        TSourceCase{"ProcessSubstitution", "\"$KMHOST\" check --config=<(cat cfg.json)", 0,
                    "/dev/fd/"},
        TSourceCase{"Fifo", "mkfifo f && { cat cfg.json >f & } && \"$KMHOST\" check --config f", 0,
                    "f: 1 object(s)"},
        TSourceCase{"Directory", "mkdir d && \"$KMHOST\" check --config d", 2, "d: Is a directory"},
        TSourceCase{"ReadFails", "\"$KMHOST\" check --config /proc/self/mem", 2,
                    "/proc/self/mem: Input/output error"},
        TSourceCase{"Missing", "\"$KMHOST\" check --config nope.json", 2,
                    "nope.json: No such file or directory"},
        TSourceCase{"TooLarge", "\"$KMHOST\" check --config cfg.json --max-config-size 32", 2,
                    "cfg.json: larger than the limit of 32 bytes for a configuration"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(Kmhost, AnUnreadableConfigurationSaysWhy) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  fs::path cfg = Write("cfg.json", "{\"objects\": []}");
  fs::permissions(cfg, fs::perms::none);
  TRun r = Run("check --config cfg.json");
  EXPECT_EQ(r.Status, 2);
  EXPECT_EQ(r.Err, "cfg.json: Permission denied\n");
}

// A hostile file gives a bounded report: the first hundred errors, then how many more.
TEST_F(Kmhost, ErrorsStopAfterAHundredLinesAndCountTheRest) {
  std::string text = "{\"objects\": [";
  for (int i = 0; i < 250; ++i) text += std::string(i ? "," : "") + "{\"id\": \"x\"}";
  Write("cfg.json", text + "]}");
  TRun r = Run("check --config cfg.json");
  EXPECT_EQ(r.Status, 2);
  std::vector<std::string> lines;
  std::istringstream in(r.Err);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 101u) << r.Err;
  EXPECT_EQ(lines[0], "cfg.json:1:14: object 'x': expected a \"class\" name");
  EXPECT_EQ(lines[100], "cfg.json: 150 more error(s) not shown");
}

// What would lose every record once it runs: check warns and exits with 3, run says it once as
// it starts (and runs).
struct TWarningCase {
  const char* Name;
  const char* Class;
  const char* Property;
  std::string Value;     // a JSON string's contents
  const char* Expected;  // part of the warning line
  bool Lossy = true;     // false: advice, status 0 and nothing said by run
};
void PrintTo(const TWarningCase& C, std::ostream* Out) {
  *Out << C.Name;
}

class KmhostCheckWarns : public Kmhost, public ::testing::WithParamInterface<TWarningCase> {};

TEST_P(KmhostCheckWarns, AsLossyWithStatusThreeAndOnceWhenRun) {
  Write("plain", "");
  const std::string object = std::string("{\"id\": \"x\", \"class\": \"") + GetParam().Class +
                             "\", \"properties\": {\"" + GetParam().Property + "\": \"" +
                             GetParam().Value + "\"}}";
  Write("cfg.json", "{\"objects\": [" + object + "]}");
  TRun r = Run("check --config cfg.json");
  EXPECT_EQ(r.Status, GetParam().Lossy ? 3 : 0) << r.Err;
  EXPECT_NE(r.Out.find("x: " + std::string(GetParam().Class)), std::string::npos) << r.Out;
  EXPECT_EQ(r.Err.rfind("cfg.json: warning: object 'x': ", 0), 0u) << r.Err;
  EXPECT_NE(r.Err.find(GetParam().Expected), std::string::npos) << r.Err;
  EXPECT_FALSE(fs::exists(FDir / "logs"));
  if (!GetParam().Lossy) return;
  // Beside a logger of the built-in kind, run says the same line once before it reads.
  Write("run.json", R"({"logger": "main", "objects": [)" + object + R"(,
      {"id": "main", "class": "TLogger", "properties": {"LogCategory": ["lgInfo"]}}]})");
  TRun run = Run("run --config run.json", "one\ntwo\n");
  EXPECT_EQ(run.Status, 0) << run.Err;
  const size_t at = run.Err.find(GetParam().Expected);
  ASSERT_NE(at, std::string::npos) << run.Err;
  EXPECT_EQ(run.Err.find(GetParam().Expected, at + 1), std::string::npos) << run.Err;
  EXPECT_EQ(run.Err.rfind("run.json: warning: object 'x': ", 0), 0u) << run.Err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, KmhostCheckWarns,
    ::testing::Values(
        TWarningCase{"NameTooLong", "TFileAppender", "LogFile",
                     "logs/" + std::string(256, 'n') + ".log",
                     "a part of 260 bytes, more than the file system's limit of 255"},
        TWarningCase{"DirectoryUnderAFile", "TFileAppender", "LogFile", "plain/app.log",
                     "plain' is not a directory"},
        TWarningCase{"EmptyName", "TFileAppender", "LogFile", "  ", "the file name is empty"},
        TWarningCase{"RefusedScheme", "THttpAppender", "URL", "ftp://user:pw@host/x",
                     "URL scheme 'ftp' is refused"},
        TWarningCase{"PatternLevelBeforeDate", "TPatternLayout", "ConversionPattern",
                     "%p-%d{yyyy-mm-dd} %m",
                     "ConversionPattern '%p-%d{yyyy-mm-dd} %m': %p is followed by "
                     "digits",
                     false},
        TWarningCase{"PatternLevelBeforeMessage", "TPatternLayout", "ConversionPattern",
                     "%d %p-%m%n", "%p is followed by digits", false},
        TWarningCase{"NulInText", "TPatternLayout", "ConversionPattern", "%m\\u0000%n",
                     "property ConversionPattern holds a NUL byte"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// A 63 MiB file of numbers, inside the size limit, is refused before its values take more than
// eight times its size (a whole process's peak, the loaded module included).
TEST_F(Kmhost, CheckOfAHugeFileOfNumbersKeepsItsPeakMemoryBounded) {
  constexpr size_t kSize = size_t(63) << 20;
  {
    std::ofstream out(FDir / "numbers.json", std::ios::binary);
    const std::string head = "{\"objects\": [], \"numbers\": [";
    std::string block;
    for (int i = 0; i < 1 << 19; ++i) block += "0,";
    out << head;
    size_t written = head.size();
    for (; written + block.size() + 2 < kSize; written += block.size()) out << block;
    out << "0]}";
  }
  TRun r = Run("check --config numbers.json");
  EXPECT_EQ(r.Status, 2);
  EXPECT_NE(r.Err.find("too many values for the text's size"), std::string::npos) << r.Err;
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory is no measure of the reader's";
  rusage usage{};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
  const long peakKiB = usage.ru_maxrss;
  EXPECT_LE(peakKiB, long((8 * kSize + (size_t(64) << 20)) >> 10));
}

// Advice about settings that work but are rarely meant: one line each, status 0; a width
// written on purpose, a separator given or a size left unset (or one that rotates) draws none.
TEST_F(Kmhost, CheckAdvisesAboutSettingsThatDoNotDoWhatTheyLookLike) {
  struct TCase {
    std::string Appender, Layout, AppenderProperty, Expected;  // Expected empty: no warning
  } cases[] = {
      {"TFileAppender", R"({"id": "l", "class": "TJSONLayout"})", R"("MaxFileSize": 0)",
       "cfg.json: warning: object 'f': its JSON layout has no RecordSeparator"},
      {"TFileAppender",
       R"({"id": "l", "class": "TJSONLayout", "properties": {"RecordSeparator": "\n"}})",
       R"("MaxFileSize": 1048576)",
       "cfg.json: warning: object 'f': MaxFileSize has no effect: TFileAppender does not rotate "
       "by size\n"},
      {"TFileAppender", R"({"id": "l", "class": "TPatternLayout", "properties":
          {"ConversionPattern": "%d{hh:nn} %p-5 %m - %t%n"}})",
       R"("MaxFileSize": 0)", ""},
      {"TRollingFileAppender", R"({"id": "l", "class": "TJSONLayout"})",
       R"("MaxFileSize": 1048576)",
       "cfg.json: warning: object 'f': its JSON layout has no RecordSeparator"},
  };
  for (const TCase& c : cases) {
    Write("cfg.json", R"({"modules": ["libKMLogSinks.so"], "objects": [)" + c.Layout +
                          R"(, {"id": "f", "class": ")" + c.Appender +
                          R"(", "properties": {"LogFile": "logs/a.log", "Layout": {"ref": "l"}, )" +
                          c.AppenderProperty + "}}]}");
    TRun r = Run("check --config cfg.json");
    EXPECT_EQ(r.Status, 0) << r.Err;
    if (c.Expected.empty())
      EXPECT_EQ(r.Err, "") << c.Layout;
    else
      EXPECT_EQ(r.Err.rfind(c.Expected, 0), 0u) << r.Err;
    EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), c.Expected.empty() ? 0 : 1) << r.Err;
  }
}

// "--config -" takes the configuration from standard input, read to its end once.
TEST_F(Kmhost, CheckReadsStandardInputForADash) {
  TRun r = Run("check --config -", R"({"objects": [{"id": "s", "class": "TSimpleLayout"}]})");
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out.rfind("<stdin>: 1 object(s)\ns: TSimpleLayout\n", 0), 0u) << r.Out;
  TRun bad = Run("check --config -", R"({"objects": [{"id": "s"}]})");
  EXPECT_EQ(bad.Status, 2);
  EXPECT_EQ(bad.Err.rfind("<stdin>:1:", 0), 0u) << bad.Err;
  TRun big = Run("check --config - --max-config-size 8", R"({"objects": []})");
  EXPECT_EQ(big.Status, 2);
  EXPECT_EQ(big.Err, "<stdin>: larger than the limit of 8 bytes for a configuration\n");
}

TEST_F(Kmhost, CheckWarnsOfTwoAppendersNamingOneSpoolDirectory) {
  Write("cfg.json", R"({"objects": [
    {"id": "a", "class": "THttpAppender",
     "properties": {"URL": "http://127.0.0.1:1/", "SpoolDirectory": "spool"}},
    {"id": "b", "class": "THttpAppender",
     "properties": {"URL": "http://127.0.0.1:1/", "SpoolDirectory": "./spool/"}},
    {"id": "c", "class": "THttpAppender",
     "properties": {"URL": "http://127.0.0.1:1/", "SpoolDirectory": "other"}}]})");
  TRun r = Run("check --config cfg.json");
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Err,
            "cfg.json: warning: object 'b': SpoolDirectory './spool/' is named by object 'a' "
            "too: only the first appender to log keeps a spool there\n");
  EXPECT_FALSE(fs::exists(FDir / "spool"));  // check opens no spool
}

TEST_F(Kmhost, CheckShowsANulInAnIdWithoutCuttingTheLine) {
  Write("cfg.json", R"({"objects": [{"id": "a\u0000b", "class": "TSimpleLayout"}]})");
  TRun r = Run("check --config cfg.json");
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Err, "cfg.json: warning: object 'a\\u0000b': the id holds a NUL byte\n");
}

TEST_F(Kmhost, CheckKeepsSecretsOfUrlsOutOfItsWarnings) {
  Write("cfg.json", R"({"objects": [{"id": "h", "class": "THttpAppender",
                        "properties": {"URL": "ftp://user:s3cret@host/x"}}]})");
  TRun r = Run("check --config cfg.json");
  EXPECT_EQ(r.Err.find("s3cret"), std::string::npos) << r.Err;
}

// An error quotes what the file holds, but a line stays short whatever the file holds.
TEST_F(Kmhost, AnErrorLineStaysShortForAHugeValue) {
  Write("cfg.json", "{\"objects\": [], \"logger\": \"" + std::string(100000, 'a') + "\"}");
  TRun r = Run("check --config cfg.json");
  EXPECT_EQ(r.Status, 2);
  EXPECT_EQ(r.Err.rfind("cfg.json:1:27: no object with id 'aaa", 0), 0u) << r.Err.substr(0, 80);
  EXPECT_LT(r.Err.size(), 1100u);
}

// Commands whose output is their job say so when it cannot be written.
TEST_F(Kmhost, AFailedWriteOfTheOutputGivesStatusOne) {
  for (const char* args : {"--help", "classes", "check --config cfg.json"}) {
    Write("cfg.json", "{\"objects\": []}");
    TRun r = RunScript(std::string("\"$KMHOST\" ") + args + " >/dev/full");
    EXPECT_EQ(r.Status, 1) << args;
    EXPECT_EQ(r.Err, "kmhost: cannot write standard output: No space left on device\n") << args;
  }
}

TEST_F(Kmhost, RunWritesConsoleAndDailyFileWithTheBuiltInConfiguration) {
  TRun r = Run("run", "warn: disk low\nhello\n");
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Out.find("Warn  disk low"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("Info  hello"), std::string::npos) << r.Out;
  ASSERT_TRUE(fs::exists(FDir / "logs"));
  std::string file;
  for (const auto& e : fs::directory_iterator(FDir / "logs")) file += ReadFile(e.path());
  EXPECT_NE(file.find("Warn  disk low\r\n"), std::string::npos) << file;
  EXPECT_NE(file.find("Info  hello\r\n"), std::string::npos) << file;
}

// Lines as run reads them: prefixes in any case, CR LF, empty lines, a line longer than one
// read, and a last line without a line feed.
TEST_F(Kmhost, RunLogsEveryLineOfItsInputWithItsLevel) {
  const std::string longLine(70000, 'x');
  TRun r = Run("run", "DEBUG:   loud\r\n\nError:\nwarn:x\r\n" + longLine +
                          "\nfatal: last without a line feed");
  ASSERT_EQ(r.Status, 0) << r.Err;
  std::vector<std::string> logged;
  std::istringstream out(r.Out);
  for (std::string line; std::getline(out, line);)
    logged.push_back(line.substr(line.find(' ') + 1));  // after the time
  EXPECT_EQ(logged, (std::vector<std::string>{"Debug loud\r", "Info  \r", "Error \r", "Warn  x\r",
                                              "Info  " + longLine + "\r",
                                              "Fatal last without a line feed\r"}));
}

TEST_F(Kmhost, DemoLogsEveryLevelSynchronouslyAndAsynchronously) {
  TRun r = Run("demo");
  ASSERT_EQ(r.Status, 0) << r.Err;
  for (const char* text : {"(sync): debug detail", "(async): giving up", "disk at 81%"})
    EXPECT_NE(r.Out.find(text), std::string::npos) << text;
}

TEST_F(Kmhost, CheckPrintsWhatWasBuiltAndLogsNothing) {
  fs::path cfg = fs::path(KMLOG_SOURCE_DIR) / "examples/console-and-file/kmlog.json";
  TRun r = Run("check --config '" + cfg.string() + "'");
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Out.find("main: TLogger"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("Layout = -> consoleLayout"), std::string::npos) << r.Out;
  EXPECT_FALSE(fs::exists(FDir / "logs"));
}

}  // namespace

namespace {

std::string Utf16LE(const std::string& Ascii) {
  std::string r;
  for (char c : Ascii) {
    r += c;
    r += '\0';
  }
  return r;
}

struct TExampleCase {
  const char* Name;
  const char* Dir;
  const char* LogFile;   // under the working directory; empty: the console only
  std::string Expected;  // bytes the file (or standard output) must hold
};

class KmhostExample : public Kmhost, public ::testing::WithParamInterface<TExampleCase> {};

TEST_P(KmhostExample, IsCheckedAndRuns) {
  fs::path cfg = fs::path(KMLOG_SOURCE_DIR) / "examples" / GetParam().Dir / "kmlog.json";
  TRun check = Run("check --config '" + cfg.string() + "'");
  ASSERT_EQ(check.Status, 0) << check.Err;
  EXPECT_EQ(check.Err, "") << "a shipped example has nothing to warn about";
  EXPECT_FALSE(fs::exists(FDir / "logs")) << "check must log nothing";
  TRun run = Run("run --config '" + cfg.string() + "'", "warn: example line\nplain line\n");
  ASSERT_EQ(run.Status, 0) << run.Err;
  std::string logged = run.Out;
  if (*GetParam().LogFile) {
    fs::path dir = FDir / fs::path(GetParam().LogFile).parent_path();
    logged.clear();
    ASSERT_TRUE(fs::exists(dir)) << dir;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().find(fs::path(GetParam().LogFile).filename().string()) == 0)
        logged += ReadFile(e.path());
  }
  EXPECT_NE(logged.find(GetParam().Expected), std::string::npos) << logged;
}

INSTANTIATE_TEST_SUITE_P(
    Examples, KmhostExample,
    ::testing::Values(
        TExampleCase{"ConsoleAndFile", "console-and-file", "logs/kmhost-",
                     "Warn  example line\r\n"},
        TExampleCase{"AsyncPerLevel", "async-per-level", "logs/async-Warn", "] example line\r\n"},
        TExampleCase{"Utf16Files", "utf16-files", "logs/utf16-", Utf16LE("Info  plain line\r\n")},
        TExampleCase{"FrameworkAdapter", "framework-adapter", "logs/framework", "Load config file"},
        TExampleCase{"DatabaseAdapter", "database-adapter", "logs/database",
                     "Warn  [] example line"},
        TExampleCase{"JsonLines", "json-lines", "logs/app-", "\"msg\":\"example line\",\""}),
    [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace

namespace {

// The adapter has a logger of its own: the user's lines keep their own (empty) class.
TEST_F(Kmhost, FrameworkExampleLabelsOnlyTheAdaptersLinesWithTheHostsClasses) {
  fs::path cfg = fs::path(KMLOG_SOURCE_DIR) / "examples/framework-adapter/kmlog.json";
  TRun run = Run("run --config '" + cfg.string() + "'", "one\n");
  ASSERT_EQ(run.Status, 0) << run.Err;
  std::string logged = ReadFile(FDir / "logs/framework.log");
  EXPECT_NE(logged.find(" Info  [] one\r\n"), std::string::npos) << logged;
  EXPECT_NE(logged.find("[TKMConfigManager] Load config file"), std::string::npos) << logged;
}

// kmhost demo drives the database example's adapter through the SQLite layer.
TEST_F(Kmhost, DemoDrivesTheDatabaseExample) {
  fs::path cfg = fs::path(KMLOG_SOURCE_DIR) / "examples/database-adapter/kmlog.json";
  TRun run = Run("demo --config '" + cfg.string() + "'");
  ASSERT_EQ(run.Status, 0) << run.Err;
  std::string logged = ReadFile(FDir / "logs/database.log");
  EXPECT_NE(logged.find("[TKMDatabase] Connect."), std::string::npos) << logged;
  EXPECT_NE(logged.find("[TKMDatabase] Raise Error"), std::string::npos) << logged;
}

}  // namespace

namespace {

// The JSON lines example: one object a line, as line-oriented tools read the file.
TEST_F(Kmhost, JsonLinesExampleWritesOneRecordALine) {
  fs::path cfg = fs::path(KMLOG_SOURCE_DIR) / "examples/json-lines/kmlog.json";
  TRun run = Run("run --config '" + cfg.string() + "'", "one\nwarn: two\nthree {\"x\"}\n");
  ASSERT_EQ(run.Status, 0) << run.Err;
  ASSERT_TRUE(fs::exists(FDir / "logs"));
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(FDir / "logs")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0], std::ios::binary);
  std::vector<std::string> messages;
  for (std::string line; std::getline(in, line);) {
    nlohmann::json record;
    ASSERT_NO_THROW(record = nlohmann::json::parse(line)) << line;
    messages.push_back(record.at("msg").get<std::string>());
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"one", "two", "three {\"x\"}"}));
  EXPECT_EQ(ReadFile(files[0]).back(), '\n');
}

// The ClickHouse example needs its server to run (the HTTP appender's tests start one and
// post through this configuration's table); here it must at least build.
TEST_F(Kmhost, ClickHouseExampleBuilds) {
  fs::path cfg = fs::path(KMLOG_SOURCE_DIR) / "examples/clickhouse/kmlog.json";
  TRun check = Run("check --config '" + cfg.string() + "'");
  ASSERT_EQ(check.Status, 0) << check.Err;
  EXPECT_NE(check.Out.find(": THttpAppender"), std::string::npos) << check.Out;
  EXPECT_NE(check.Out.find(": TJSONLayout"), std::string::npos) << check.Out;
}

}  // namespace

namespace {

// The configuration reference in README.md is the module's own listing; it must not go stale.
TEST_F(Kmhost, ReadmeReferenceMatchesTheRegisteredClasses) {
  TRun r = Run("classes --markdown");
  ASSERT_EQ(r.Status, 0) << r.Err;
  std::string readme = ReadFile(fs::path(KMLOG_SOURCE_DIR) / "README.md");
  const std::string begin = "<!-- classes:begin -->\n", end = "<!-- classes:end -->";
  size_t from = readme.find(begin), to = readme.find(end);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  from += begin.size();
  EXPECT_EQ(readme.substr(from, to - from), r.Out)
      << "regenerate the README section with: build/bin/kmhost classes --markdown";
}

}  // namespace
