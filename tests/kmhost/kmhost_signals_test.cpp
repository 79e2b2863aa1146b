// kmhost run as people use it: stopped by a signal mid-stream, reloaded by SIGHUP, behind a
// pipe that closes early, with standard output closed. Each case runs the real program on an
// asynchronous file logger and checks that every line it read reached the file.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& P) {
  std::ifstream in(P, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> out;
  std::istringstream in(Text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
  }
  return out;
}

std::string Numbers(int From, int To) {
  std::string s;
  for (int i = From; i <= To; ++i) s += std::to_string(i) + "\n";
  return s;
}

// An asynchronous logger writing "%m" lines to File, optionally beside a console appender.
std::string Config(const std::string& File, bool Console = false) {
  std::string console = Console ? R"({ "id": "cl", "class": "TPatternLayout",
                     "properties": { "ConversionPattern": "console %m" } },
                   { "id": "console", "class": "TConsoleAppender",
                     "properties": { "Layout": { "ref": "cl" } } },)"
                                : "";
  std::string item = Console ? R"(, { "Name": "console", "Appender": { "ref": "console" } })" : "";
  return R"({ "logger": "main", "objects": [ )" + console +
         R"({ "id": "fl", "class": "TPatternLayout",
                "properties": { "ConversionPattern": "%m" } },
              { "id": "file", "class": "TFileAppender",
                "properties": { "LogFile": ")" +
         File + R"(", "Layout": { "ref": "fl" } } },
              { "id": "main", "class": "TLogger",
                "properties": { "LogCategory": ["lgInfo"], "Async": true,
                  "Appenders": [ { "Name": "file", "Appender": { "ref": "file" } })" +
         item + "] } } ] }";
}

// A collector that takes connections and never answers: the kernel completes them, nobody reads.
class TStalledCollector {
 public:
  TStalledCollector() {
    FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(FFd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(FFd, 64) != 0 ||
        getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    FPort = ntohs(a.sin_port);
  }
  ~TStalledCollector() { close(FFd); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(FPort) + "/"; }

 private:
  int FFd = -1;
  int FPort = 0;
};

// An asynchronous logger with QueueLimit that writes "%m" lines to out.log and then posts each
// record to Url, waiting up to TimeoutMs for an answer.
std::string CollectorConfig(const std::string& Url, int QueueLimit, int TimeoutMs = 120000) {
  return R"({ "logger": "main", "objects": [
      { "id": "fl", "class": "TPatternLayout", "properties": { "ConversionPattern": "%m" } },
      { "id": "file", "class": "TFileAppender",
        "properties": { "LogFile": "out.log", "Layout": { "ref": "fl" } } },
      { "id": "http", "class": "THttpAppender",
        "properties": { "URL": ")" +
         Url + R"(", "Timeout": )" + std::to_string(TimeoutMs) + R"(, "Layout": { "ref": "fl" } } },
      { "id": "main", "class": "TLogger",
        "properties": { "LogCategory": ["lgInfo"], "Async": true, "QueueLimit": )" +
         std::to_string(QueueLimit) + R"(,
          "Appenders": [ { "Name": "file", "Appender": { "ref": "file" } },
                         { "Name": "http", "Appender": { "ref": "http" } } ] } } ] })";
}

// The numbers in "... N accepted record(s) dropped ... (P record-appender pair(s)" of Text.
bool DropCounts(const std::string& Text, long& Records, long& Pairs) {
  size_t at = Text.find(" accepted record(s) dropped");
  if (at == std::string::npos) return false;
  size_t from = Text.find_last_of(' ', at - 1) + 1;
  Records = std::stol(Text.substr(from, at - from));
  size_t open = Text.find(" (", at + 1);
  if (open == std::string::npos) return false;
  Pairs = std::stol(Text.substr(open + 2));
  return true;
}

