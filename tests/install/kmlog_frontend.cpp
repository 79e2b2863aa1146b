// The front end as an application meets it: only kmlog/kmlog.h, linked with libKMHost alone,
// in a program that has its own Exception, Format, Now and Sleep at global scope.
#include <gtest/gtest.h>
#include <kmlog/kmlog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The application's own names, two of them with the very signatures of run-time routines: the
// front end must neither clash with them nor, once linked, call them instead of its own.
struct Exception {
  int Code;
};
std::string Format(const char* Text, int N) {
  return std::string(Text) + "#" + std::to_string(N);
}
std::atomic<int> gOwnCalls{0};
double Now() {
  ++gOwnCalls;
  return 0;
}
void Sleep(uint32_t) {
  ++gOwnCalls;
}

namespace {

namespace fs = std::filesystem;

constexpr const char* kConfig = R"({
  "logger": "main",
  "objects": [
    { "id": "plain", "class": "TPatternLayout", "properties": { "ConversionPattern": "%p-5 %m" } },
    { "id": "withException", "class": "TPatternLayout",
      "properties": { "ConversionPattern": "%p-5 %m [%x: %e]" } },
    { "id": "file", "class": "TFileAppender",
      "properties": { "LogFile": "front.log", "Layout": { "ref": "plain" } } },
    { "id": "fileLater", "class": "TFileAppender",
      "properties": { "LogFile": "front-later.log", "Layout": { "ref": "plain" } } },
    { "id": "exceptions", "class": "TFileAppender",
      "properties": { "LogFile": "exceptions.log", "Layout": { "ref": "withException" } } },
    { "id": "exceptionsLater", "class": "TFileAppender",
      "properties": { "LogFile": "later.log", "Layout": { "ref": "withException" } } },
    { "id": "json", "class": "TJSONLayout" },
    { "id": "records", "class": "TFileAppender",
      "properties": { "LogFile": "records.json", "Layout": { "ref": "json" } } },
    { "id": "main", "class": "TLogger",
      "properties": { "LogCategory": ["lgDebug", "lgInfo", "lgWarn", "lgError", "lgFatal"],
                      "Appenders": [ { "Name": "file", "Appender": { "ref": "file" } } ] } },
    { "id": "mainLater", "class": "TLogger",
      "properties": { "LogCategory": ["lgDebug", "lgInfo", "lgWarn", "lgError", "lgFatal"],
                      "Async": true,
                      "Appenders": [ { "Name": "file", "Appender": { "ref": "fileLater" } } ] } },
    { "id": "quiet", "class": "TLogger",
      "properties": { "Appenders": [ { "Name": "file", "Appender": { "ref": "file" } } ] } },
    { "id": "caught", "class": "TLogger",
      "properties": { "LogCategory": ["lgWarn", "lgError", "lgFatal"],
                      "Appenders": [ { "Name": "x", "Appender": { "ref": "exceptions" } },
                                     { "Name": "j", "Appender": { "ref": "records" } } ] } },
    { "id": "caughtLater", "class": "TLogger",
      "properties": { "LogCategory": ["lgWarn", "lgError", "lgFatal"], "Async": true,
                      "Appenders": [ { "Name": "x", "Appender": { "ref": "exceptionsLater" } },
                                     { "Name": "j", "Appender": { "ref": "records" } } ] } },
    { "id": "queued", "class": "TLogger",
      "properties": { "LogCategory": ["lgInfo"], "Async": true,
                      "Appenders": [ { "Name": "file", "Appender": { "ref": "file" } } ] } },
    { "id": "twice", "class": "TLogger",
      "properties": { "LogCategory": ["lgInfo"], "Async": true,
                      "Appenders": [ { "Name": "file", "Appender": { "ref": "file" } },
                                     { "Name": "x", "Appender": { "ref": "exceptions" } } ] } } ] })";

std::string ReadText(const fs::path& P) {
  std::stringstream text;
  text << std::ifstream(P).rdbuf();
  return text.str();
}

class FrontEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = fs::temp_directory_path() /
           ("kmlog_front_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(FDir);
    fs::create_directories(FDir);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(FDir);
  }
  kmlog::Host Start() const {
    kmlog::HostOptions options;  // the module is found beside libKMHost.so
    options.baseDirectory = FDir.string();
    return kmlog::Host::fromText(kConfig, options);
  }
  fs::path FDir;
};

struct LineCase {
  const char* Name;
  std::function<void(const kmlog::Logger&)> Call;
  std::string Line;
};

void PrintTo(const LineCase& C, std::ostream* Os) {
  *Os << C.Name;
}

// A format as a template argument, so that the same literal is checked by the front end when
// this compiles and handed to fmt::format for the line expected.
template <std::size_t N>
struct Literal {
  char Text[N];
  constexpr Literal(const char (&S)[N]) { std::copy_n(S, N, Text); }
  constexpr std::string_view View() const { return {Text, N - 1}; }
};

template <Literal F, class... A>
LineCase AsFmt(const char* Name, A... Args) {
  return {Name, [=](const kmlog::Logger& L) { L.info(F.View(), Args...); },
          "Info  " + fmt::format(fmt::runtime(F.View()), Args...)};
}

// A user type, formatted through its fmt::formatter.
struct Point {
  int X, Y;
};
// One that is not trivially copyable: formatted at the call on a queued logger too.
struct Named {
  std::string Name;
};
// One that counts where and how often it is formatted.
struct Counted {
  int Value;
};
std::atomic<int> gCountedFormats{0};
std::thread::id gCountedThread;

}  // namespace

template <>
struct fmt::formatter<Point> {
  bool Brackets = false;
  constexpr auto parse(fmt::format_parse_context& Ctx) {
    auto it = Ctx.begin();
    if (it != Ctx.end() && *it == 'b') Brackets = true, ++it;
    return it;
  }
  auto format(const Point& P, fmt::format_context& Ctx) const {
    return Brackets ? fmt::format_to(Ctx.out(), "[{} {}]", P.X, P.Y)
                    : fmt::format_to(Ctx.out(), "({}, {})", P.X, P.Y);
  }
};

template <>
struct fmt::formatter<Named> : fmt::formatter<std::string_view> {
  auto format(const Named& N, fmt::format_context& Ctx) const {
    return fmt::formatter<std::string_view>::format("<" + N.Name + ">", Ctx);
  }
};

template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  auto format(const Counted& C, fmt::format_context& Ctx) const {
    ++gCountedFormats;
    gCountedThread = std::this_thread::get_id();
    return fmt::formatter<int>::format(C.Value, Ctx);
  }
};

