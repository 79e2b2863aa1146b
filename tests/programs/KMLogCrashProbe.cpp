// An application that logs through a host with the crash flush on and then dies: by a real
// fault, a sent signal, abort, an exception reaching std::terminate, a fault inside a layout
// while the appender's lock is held, or a fault on the drain's thread. It prints
// "accepted=N" (the log calls that returned) and "fault_at_ns=T" (CLOCK_MONOTONIC) just
// before it dies; a prior handler, when asked for, writes "prior=SIGNAL" each time it runs.
//
//   KMLogCrashProbe --module=PATH --dir=DIR --kind=KIND [--mode=sync|async]
//     [--prior=none|counting] [--threads=N] [--records=N] [--deadline=MS] [--front]
//   KIND: segv bus fpe ill abort terminate sent overflow format drain
#include <fcntl.h>
#include <kmlog/kmlog.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/KMHost_Embed.h"
#include "tests/support/FakeHost.h"
#include "tests/support/ProgramArgs.h"

namespace {

struct TOptions {
  std::string Module, Dir, Kind, Mode = "async", Prior = "none";
  int Threads = 1;
  long Records = 100;
  int64_t Deadline = 2000;
  bool Front = false;
};

TOptions Parse(int argc, char** argv) {
  const TProgramArgs args(argc, argv);
  TOptions o;
  o.Module = args.Text("module");
  o.Dir = args.Text("dir");
  o.Kind = args.Text("kind");
  o.Mode = args.Text("mode", o.Mode);
  o.Prior = args.Text("prior", o.Prior);
  o.Threads = int(args.Number("threads", o.Threads));
  o.Records = long(args.Number("records", o.Records));
  o.Deadline = args.Number("deadline", o.Deadline);
  o.Front = args.Has("front");
  return o;
}

// The async logger "main" and a synchronous "sync" share the one file appender.
std::string Config(bool Async) {
  return std::string(R"({ "logger": "main", "objects": [
    { "id": "layout", "class": "TPatternLayout", "properties": { "ConversionPattern": "%m" } },
    { "id": "file", "class": "TFileAppender",
      "properties": { "LogFile": "crash.log", "Layout": { "ref": "layout" } } },
    { "id": "main", "class": "TLogger",
      "properties": { "LogCategory": ["lgInfo"], "Async": )") +
         (Async ? "true" : "false") + R"(,
                      "Appenders": [ { "Name": "file", "Appender": { "ref": "file" } } ] } },
    { "id": "sync", "class": "TLogger",
      "properties": { "LogCategory": ["lgInfo"],
                      "Appenders": [ { "Name": "file", "Appender": { "ref": "file" } } ] } } ] })";
}

// A layout written by the application: the message "boom" faults inside Format, which the
// appender calls with its lock held.
class TFaultingLayout final : public TFakeKM<ILayout> {
 public:
  std::string Format(ILogData* LogData) override;
  std::string GetContentType() override { return "text/plain"; }
  std::string GetHeader() override { return ""; }
  std::string GetFooter() override { return ""; }
  bool IgnoresException() override { return true; }
};

volatile uintptr_t gBadAddress = 16;

[[gnu::noinline]] void Segfault() {
  *reinterpret_cast<volatile int*>(gBadAddress) = 1;
}

// Runs inside Format just before the fault.
std::function<void()> gBeforeFault;

std::string TFaultingLayout::Format(ILogData* LogData) {
  std::string text = LogData->GetMessage();
  if (text != "boom") return text + "\n";
  if (gBeforeFault) gBeforeFault();
  Segfault();
  return text;
}

void Prior(int Signal) {
  char line[] = "prior=00\n";
  char* end = line + 6;
  if (Signal >= 10) *end++ = char('0' + Signal / 10);
  *end++ = char('0' + Signal % 10);
  *end++ = '\n';
  (void)!write(STDOUT_FILENO, line, size_t(end - line));
  signal(Signal, SIG_DFL);
  raise(Signal);
}

int SignalOf(const std::string& Kind) {
  if (Kind == "bus") return SIGBUS;
  if (Kind == "fpe") return SIGFPE;
  if (Kind == "ill") return SIGILL;
  if (Kind == "abort" || Kind == "terminate") return SIGABRT;
  return SIGSEGV;
}

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void Announce(long Accepted) {
  std::printf("accepted=%ld\nfault_at_ns=%lld\n", Accepted, static_cast<long long>(NowNs()));
  std::fflush(stdout);
}