// A running kmhost whose standard input the test writes; standard output and error go to files.
class TKmhostChild {
 public:
  // With StuckOutput, standard output is a pipe that nobody reads: console writes block once
  // it is full.
  TKmhostChild(const fs::path& Dir, const std::vector<std::string>& Args, bool StuckOutput = false)
      : FDir(Dir) {
    int in[2];
    if (pipe(in) != 0) return;
    if (StuckOutput && pipe(FStuck) != 0) return;
    std::string program = std::string(KMLOG_BIN_DIR) + "/kmhost";
    std::vector<std::string> args{program};
    args.insert(args.end(), Args.begin(), Args.end());
    FPid = fork();
    if (FPid == 0) {
      if (chdir(Dir.c_str()) != 0) _exit(126);
      dup2(in[0], STDIN_FILENO);
      FILE* out = std::fopen("stdout.txt", "w");
      FILE* err = std::fopen("stderr.txt", "w");
      if (!out || !err) _exit(126);
      dup2(StuckOutput ? FStuck[1] : fileno(out), STDOUT_FILENO);
      dup2(fileno(err), STDERR_FILENO);
      close(in[0]);
      close(in[1]);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    FIn = in[1];
    if (StuckOutput) close(FStuck[1]);
  }
  ~TKmhostChild() {
    CloseInput();
    if (FPid > 0 && !FWaited) {
      kill(FPid, SIGKILL);
      Wait();
    }
    if (FStuck[0] >= 0) close(FStuck[0]);
  }

  // False once the child stopped reading.
  bool Write(const std::string& Text) {
    for (size_t done = 0; done < Text.size();) {
      ssize_t n = write(FIn, Text.data() + done, Text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }
  void CloseInput() {
    if (FIn >= 0) close(FIn);
    FIn = -1;
  }
  void Signal(int Signo) { kill(FPid, Signo); }
  // The exit status, or -1 when the child was killed.
  int Wait() {
    int status = 0;
    while (waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
    }
    FWaited = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Errors() const { return ReadFile(FDir / "stderr.txt"); }
  std::string Output() const { return ReadFile(FDir / "stdout.txt"); }

 private:
  fs::path FDir;
  pid_t FPid = -1;
  int FIn = -1;
  int FStuck[2] = {-1, -1};
  bool FWaited = false;
};

// Waits (up to ten seconds) until Done holds.
template <class F>
bool WaitFor(F Done) {
  for (int i = 0; i < 1000 && !Done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return Done();
}

class KmhostRun : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);  // writing to a child that stopped reading must fail, not kill us
    FDir = fs::temp_directory_path() /
           ("kmhost_signals_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(FDir);
    fs::create_directories(FDir);
  }
  void TearDown() override { fs::remove_all(FDir); }
  void Write(const std::string& Name, const std::string& Text) {
    std::ofstream(FDir / Name, std::ios::binary) << Text;
  }
  // Runs a bash script in the test directory, with $KMHOST naming the program.
  int Shell(const std::string& Script) {
    Write("script.sh", "cd '" + FDir.string() + "' || exit 99\nKMHOST='" +
                           std::string(KMLOG_BIN_DIR) + "/kmhost'\n" + Script + "\n");
    return std::system(("bash '" + (FDir / "script.sh").string() + "'").c_str());
  }
  size_t LineCount(const std::string& Name) { return Lines(ReadFile(FDir / Name)).size(); }

  fs::path FDir;
};

struct TStopCase {
  const char* Name;
  int Signo;
};

class KmhostStop : public KmhostRun, public ::testing::WithParamInterface<TStopCase> {};

// The program says how many lines it had read; exactly those are in the file.
TEST_P(KmhostStop, DeliversEveryLineReadAndExitsWith128PlusTheSignal) {
  Write("cfg.json", Config("out.log"));
  TKmhostChild child(FDir, {"run", "--config", "cfg.json"});
  std::thread writer([&] { child.Write(Numbers(1, 200000)); });
  ASSERT_TRUE(WaitFor([&] { return fs::exists(FDir / "out.log"); }));
  child.Signal(GetParam().Signo);
  int status = child.Wait();
  writer.join();  // the writes fail once the child is gone; only then is the descriptor closed
  child.CloseInput();
  EXPECT_EQ(status, 128 + GetParam().Signo) << child.Errors();
  std::string err = child.Errors();
  const std::string marker = "stopped reading after ";
  size_t at = err.find(marker);
  ASSERT_NE(at, std::string::npos) << err;
  int read = std::stoi(err.substr(at + marker.size()));
  std::vector<std::string> logged = Lines(ReadFile(FDir / "out.log"));
  std::sort(logged.begin(), logged.end(),
            [](const std::string& A, const std::string& B) { return std::stoi(A) < std::stoi(B); });
  ASSERT_EQ(logged.size(), size_t(read));
  for (int i = 0; i < read; ++i) ASSERT_EQ(logged[size_t(i)], std::to_string(i + 1));
}

INSTANTIATE_TEST_SUITE_P(Signals, KmhostStop,
                         ::testing::Values(TStopCase{"Interrupt", SIGINT},
                                           TStopCase{"Terminate", SIGTERM}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A stop that cannot finish (the console blocks) ends at the second signal, and says so.
TEST_F(KmhostRun, ASecondInterruptDuringTheStopEndsAtOnce) {
  Write("cfg.json", Config("out.log", true));
  TKmhostChild child(FDir, {"run", "--config", "cfg.json"}, true);
  // Once all is written, all but a pipe's worth was read: far more console text than the
  // stuck pipe takes is waiting in the queue.
  ASSERT_TRUE(child.Write(Numbers(1, 100000)));
  child.Signal(SIGINT);
  ASSERT_TRUE(WaitFor([&] { return child.Errors().find("stopped reading") != std::string::npos; }));
  child.Signal(SIGINT);
  EXPECT_EQ(child.Wait(), 130);
  EXPECT_NE(child.Errors().find("kmhost: SIGINT again: exiting without waiting for the queue"),
            std::string::npos)
      << child.Errors();
}

// The stop deadline drops what still waits behind a collector that never answers (each request
// gives up after a second), and says so in records and in pairs: the file appender comes
// first, so a record whose last pair (the collector's) was dropped is counted once as a record.
TEST_F(KmhostRun, AStopDeadlineDropCountsRecordsAndPairsAndExitsWithThree) {
  TStalledCollector collector;
  Write("cfg.json", CollectorConfig(collector.Url(), 0, 1000));
  int rc = Shell("seq 1 1000 | \"$KMHOST\" run --config cfg.json --stop-deadline 1000 2>err.txt");
  ASSERT_TRUE(WIFEXITED(rc)) << rc;
  EXPECT_EQ(WEXITSTATUS(rc), 3);
  const std::string err = ReadFile(FDir / "err.txt");
  long records = 0, pairs = 0;
  ASSERT_TRUE(DropCounts(err, records, pairs)) << err;
  EXPECT_NE(err.find("kmhost: stop deadline reached: "), std::string::npos) << err;
  // Only the few records sent before the deadline got as far as the collector.
  EXPECT_GT(records, 0);
  EXPECT_GE(pairs, records);
  EXPECT_EQ(long(LineCount("out.log")) + (pairs - records), 1000) << err;
}

// An appender's own rules are no stop deadline: sends that fail lose records without exit 3.
TEST_F(KmhostRun, FailedSendsOfAnAppenderAreNoDeadlineDrop) {
  int port = 0;
  {
    TStalledCollector closed;  // its port is refused once it is gone
    std::string url = closed.Url();
    port = std::stoi(url.substr(url.rfind(':') + 1));
  }
  Write("cfg.json", CollectorConfig("http://127.0.0.1:" + std::to_string(port) + "/", 0));
  int rc = Shell("seq 1 100 | \"$KMHOST\" run --config cfg.json --stop-deadline 5000 2>err.txt");
  ASSERT_TRUE(WIFEXITED(rc)) << rc;
  EXPECT_EQ(WEXITSTATUS(rc), 0) << ReadFile(FDir / "err.txt");
  EXPECT_EQ(ReadFile(FDir / "err.txt"), "");
  EXPECT_EQ(LineCount("out.log"), 100u);
}

// While the reader waits for room behind a collector that never answers, SIGTERM is seen at
// once: the waiting line and the rest of the read are queued beyond the bound, the stop runs
// under its deadline and the process ends soon after it, counting what the deadline dropped.
TEST_F(KmhostRun, ATerminateWhileWaitingForRoomStopsWithinTheDeadline) {
  TStalledCollector collector;
  Write("cfg.json", CollectorConfig(collector.Url(), 2));
  TKmhostChild child(FDir, {"run", "--config", "cfg.json", "--stop-deadline", "1000"});
  std::thread writer([&] { child.Write(Numbers(1, 3000)); });
  // The drain holds the first record at the collector; the reader then waits for room.
  ASSERT_TRUE(WaitFor([&] { return LineCount("out.log") >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto signalled = std::chrono::steady_clock::now();
  child.Signal(SIGTERM);
  const int status = child.Wait();
  const auto took = std::chrono::steady_clock::now() - signalled;
  writer.join();
  child.CloseInput();
  EXPECT_EQ(status, 128 + SIGTERM) << child.Errors();
  // The deadline plus one second; a little more for a loaded machine, far below the two
  // minutes the collector's request would wait.
  EXPECT_LT(took, std::chrono::milliseconds(1000 + 1000 + 1500));
  const std::string err = child.Errors();
  EXPECT_NE(err.find("kmhost: SIGTERM: stopped reading after "), std::string::npos) << err;
  // Either the request saw the deadline and the stop counted the rest, or the stop was cut
  // short just after its deadline; both say what was dropped.
  EXPECT_NE(err.find(" accepted record(s) dropped"), std::string::npos) << err;
}

// Without a deadline the stop waits for the collector; a second SIGTERM ends it at once.
TEST_F(KmhostRun, ASecondTerminateEndsAStopThatWaitsForTheCollector) {
  TStalledCollector collector;
  Write("cfg.json", CollectorConfig(collector.Url(), 2));
  TKmhostChild child(FDir, {"run", "--config", "cfg.json"});
  std::thread writer([&] { child.Write(Numbers(1, 3000)); });
  ASSERT_TRUE(WaitFor([&] { return LineCount("out.log") >= 1; }));
  child.Signal(SIGTERM);
  ASSERT_TRUE(WaitFor([&] { return child.Errors().find("stopped reading") != std::string::npos; }))
      << child.Errors();
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 128 + SIGTERM);
  writer.join();
  child.CloseInput();
  EXPECT_NE(child.Errors().find("kmhost: SIGTERM again: exiting without waiting for the queue"),
            std::string::npos)
      << child.Errors();
}

// A changed configuration takes over at SIGHUP; one that no longer builds leaves it running.
TEST_F(KmhostRun, HangUpSwitchesToTheChangedConfigurationAndKeepsItWhenTheNextIsBroken) {
  Write("cfg.json", Config("first.log"));
  TKmhostChild child(FDir, {"run", "--config", "cfg.json"});
  ASSERT_TRUE(child.Write(Numbers(1, 1000)));
  ASSERT_TRUE(WaitFor([&] { return LineCount("first.log") == 1000; }));
  Write("cfg.json", Config("second.log"));
  child.Signal(SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return child.Errors().find("reloaded") != std::string::npos; }))
      << child.Errors();
  ASSERT_TRUE(child.Write(Numbers(1001, 2000)));
  ASSERT_TRUE(WaitFor([&] { return LineCount("second.log") == 1000; }));
  Write("cfg.json", "{\"objects\": [\n  {\"id\": }]}");
  child.Signal(SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return child.Errors().find("stays") != std::string::npos; }));
  ASSERT_TRUE(child.Write(Numbers(2001, 3000)));
  child.CloseInput();
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(ReadFile(FDir / "first.log"), [] {
    std::string s;
    for (int i = 1; i <= 1000; ++i) s += std::to_string(i) + "\r\n";
    return s;
  }());
  std::vector<std::string> second = Lines(ReadFile(FDir / "second.log"));
  ASSERT_EQ(second.size(), 2000u);
  EXPECT_EQ(second.front(), "1001");
  EXPECT_EQ(second.back(), "3000");
  EXPECT_NE(child.Errors().find("cfg.json:2:10: malformed JSON: invalid value"), std::string::npos)
      << child.Errors();
}

// A reader that goes away early takes the console's output, not the records.
TEST_F(KmhostRun, APipeClosedByTheReaderLosesNoRecord) {
  Write("cfg.json", Config("out.log", true));
  int rc = Shell(
      "seq 1 100000 | \"$KMHOST\" run --config cfg.json | head -1 >head.txt; "
      "exit ${PIPESTATUS[1]}");
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << rc;
  EXPECT_EQ(ReadFile(FDir / "head.txt"), "console 1\r\n");
  std::vector<std::string> logged = Lines(ReadFile(FDir / "out.log"));
  ASSERT_EQ(logged.size(), 100000u);
  EXPECT_EQ(logged.back(), "100000");
}

// With standard output closed, the file appender's descriptor must not become the console.
TEST_F(KmhostRun, ClosedStandardOutputKeepsConsoleTextOutOfTheFile) {
  Write("cfg.json", Config("out.log", true));
  int rc = Shell("seq 1 1000 | \"$KMHOST\" run --config cfg.json >&-");
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << rc;
  std::vector<std::string> logged = Lines(ReadFile(FDir / "out.log"));
  ASSERT_EQ(logged.size(), 1000u);
  for (const std::string& l : logged) ASSERT_EQ(l.find("console"), std::string::npos) << l;
}

}  // namespace