namespace {

class FrontEndLines : public FrontEnd, public ::testing::WithParamInterface<LineCase> {};

// Formatted at the call on a synchronous logger, on the drain from the packed arguments on a
// queued one: the same line.
TEST_P(FrontEndLines, WritesWhatFmtWould) {
  {
    kmlog::Host host = Start();
    GetParam().Call(host.logger());
    GetParam().Call(host.logger("mainLater"));
  }
  EXPECT_EQ(ReadText(FDir / "front.log"), GetParam().Line + "\r\n");
  EXPECT_EQ(ReadText(FDir / "front-later.log"), GetParam().Line + "\r\n");
}

const std::string kText = "text";
const kmlog::Where kHere = kmlog::here();
const int kHereLine = __LINE__ - 1;
const int kSome = 0;
const char* const kLiteral = "lit";
char gMutable[] = "mutable";
const std::string kLong(600, 'x');

INSTANTIATE_TEST_SUITE_P(
    FmtForms, FrontEndLines,
    ::testing::Values(
        AsFmt<"served {} in {} us">("Integers", 7, 120),
        AsFmt<"{:>8}|{:<6}|{:^7}|{:*^9}|{:08.3f}">("AlignFillWidth", "ab", 12, 'c', "mid", -2.5),
        AsFmt<"{:#x} {:X} {:#o} {:b} {:+d} {:05d} {:c}">("IntegerPresentations", 255, 255u, 8, 5LL,
                                                         3, -42, 65),
        AsFmt<"{:.2f} {:e} {:g} {:.3} {:E} {}">("Floats", 3.14159, 1.5, 0.5f, 2.0 / 3, 1e-7, 0.1),
        AsFmt<"{}|{}|{}|{:.2}|{:>5}">("Texts", kText, std::string_view("view!", 4), "lit", "abc",
                                      'c'),
        AsFmt<"{:<{}}|{:.{}f}|{:>{}.{}}">("NestedWidthAndPrecision", "a", 4, 2.5, 1, "abcdef", 5,
                                          2),
        AsFmt<"{1} {0} {1:>3}">("Indexes", "a", "b"),
        AsFmt<"{} {} {}">("BoolPointerNull", true, static_cast<const void*>(&kSome), nullptr),
        AsFmt<"{} {:b}">("UserType", Point{1, 2}, Point{3, 4}),
        AsFmt<"{} {:>6}|{:.2}|{}">("CharPointersAndArrays", kLiteral, static_cast<char*>(gMutable),
                                   gMutable, "array"),
        AsFmt<"{:p} {}">("PointerPresentationOfAText", kLiteral, kLiteral),
        AsFmt<"{} {} {} {:.3} {}">("SmallAndWideNumbers", int8_t(-5), uint8_t(200), 'q', 1.25L,
                                   UINT64_MAX),
        AsFmt<"{:>12}|{}">("NotTriviallyCopyable", Named{"ann"}, 1),
        LineCase{"AViewOfTheCallersMemory",
                 [](auto& L) {
                   std::vector<int> numbers{1, 2, 3};
                   L.info("[{}]", fmt::join(numbers, ", "));
                   numbers.assign(3, 9);
                 },
                 "Info  [1, 2, 3]"},
        AsFmt<"{}.{}">("ArgumentsBeyondThePack", kLong, 2),
        LineCase{"NullCharPointer",
                 [](auto& L) { L.info("{}", static_cast<const char*>(nullptr)); },
                 "Info  {} [format error: string pointer is null]"},
        AsFmt<"{{}} {} }}">("EscapedBraces", 1),
        LineCase{"PlainMessageKeepsBraces", [](auto& L) { L.info("100% done {} {{"); },
                 "Info  100% done {} {{"},
        LineCase{"RunTimeMessage", [](auto& L) { L.debug(kText); }, "Debug text"},
        LineCase{"RunTimeFormat",
                 [](auto& L) { L.error(kmlog::runtimeFormat(kText + " {}-{:>2}"), 3, "x"); },
                 "Error text 3-" + fmt::format("{:>2}", "x")},
        LineCase{"RunTimeFormatThatDoesNotFit",
                 [](auto& L) { L.fatal(kmlog::runtimeFormat("served {:d}"), "x"); },
                 "Fatal served {:d} [format error: invalid type specifier]"},
        LineCase{"WidthBeyondWhatFmtTakes", [](auto& L) { L.info("{:{}}", 1, 1LL << 40); },
                 "Info  {:{}} [format error: number is too big]"},
        LineCase{"CallSite", [](auto& L) { L.warn(kHere, "at {}", "the call site"); },
                 "Warn  kmlog_frontend.cpp:" + std::to_string(kHereLine) + ": at the call site"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(FrontEnd, ReportsExceptionsAndSkipsLevelsTheLoggerExcludes) {
  int fatalLine = 0;
  {
    kmlog::Host host = Start();
    kmlog::Logger caught = host.logger("caught");
    EXPECT_FALSE(caught.enabled(kmlog::Level::info));
    EXPECT_TRUE(caught.enabled(kmlog::Level::warn));
    caught.info(std::runtime_error("skipped"), "not written {}", 1);
    caught.error(std::runtime_error("disk full"), "write {} failed", 3);
    caught.warn(std::logic_error("plain"), "no arguments {}");
    fatalLine = __LINE__ + 1;
    caught.fatal(kmlog::here(), std::runtime_error("late"), "stopping");
    kmlog::Logger quiet = host.logger("quiet");
    quiet.debug("not written");
    quiet.error("written");
  }
  EXPECT_EQ(ReadText(FDir / "exceptions.log"),
            "Error write 3 failed [std::runtime_error: disk full]\r\n"
            "Warn  no arguments {} [std::logic_error: plain]\r\n"
            "Fatal kmlog_frontend.cpp:" +
                std::to_string(fatalLine) + ": stopping [std::runtime_error: late]\r\n");
  EXPECT_EQ(ReadText(FDir / "front.log"), "Error written\r\n");
}

// An exception of the program's own, caught as a std::exception.
struct DiskFull : std::runtime_error {
  DiskFull() : std::runtime_error("no space left") {}
};

size_t Occurrences(const std::string& Text, const std::string& Part) {
  size_t n = 0;
  for (size_t at = Text.find(Part); at != std::string::npos; at = Text.find(Part, at + 1)) ++n;
  return n;
}

TEST_F(FrontEnd, ExceptionsKeepTheirTypeAndMessageOnSynchronousAndQueuedLoggers) {
  {
    kmlog::Host host = Start();
    for (const char* id : {"caught", "caughtLater"}) {
      const kmlog::Logger log = host.logger(id);
      try {
        throw std::out_of_range("index 7");
      } catch (const std::exception& e) {
        log.error(e, "{} lookup failed", id);
      }
      try {
        throw DiskFull();
      } catch (const std::exception& e) {
        log.warn(e, "{} write failed", id);
      }
      // Both exceptions are gone before a queued record is written.
    }
  }
  const std::string lines =
      "Error {0} lookup failed [std::out_of_range: index 7]\r\n"
      "Warn  {0} write failed [(anonymous namespace)::DiskFull: no space left]\r\n";
  EXPECT_EQ(ReadText(FDir / "exceptions.log"), fmt::format(fmt::runtime(lines), "caught"));
  EXPECT_EQ(ReadText(FDir / "later.log"), fmt::format(fmt::runtime(lines), "caughtLater"));
  const std::string json = ReadText(FDir / "records.json");
  EXPECT_EQ(Occurrences(json, R"("excp":"std::out_of_range","excpmsg":"index 7")"), 2u) << json;
  EXPECT_EQ(
      Occurrences(json, R"("excp":"(anonymous namespace)::DiskFull","excpmsg":"no space left")"),
      2u)
      << json;
  EXPECT_EQ(json.find("Disposed"), std::string::npos) << json;
}

TEST_F(FrontEnd, AQueuedCallKeepsNoReferenceToTheCallersTexts) {
  constexpr int kRecords = 2000;
  {
    kmlog::Host host = Start();
    const kmlog::Logger later = host.logger("mainLater");
    for (int i = 0; i < kRecords; ++i) {
      std::string text = fmt::format("text {}", i);
      char buffer[16];
      fmt::format_to_n(buffer, sizeof buffer - 1, "chars {}", i).out[0] = '\0';
      later.info("{} {} {}", text, static_cast<const char*>(buffer), std::string_view(text));
      text.assign(text.size(), '#');
      std::fill(std::begin(buffer), std::end(buffer), '#');
    }
  }
  std::istringstream lines(ReadText(FDir / "front-later.log"));
  std::string line;
  int i = 0;
  for (; std::getline(lines, line); ++i)
    ASSERT_EQ(line, fmt::format("Info  text {0} chars {0} text {0}\r", i));
  EXPECT_EQ(i, kRecords);
}

// Two appenders read the queued record: one formatting, on the drain's thread.
TEST_F(FrontEnd, AQueuedRecordIsFormattedOnceAwayFromTheCaller) {
  {
    kmlog::Host host = Start();
    gCountedFormats = 0;
    host.logger("twice").info("counted {:>4}", Counted{7});
    ASSERT_TRUE(host.flush(std::chrono::milliseconds::max()));
    EXPECT_EQ(gCountedFormats, 1);
    EXPECT_NE(gCountedThread, std::this_thread::get_id());
    host.logger().info("counted {:>4}", Counted{8});  // synchronous: at the call
    EXPECT_EQ(gCountedFormats, 2);
    EXPECT_EQ(gCountedThread, std::this_thread::get_id());
  }
  EXPECT_EQ(ReadText(FDir / "front.log"), "Info  counted    7\r\nInfo  counted    8\r\n");
  EXPECT_EQ(ReadText(FDir / "exceptions.log"), "Info  counted    7 [: ]\r\n");
}

TEST_F(FrontEnd, StopDeliversEveryAcceptedRecordWhileThreadsLogAndLaterCallsDoNothing) {
  kmlog::Host host = Start();
  kmlog::Logger queued = host.logger("queued");
  std::atomic<bool> go{false};
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 10000 && queued.enabled(kmlog::Level::info); ++i, ++calls)
        queued.info("thread {} record {}", t, i);
    });
  go = true;
  while (calls < 2000) std::this_thread::yield();
  host.stop();  // while the threads are logging
  for (auto& t : threads) t.join();
  queued.info("after stop {}", 1);
  EXPECT_FALSE(queued.enabled(kmlog::Level::info));
  host.stop();
  EXPECT_THROW(host.logger("queued"), kmlog::Error);

  // Every line is whole; the records of each thread arrive in order, and none after stop.
  std::istringstream lines(ReadText(FDir / "front.log"));
  std::string line;
  int next[4] = {0, 0, 0, 0};
  while (std::getline(lines, line)) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "Info  thread %d record %d\r", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < 4) << line;
    EXPECT_EQ(i, next[t]++) << line;
  }
  EXPECT_GT(next[0] + next[1] + next[2] + next[3], 0);
}

