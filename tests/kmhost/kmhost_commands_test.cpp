// kmhost end to end: configuration errors, every example checked and run, run and demo on the
// built-in configuration. Each case starts the real program on the built module.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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
    fs::path in = FDir / "stdin.txt", out = FDir / "stdout.txt", err = FDir / "stderr.txt";
    std::ofstream(in, std::ios::binary) << Input;
    std::string cmd = "cd '" + FDir.string() + "' && '" + std::string(KMLOG_BIN_DIR) + "/kmhost' " +
                      Args + " <'" + in.string() + "' >'" + out.string() + "' 2>'" + err.string() +
                      "'";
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
        TConfigErrorCase{"DuplicateId",
                         "{\"objects\": [{\"id\": \"a\", \"class\": \"TSimpleLayout\"},\n"
                         " {\"id\": \"a\", \"class\": \"TSimpleLayout\"}]}",
                         "cfg.json:2:9: object 'a': duplicate id 'a'"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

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

INSTANTIATE_TEST_SUITE_P(Examples, KmhostExample,
                         ::testing::Values(TExampleCase{"ConsoleAndFile", "console-and-file",
                                                        "logs/kmhost-", "Warn  example line\r\n"},
                                           TExampleCase{"AsyncPerLevel", "async-per-level",
                                                        "logs/async-Warn", "] example line\r\n"},
                                           TExampleCase{"Utf16Files", "utf16-files", "logs/utf16-",
                                                        Utf16LE("Info  plain line\r\n")},
                                           TExampleCase{"FrameworkAdapter", "framework-adapter",
                                                        "logs/framework", "Load config file"},
                                           TExampleCase{"DatabaseAdapter", "database-adapter",
                                                        "logs/database", "Warn  [] example line"}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace

namespace {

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
