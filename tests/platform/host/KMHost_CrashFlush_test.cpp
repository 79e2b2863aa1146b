// The crash flush: an application with the flush on dies in each way a process dies, as a
// real child process; what it accepted is in its file, it ends by the signal it would have
// ended by, and a handler installed before the host still runs, once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/KMHost.h"
#include "platform/host/KMHost_CrashFlush.h"
#include "tests/support/ChildProcess.h"

namespace {

namespace fs = std::filesystem;

constexpr int kThreads = 2;
constexpr int kRecords = 500;

// The sanitizers' own handlers would end these children by an exit code instead of the signal;
// with the flush they are only the previous disposition, so they are turned off for them.
void LeaveFatalSignalsToTheChildren() {
  for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* old = std::getenv(name);
    std::string value = old ? std::string(old) + ":" : std::string();
    value += "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
    setenv(name, value.c_str(), 1);
  }
}

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct TCrashCase {
  std::string Name;
  std::string Kind;
  std::string Mode;
  std::string Prior;
  int Signal;
};

class CrashProbe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { LeaveFatalSignalsToTheChildren(); }
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    FDir = fs::temp_directory_path() / ("kmlog-crash-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(FDir);
    fs::create_directories(FDir);
  }
  void TearDown() override { fs::remove_all(FDir); }

  TChildResult Run(const std::vector<std::string>& Extra) {
    std::vector<std::string> args = {"--module=" KMLOG_MODULE_PATH, "--dir=" + FDir.string()};
    args.insert(args.end(), Extra.begin(), Extra.end());
    return RunChildProcess(KMLOG_BIN_DIR "/KMLogCrashProbe", args);
  }
  // The file's lines, each checked for the record's whole shape.
  long Records() {
    std::ifstream in(FDir / "crash.log", std::ios::binary);
    long n = 0;
    for (std::string line; std::getline(in, line); ++n) {
      long t = -1, i = -1;
      char end = 0;
      const int got = std::sscanf(line.c_str(), "t%ld r%ld%c", &t, &i, &end);
      EXPECT_TRUE(t >= 0 && i >= 0 && (got == 2 || (got == 3 && end == '\r')))
          << "torn or foreign line: " << line;
    }
    return n;
  }
  // The counts of the one "kmlog: WHAT: F record(s) delivered, L left" line; false without it.
  static bool Report(const std::string& Errors, const std::string& What, long& Delivered,
                     long& Left) {
    const size_t at = Errors.find("kmlog: " + What + ": ");
    if (at == std::string::npos) return false;
    char end = 0;
    return std::sscanf(Errors.c_str() + at + 9 + What.size(), "%ld record(s) delivered, %ld left%c",
                       &Delivered, &Left, &end) == 3 &&
           end == '\n';
  }
  static long Count(const std::string& Text, const std::string& Part) {
    long n = 0;
    for (size_t at = Text.find(Part); at != std::string::npos; at = Text.find(Part, at + 1)) ++n;
    return n;
  }

  fs::path FDir;
};

class CrashFlush : public CrashProbe, public ::testing::WithParamInterface<TCrashCase> {};

std::vector<TCrashCase> Cases() {
  struct TKind {
    const char* Name;
    int Signal;
  };
  // SEGV, BUS, FPE and ILL each from a real fault; "sent" is a SIGSEGV sent by kill.
  const TKind kinds[] = {{"segv", SIGSEGV}, {"bus", SIGBUS},    {"fpe", SIGFPE},
                         {"ill", SIGILL},   {"abort", SIGABRT}, {"terminate", SIGABRT},
                         {"sent", SIGSEGV}};
  std::vector<TCrashCase> cases;
  for (const TKind& kind : kinds)
    for (const char* mode : {"sync", "async"})
      for (const char* prior : {"none", "counting"})
        cases.push_back({std::string(kind.Name) + "_" + mode + "_" + prior, kind.Name, mode, prior,
                         kind.Signal});
  // A stack overflow of the main thread; a prior handler without a stack of its own could not
  // run there, so it has none.
  for (const char* mode : {"sync", "async"})
    cases.push_back({std::string("overflow_") + mode + "_none", "overflow", mode, "none", SIGSEGV});
  return cases;
}