TEST_F(FrontEnd, SetLevelTakesThatLevelAndEveryOneAbove) {
  kmlog::Logger quiet;
  {
    kmlog::Host host = Start();
    quiet = host.logger("quiet");  // errors and fatals, as a logger is by default
    quiet.info("not written");
    quiet.setLevel(kmlog::Level::info);
    EXPECT_FALSE(quiet.enabled(kmlog::Level::debug));
    EXPECT_TRUE(quiet.enabled(kmlog::Level::info));
    quiet.debug("not written");
    quiet.info("info from now on");
    quiet.warn("warn too");
    host.logger("quiet").setLevel(kmlog::Level::fatal);  // the logger, not the copy
    quiet.error("not written");
    quiet.fatal("fatal only");
  }
  quiet.setLevel(kmlog::Level::debug);  // after stop: nothing
  EXPECT_FALSE(quiet.enabled(kmlog::Level::debug));
  kmlog::Logger().setLevel(kmlog::Level::debug);
  EXPECT_EQ(ReadText(FDir / "front.log"),
            "Info  info from now on\r\nWarn  warn too\r\nFatal fatal only\r\n");
}

TEST_F(FrontEnd, FlushHandsEveryAcceptedRecordToItsAppendersBeforeItReturns) {
  kmlog::Host host = Start();
  const kmlog::Logger queued = host.logger("queued");
  for (int i = 0; i < 500; ++i) queued.info("record {}", i);
  ASSERT_TRUE(host.flush(std::chrono::milliseconds::max()));  // for ever, not at once
  // Written while the host still runs: the file has every record now.
  std::istringstream lines(ReadText(FDir / "front.log"));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) EXPECT_EQ(line, fmt::format("Info  record {}\r", count++));
  EXPECT_EQ(count, 500);
  host.stop();
  EXPECT_TRUE(host.flush(std::chrono::milliseconds(0)));
}

