// The size-rotating file appender of the sinks module, driven as a host drives it: the module
// loaded beside the logging module, a configuration, a logger of the logging module.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/KMHost_Embed.h"
#include "platform/rtl/RtlOS.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HttpTestServers.h"

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& File) {
  std::ifstream in(File, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The ticks and the clock the module reads, moved by the tests.
std::atomic<uint32_t> gTicks{1000};
uint32_t Ticks() {
  return gTicks.load();
}
std::atomic<double> gNow{0};
TDateTime FakeNow() {
  return gNow.load();
}

class RollingFile : public ::testing::Test {
 protected:
  void SetUp() override { SetTickCountHook(&Ticks); }
  void TearDown() override {
    Host.reset();
    SetTickCountHook(nullptr);
    SetNowHook(nullptr);
  }

  // A logger of the logging module with the rolling appender (Properties inside its object)
  // and, when Beside is given, a TFileAppender of those properties on file.log.
  void Start(const std::string& Properties, const std::string& Layout = "",
             const std::string& Beside = "") {
    const std::string layoutRef = Layout.empty() ? "" : R"(, "Layout": {"ref": "layout"})";
    std::string text = R"({ "modules": [")" + std::string(KMLOG_SINKS_MODULE_PATH) +
                       R"("], "logger": "main", "objects": [ )";
    if (!Layout.empty())
      text +=
          R"({"id": "layout", "class": "TPatternLayout", "properties": {"ConversionPattern": ")" +
          Layout + R"("}}, )";
    text +=
        R"({"id": "roll", "class": "TRollingFileAppender", "properties": {"LogFile": "app.log")" +
        layoutRef + (Properties.empty() ? "" : ", " + Properties) + "}}, ";
    std::string appenders = R"([{"Name": "roll", "Appender": {"ref": "roll"}})";
    if (!Beside.empty()) {
      text += R"({"id": "file", "class": "TFileAppender", "properties": {"LogFile": "file.log")" +
              layoutRef + ", " + Beside + "}}, ";
      appenders += R"(, {"Name": "file", "Appender": {"ref": "file"}})";
    }
    text += R"({"id": "main", "class": "TLogger", "properties": {"LogCategory": ["lgInfo"], )"
            R"("Appenders": )" +
            appenders + "]}} ] }";
    TKMLogHostOptions options;
    options.BaseDirectory = Dir.Path();
    Host = std::make_unique<TKMLogHost>(TKMLogHost::FromText(text, options));
    Log = Host->Logger();
  }
  void Stop() {
    Log = nullptr;
    if (Host) Host->Stop();
  }
  fs::path File(const std::string& Name) const { return fs::path(Dir.Path()) / Name; }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Dir.Path()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TTempDir Dir{"kmsinks-rolling"};
  std::unique_ptr<TKMLogHost> Host;
  TIntfPtr<ILogger> Log;
};

// A record of Size bytes (without a layout the record is its message): one letter repeated,
// then a line feed.
std::string Record(char Letter, size_t Size) {
  return std::string(Size - 1, Letter) + "\n";
}

struct TRollCase {
  const char* Name;
  int64_t MaxFileSize;
  int32_t MaxBackupIndex;
  std::vector<size_t> Sizes;  // of the records, logged as 'a', 'b', ...
  // What each file holds at the end, by the letters of its records: app.log, app.log.1, ...
  std::vector<std::string> Expected;
};
void PrintTo(const TRollCase& C, std::ostream* Out) {
  *Out << C.Name;
}

class RollingTable : public RollingFile, public ::testing::WithParamInterface<TRollCase> {};