// Both volatile: with a constant dividend the compiler answers 1 / x without dividing.
volatile int gZero = 0;
volatile int gOne = 1;

// The sanitizer would report the division instead of letting the processor fault.
__attribute__((noinline, no_sanitize("undefined"))) void DivideByZero() {
  gZero = gOne / gZero;
}

void BusError(const std::string& Dir) {
  const std::string name = Dir + "/bus.map";
  const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  void* map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (fd < 0 || map == MAP_FAILED) std::_Exit(3);
  *static_cast<volatile char*>(map) = 1;  // beyond the end of the empty file
}

// Runs into the stack's guard page: the handler has only the alternate stack to run on.
[[gnu::noinline]] int Overflow(int Depth) {
  volatile char frame[1024];
  frame[0] = char(Depth);
  if (gBadAddress == 0) return 0;  // never: the compiler cannot know
  return Overflow(Depth + 1) + frame[0];
}

[[noreturn]] void Terminate() {
  std::thread([] { throw std::runtime_error("unhandled on a thread"); }).join();
  std::_Exit(3);
}

// What dies: the calling thread, except for "drain", where the drain's thread does.
void Die(const std::string& Kind, const std::string& Dir) {
  if (Kind == "segv") Segfault();
  if (Kind == "bus") BusError(Dir);
  if (Kind == "fpe") DivideByZero();
  if (Kind == "ill") __builtin_trap();
  if (Kind == "abort") std::abort();
  if (Kind == "terminate") Terminate();
  if (Kind == "sent") kill(getpid(), SIGSEGV);
  if (Kind == "overflow") Overflow(0);
  for (;;) pause();  // "drain", or a signal on its way
}

long LogFromThreads(const TOptions& O, const std::function<void(int, long)>& Log) {
  std::vector<std::thread> threads;
  for (int t = 0; t < O.Threads; ++t)
    threads.emplace_back([&, t] {
      for (long i = 0; i < O.Records; ++i) Log(t, i);
    });
  for (auto& th : threads) th.join();
  return O.Threads * O.Records;
}

int RunFrontEnd(const TOptions& O) {
  kmlog::HostOptions options;
  options.modulePath = O.Module;
  options.baseDirectory = O.Dir;
  options.crashFlush = true;
  options.crashFlushDeadlineMs = O.Deadline;
  kmlog::Host host = kmlog::Host::fromText(Config(O.Mode == "async"), options);
  kmlog::Logger log = host.logger();
  const long accepted = LogFromThreads(O, [&](int T, long I) {
    const std::string text = "t" + std::to_string(T) + " r" + std::to_string(I);
    log.info(kmlog::runtimeFormat(text));
  });
  Announce(accepted);
  Die(O.Kind, O.Dir);
  return 3;
}

int Run(const TOptions& O) {
  TKMLogHostOptions options;
  options.ModulePath = O.Module;
  options.BaseDirectory = O.Dir;
  options.CrashFlush = true;
  options.CrashFlushDeadlineMs = O.Deadline;
  TKMLogHost host = TKMLogHost::FromText(Config(O.Mode == "async"), options);
  TIntfPtr<ILogger> log = host.Logger();
  static TFaultingLayout faulting;
  if (O.Kind == "format" || O.Kind == "drain")
    Supports<IAppender>(host.Configuration().Find("file"))->SetLayout(&faulting);
  const long accepted = LogFromThreads(O, [&](int T, long I) {
    log->Info("t%d r%d", {T, int64_t(I)});
  });
  Announce(accepted);
  // A record queued while the lock is held: the drain cannot deliver it, so the flush waits.
  gBeforeFault = [&] { log->Info("t9 r0"); };
  if (O.Kind == "format") host.Logger("sync")->Info("boom");
  if (O.Kind == "drain") log->Info("boom");
  Die(O.Kind, O.Dir);
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  const TOptions o = Parse(argc, argv);
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);  // the tests die on purpose, many times
  if (o.Prior == "counting") signal(SignalOf(o.Kind), &Prior);
  try {
    return o.Front ? RunFrontEnd(o) : Run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "KMLogCrashProbe: %s\n", e.what());
    return 1;
  }
}