TEST_F(FrontEnd, TheBuiltInHostLogsToTheConsoleAndADailyFile) {
  kmlog::HostOptions options;
  options.baseDirectory = FDir.string();
  ::testing::internal::CaptureStdout();
  {
    kmlog::Host host = kmlog::Host::builtIn(options);
    host.logger().debug("built in, {} levels", 5);
    host.logger("async").warn("through the queue");
  }
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find(" Debug built in, 5 levels"), std::string::npos) << console;
  EXPECT_NE(console.find(" Warn  through the queue"), std::string::npos) << console;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(FDir / "logs")) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string().rfind("kmhost-", 0), 0u) << files[0];
  const std::string daily = ReadText(files[0]);
  EXPECT_NE(daily.find(" Debug built in, 5 levels\r\n"), std::string::npos) << daily;
  EXPECT_NE(daily.find(" Warn  through the queue\r\n"), std::string::npos) << daily;
}

size_t LineCount(const fs::path& P) {
  std::istringstream lines(ReadText(P));
  size_t n = 0;
  for (std::string line; std::getline(lines, line);) ++n;
  return n;
}

// A record waits once per appender: the first appender's file misses the pairs dropped before a
// record's last, the second's misses exactly the records dropped.
TEST_F(FrontEnd, AStopWithADeadlineReturnsTheRecordsAndPairsItDropped) {
  constexpr size_t kRecords = 20000;
  kmlog::Host host = Start();
  kmlog::Logger twice = host.logger("twice");
  for (size_t i = 0; i < kRecords; ++i) twice.info("record {}", i);
  const kmlog::Dropped dropped = host.stop(std::chrono::milliseconds(0));
  EXPECT_EQ(LineCount(FDir / "front.log") + (dropped.pairs - dropped.records), kRecords);
  EXPECT_EQ(LineCount(FDir / "exceptions.log") + dropped.records, kRecords);
  EXPECT_LE(dropped.records, dropped.pairs);
  const kmlog::Dropped again = host.stop(std::chrono::milliseconds(0));
  EXPECT_EQ(again.records + again.pairs, 0u);
}