TEST_P(RollingTable, RollsBeforeARecordWouldPassTheLimit) {
  const TRollCase& c = GetParam();
  Start(R"("MaxFileSize": )" + std::to_string(c.MaxFileSize) + R"(, "MaxBackupIndex": )" +
        std::to_string(c.MaxBackupIndex));
  for (size_t i = 0; i < c.Sizes.size(); ++i) Log->Info(Record(char('a' + i), c.Sizes[i]));
  Stop();
  std::vector<std::string> expected{"app.log"};
  for (size_t i = 1; i < c.Expected.size(); ++i) expected.push_back("app.log." + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Files(), expected);
  for (size_t i = 0; i < c.Expected.size(); ++i) {
    std::string want;
    for (char letter : c.Expected[i]) want += Record(letter, c.Sizes[size_t(letter - 'a')]);
    EXPECT_EQ(ReadAll(File(i == 0 ? "app.log" : "app.log." + std::to_string(i))), want) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, RollingTable,
    ::testing::Values(TRollCase{"UnderTheLimit", 100, 5, {40, 40}, {"ab"}},
                      TRollCase{"ExactlyTheLimit", 100, 5, {50, 50}, {"ab"}},
                      TRollCase{"OneByteOver", 100, 5, {50, 51}, {"b", "a"}},
                      TRollCase{"LargerThanTheLimitAlone", 100, 5, {10, 250, 10}, {"c", "b", "a"}},
                      TRollCase{"LargerThanTheLimitFirst", 100, 5, {250, 10}, {"b", "a"}},
                      TRollCase{"KeepsTheNewestN", 10, 2, {10, 10, 10, 10, 10}, {"e", "d", "c"}},
                      TRollCase{"KeepsNoneWithZero", 10, 0, {10, 10, 10}, {"c"}},
                      TRollCase{"NoSizeLimit", 0, 5, {500, 500}, {"ab"}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(RollingFile, DefaultsAreTenMebibytesAndFiveFiles) {
  Start("");
  for (int i = 0; i < 3; ++i) Log->Info(std::string(4 << 20, 'x'));  // 12 MiB
  Stop();
  EXPECT_EQ(Files(), (std::vector<std::string>{"app.log", "app.log.1"}));
  EXPECT_EQ(fs::file_size(File("app.log.1")), 8u << 20);
}

struct TEncodingCase {
  const char* Name;
  const char* Encoding;
};
class SameBytes : public RollingFile, public ::testing::WithParamInterface<TEncodingCase> {};

TEST_P(SameBytes, AsTheFileAppenderForTheSameLayoutAndEncoding) {
  const std::string encoding = std::string(R"("EncodingType": ")") + GetParam().Encoding + "\"";
  Start(encoding, "%d{hh:nn:ss.zzz} [%t] %p-5 %c: %m", encoding);
  for (const char* text : {"plain", "caf\xc3\xa9 \xe2\x82\xac", "tab\there", ""}) Log->Info(text);
  Log->Info("with %d and %s", {int64_t(42), std::string("text")});
  Stop();
  const std::string rolled = ReadAll(File("app.log"));
  EXPECT_FALSE(rolled.empty());
  EXPECT_EQ(rolled, ReadAll(File("file.log")));
}

INSTANTIATE_TEST_SUITE_P(Encodings, SameBytes,
                         ::testing::Values(TEncodingCase{"Ansi", "etAnsi"},
                                           TEncodingCase{"UTF8", "etUTF8"},
                                           TEncodingCase{"UTF16", "etUnicode"}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A rename the file system refuses keeps every record in the current file; the roll is tried
// again once a second has passed, not before.
TEST_F(RollingFile, ARefusedRenameKeepsWritingAndIsRetriedAfterASecond) {
  // Root renames in a read-only directory all the same; a directory in the way of app.log.1
  // refuses the rename for everyone.
  fs::create_directory(File("app.log.1"));
  Start(R"("MaxFileSize": 10)");
  for (char c : std::string("abc")) Log->Info(Record(c, 10));
  EXPECT_EQ(ReadAll(File("app.log")), Record('a', 10) + Record('b', 10) + Record('c', 10));
  fs::remove(File("app.log.1"));
  gTicks += 999;
  Log->Info(Record('d', 10));
  EXPECT_FALSE(fs::exists(File("app.log.1"))) << "tried again within the second";
  gTicks += 1;
  Log->Info(Record('e', 10));
  Stop();
  EXPECT_EQ(ReadAll(File("app.log.1")),
            Record('a', 10) + Record('b', 10) + Record('c', 10) + Record('d', 10));
  EXPECT_EQ(ReadAll(File("app.log")), Record('e', 10));
}

struct TGoneCase {
  const char* Name;
  bool Delete;  // else renamed
};
class FileGone : public RollingFile, public ::testing::WithParamInterface<TGoneCase> {};

// The lines of the second after the file went still go to the old file; then a new one opens.
TEST_P(FileGone, IsNoticedWithinASecondAndReopened) {
  Start("");
  Log->Info("first\n");
  if (GetParam().Delete)
    fs::remove(File("app.log"));
  else
    fs::rename(File("app.log"), File("moved.log"));
  gTicks += 500;
  Log->Info("same second\n");
  EXPECT_FALSE(fs::exists(File("app.log")));
  gTicks += 500;
  Log->Info("next second\n");
  Stop();
  EXPECT_EQ(ReadAll(File("app.log")), "next second\n");
  if (!GetParam().Delete) {
    EXPECT_EQ(ReadAll(File("moved.log")), "first\nsame second\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Gone, FileGone,
                         ::testing::Values(TGoneCase{"Deleted", true}, TGoneCase{"Renamed", false}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(RollingFile, CompressedFilesAreGzipThatGzipReads) {
  Start(R"("MaxFileSize": 10, "MaxBackupIndex": 3, "Compress": true)");
  for (char c : std::string("abcde")) Log->Info(Record(c, 10));
  Stop();  // what the pool has not compressed yet, the appender's end compresses
  EXPECT_EQ(Files(),
            (std::vector<std::string>{"app.log", "app.log.1.gz", "app.log.2.gz", "app.log.3.gz"}));
  for (int i = 1; i <= 3; ++i) {
    const std::string gz = File("app.log." + std::to_string(i) + ".gz").string();
    EXPECT_EQ(RunChildProcess("/bin/gzip", {"-t", gz}).ExitCode, 0) << gz;
    EXPECT_EQ(RunChildProcess("/bin/gzip", {"-dc", gz}).Output, Record(char('e' - i), 10)) << gz;
  }
  EXPECT_EQ(ReadAll(File("app.log")), Record('e', 10));
}

TEST_F(RollingFile, AChildStartedWhileLoggingHoldsNoFile) {
  Start(R"("MaxFileSize": 10, "Compress": true)");
  for (char c : std::string("abc")) Log->Info(Record(c, 10));
  TChildResult child = RunChildProcess("/bin/sh", {"-c", "ls -l /proc/self/fd/"});
  EXPECT_EQ(child.ExitCode, 0);
  EXPECT_EQ(child.Output.find(Dir.Path()), std::string::npos) << child.Output;
  Stop();
}

// Local times: an hour boundary, and half a second to each side of it.
constexpr double kBoundary = 46000.0 + 11.0 / 24.0;  // 11:00 on a day of 2025
constexpr double kHalfSecond = 0.5 / 86400.0;

bool WaitFor(const fs::path& File) {
  for (int i = 0; i < 1000 && !fs::exists(File); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fs::exists(File);
}

TEST_F(RollingFile, RollsAtTheHourWithoutWaitingForARecord) {
  gNow = kBoundary - kHalfSecond;
  SetNowHook(&FakeNow);
  Start(R"("RollPeriod": "rpHourly")");
  Log->Info("before\n");
  gNow = kBoundary + kHalfSecond;
  // The pool's wait looks every second (of the real clock).
  EXPECT_TRUE(WaitFor(File("app.log.1")));
  Log->Info("after\n");
  Stop();
  EXPECT_EQ(ReadAll(File("app.log.1")), "before\n");
  EXPECT_EQ(ReadAll(File("app.log")), "after\n");
}

TEST_F(RollingFile, ARecordPastTheBoundaryStartsTheNewFile) {
  gNow = kBoundary - kHalfSecond;
  SetNowHook(&FakeNow);
  Start(R"("RollPeriod": "rpDaily")");
  Log->Info("before\n");
  gNow = kBoundary + 13.0 / 24.0;  // past midnight
  Log->Info("after\n");            // whether or not the pool's wait came first
  Stop();
  EXPECT_EQ(ReadAll(File("app.log.1")), "before\n");
  EXPECT_EQ(ReadAll(File("app.log")), "after\n");
}

}  // namespace