TEST_P(CrashFlush, DeliversTheAcceptedAndEndsAsBefore) {
  const TCrashCase& c = GetParam();
  TChildResult r =
      Run({"--kind=" + c.Kind, "--mode=" + c.Mode, "--prior=" + c.Prior,
           "--threads=" + std::to_string(kThreads), "--records=" + std::to_string(kRecords)});
  EXPECT_EQ(r.Signal, c.Signal) << r.Errors;
  EXPECT_EQ(r.ExitCode, -1);
  auto values = ParseKeyValues(r.Output);
  ASSERT_EQ(values["accepted"], std::to_string(kThreads * kRecords)) << r.Output << r.Errors;
  EXPECT_EQ(Records(), kThreads * kRecords);
  const std::string prior = "prior=" + std::to_string(c.Signal) + "\n";
  EXPECT_EQ(Count(r.Output, prior), c.Prior == "counting" ? 1 : 0) << r.Output;
  // One line, whatever followed the flush (the SIGABRT after a terminate flushes nothing).
  const std::string what =
      c.Kind == "terminate" ? "std::terminate" : "signal " + std::to_string(c.Signal);
  EXPECT_EQ(Count(r.Errors, "kmlog: "), 1) << r.Errors;
  long delivered = -1, left = -1;
  EXPECT_TRUE(Report(r.Errors, what, delivered, left)) << r.Errors;
  EXPECT_EQ(left, 0);
  if (c.Mode == "sync") {
    EXPECT_EQ(delivered, 0);  // written at each call
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, CrashFlush, ::testing::ValuesIn(Cases()),
                         [](const auto& Info) { return Info.param.Name; });

// The flush cannot finish: the crashed thread holds the appender's lock inside a layout's
// Format, or the thread that crashed is the drain's own. The deadline ends it.
TEST_F(CrashProbe, StuckFlushEndsAtTheDeadline) {
  constexpr int64_t kDeadlineMs = 300;
  for (const char* kind : {"format", "drain"}) {
    SCOPED_TRACE(kind);
    fs::remove(FDir / "crash.log");
    TChildResult r =
        Run({"--kind=" + std::string(kind), "--mode=async", "--records=" + std::to_string(kRecords),
             "--deadline=" + std::to_string(kDeadlineMs)});
    const int64_t end = NowNs();
    EXPECT_EQ(r.Signal, SIGSEGV) << r.Errors;
    auto values = ParseKeyValues(r.Output);
    ASSERT_TRUE(values.count("fault_at_ns")) << r.Output << r.Errors;
    const int64_t took = (end - std::stoll(values["fault_at_ns"])) / 1000000;
    EXPECT_LE(took, kDeadlineMs + 1000);
    long delivered = -1, left = -1;
    EXPECT_TRUE(Report(r.Errors, "signal 11", delivered, left)) << r.Errors;
    EXPECT_GE(left, 1);  // the record the crash stopped, at least
  }
}

// The front end's option, on the thread that logged.
TEST_F(CrashProbe, FrontEndOption) {
  TChildResult r = Run({"--kind=segv", "--front", "--threads=2", "--records=2000"});
  EXPECT_EQ(r.Signal, SIGSEGV) << r.Errors;
  EXPECT_EQ(Records(), 4000);
  EXPECT_NE(r.Errors.find(", 0 left\n"), std::string::npos) << r.Errors;
}

// In this process: the handlers are the host's only while it runs, and only when asked for.
void Marker(int) {}
void MarkerTerminate() {
  std::abort();
}

TEST(CrashFlushHandlers, AreTheHostsOnlyWhileItRuns) {
  const int signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
  struct sigaction saved[5];
  for (size_t i = 0; i < 5; ++i) {
    struct sigaction marker {};
    marker.sa_handler = &Marker;
    sigaction(signals[i], &marker, &saved[i]);
  }
  const std::terminate_handler savedTerminate = std::set_terminate(&MarkerTerminate);
  const auto handler = [](int Signal) {
    struct sigaction current {};
    sigaction(Signal, nullptr, &current);
    return reinterpret_cast<void*>(current.sa_handler);
  };
  for (bool flush : {false, true}) {
    SCOPED_TRACE(flush ? "crash flush" : "no crash flush");
    THostOptions options;
    options.CrashFlush = flush;
    TKMHost host(options);
    host.Start();
    for (int s : signals) EXPECT_EQ(handler(s) == reinterpret_cast<void*>(&Marker), !flush) << s;
    EXPECT_EQ(std::get_terminate() == &MarkerTerminate, !flush);
    host.Stop();
    for (int s : signals) EXPECT_EQ(handler(s), reinterpret_cast<void*>(&Marker)) << s;
    EXPECT_EQ(std::get_terminate(), &MarkerTerminate);
  }
  std::set_terminate(savedTerminate);
  for (size_t i = 0; i < 5; ++i) sigaction(signals[i], &saved[i], nullptr);
}

// The lowest nice value this process may give one of its threads, tried on a scratch thread.
int LowestNice() {
  int lowest = 0;
  std::thread([&] {
    const int own = getpriority(PRIO_PROCESS, id_t(gettid()));
    lowest = own;
    for (int n = -20; n < own; ++n)
      if (setpriority(PRIO_PROCESS, id_t(gettid()), n) == 0) {
        lowest = n;
        break;
      }
  }).join();
  return lowest;
}

int NiceOf(pid_t Thread) {
  return getpriority(PRIO_PROCESS, id_t(Thread));
}

// A flush raises the host's own threads as far as the process may (the pool's workers and
// its waits, on which the drains run), no other thread, and puts each back afterwards (a
// prior handler may let the process go on).
// The id of the first thread that calls it.
struct TThreadOf {
  std::promise<pid_t> Id;
  std::atomic<bool> Told{false};
  static void Work(void* Self) {
    auto* t = static_cast<TThreadOf*>(Self);
    if (!t->Told.exchange(true)) t->Id.set_value(gettid());
  }
  static void Wait(void* Self, void*, THandle, uint32_t, bool&) { Work(Self); }
};

TEST(CrashFlushPriority, TheHostsThreadsGoFirstWhileAFlushRuns) {
  const int lowest = LowestNice();
  THostOptions options;
  options.CrashFlush = true;
  options.ThreadCount = 1;
  TKMHost host(options);
  host.Start();
  TThreadOf worker, wait;
  host.ThreadPool()->QueueWork(MakeMethod<TWorkProc>(&TThreadOf::Work, &worker));
  TRtlEvent event;
  const TMethod waitCall = MakeMethod<TWaitCallbackProc>(&TThreadOf::Wait, &wait);
  host.ThreadPool()->RegisterWait(waitCall, &event, INFINITE, 0, 0);
  event.SetEvent();
  const pid_t threads[] = {worker.Id.get_future().get(), wait.Id.get_future().get()};
  const int own = NiceOf(gettid());
  for (pid_t t : threads) ASSERT_EQ(NiceOf(t), own);
  HurryCrashFlushThreads();
  for (pid_t t : threads) EXPECT_EQ(NiceOf(t), std::min(lowest, own)) << t;
  EXPECT_EQ(NiceOf(gettid()), own);
  UnhurryCrashFlushThreads();
  for (pid_t t : threads) EXPECT_EQ(NiceOf(t), own) << t;
  host.ThreadPool()->UnregisterWait(waitCall);
  host.Stop();
}

}  // namespace