TEST_F(FrontEnd, ReportsWhatCannotStartAsKmlogErrors) {
  kmlog::HostOptions options;
  try {
    kmlog::Host::fromText(R"({ "objects": [ { "id": "a", "class": "TNope" } ] })", options);
    ADD_FAILURE() << "an unknown class started a host";
  } catch (const kmlog::Error& e) {
    ASSERT_EQ(e.problems().size(), 1u);
    EXPECT_NE(e.problems()[0].find("Class TNope not found"), std::string::npos) << e.what();
  }
  EXPECT_THROW(kmlog::Host::fromFile((FDir / "missing.json").string(), options), kmlog::Error);
  options.modulePath = (FDir / "libNoSuchModule.so").string();
  EXPECT_THROW(kmlog::Host::fromText(kConfig, options), kmlog::Error);
  kmlog::Host host = Start();
  EXPECT_THROW(host.logger("nobody"), kmlog::Error);
  kmlog::Logger none;
  none.fatal("a default logger drops {}", "this");
  EXPECT_FALSE(none.enabled(kmlog::Level::fatal));
}

TEST_F(FrontEnd, LeavesTheApplicationsOwnNamesAlone) {
  {
    kmlog::Host host = Start();
    try {
      throw Exception{42};
    } catch (const Exception& e) {
      host.logger().info("{}", Format("own", e.Code));
    }
    // fmt raises and the front end catches its format_error here, beside the program's names.
    host.logger().info(kmlog::runtimeFormat("{:d}"), "x");
  }
  EXPECT_EQ(ReadText(FDir / "front.log"),
            "Info  own#42\r\n"
            "Info  {:d} [format error: invalid type specifier]\r\n");
  EXPECT_EQ(gOwnCalls, 0) << "the run time called the program's Now or Sleep";
  Sleep(0);
  EXPECT_EQ(Now(), 0.0);
  EXPECT_EQ(gOwnCalls, 2);
}

}  // namespace
