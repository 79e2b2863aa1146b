#include "platform/host/KMHost_CrashFlush.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/rtl/RtlSysUtils.h"
#include "platform/rtl/RtlSystem.h"

inline namespace kmhost {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr size_t kStackSize = 64 * 1024;

enum TPhase : int { kIdle, kRunning, kDone };

// What the handlers read: set before they are installed, or lock-free atomics.
struct sigaction gPrevious[kSignalCount];
// Ours is in the signal's chain: on top, or below a handler installed after it that passes
// signals on to it. Arming again then installs nothing, or the two would pass to each other.
bool gInChain[kSignalCount] = {};
std::terminate_handler gPreviousTerminate = nullptr;
std::atomic<bool> gArmed{false};
std::atomic<int> gPhase{kIdle};
std::atomic<int64_t> gDeadlineMs{2000};
std::atomic<int64_t> gDeadline{0};  // CLOCK_MONOTONIC nanoseconds, set by the first handler
std::atomic<uint64_t> gDelivered{0};
std::atomic<uint64_t> gLeft{0};
std::atomic<pid_t> gFlushThreadId{0};
std::atomic<bool> gQuit{false};
int gWakeFd = -1;  // the handler's write wakes the flush thread
int gDoneFd = -1;  // readable once the flush thread is done

// Arming and disarming only: no handler and not the flush thread takes it.
std::mutex gArmMutex;
std::thread gFlushThread;

// The host's own threads while armed, by kernel thread id; 0 is a free slot. A flush raises
// their priority and puts it back when it is done.
constexpr size_t kMaxFlushThreads = 256;
std::atomic<pid_t> gFlushThreads[kMaxFlushThreads]{};
struct THurried {
  pid_t Thread;
  int Nice;
};
THurried gHurried[kMaxFlushThreads];  // the flush thread's alone
size_t gHurriedCount = 0;

// The main thread's alternate stack: it outlives any host, so it is never freed.
alignas(64) char gMainThreadStack[kStackSize];

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int IndexOf(int Signal) {
  for (size_t i = 0; i < kSignalCount; ++i)
    if (kSignals[i] == Signal) return int(i);
  return -1;
}

void WriteAll(int Fd, const char* Text, size_t Length) {
  while (Length > 0) {
    const ssize_t n = write(Fd, Text, Length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    Text += n;
    Length -= size_t(n);
  }
}

// Decimal digits without the C library's formatting, which a signal handler may not call.
char* AppendNumber(char* Out, uint64_t Value) {
  char digits[20];
  int n = 0;
  do digits[n++] = char('0' + Value % 10);
  while ((Value /= 10) != 0);
  while (n > 0) *Out++ = digits[--n];
  return Out;
}

char* AppendText(char* Out, const char* Text) {
  while (*Text) *Out++ = *Text++;
  return Out;
}

void Report(int Signal) {
  char line[160];
  char* p = AppendText(line, "kmlog: ");
  if (Signal) {
    p = AppendText(p, "signal ");
    p = AppendNumber(p, uint64_t(Signal));
  } else {
    p = AppendText(p, "std::terminate");
  }
  p = AppendText(p, ": ");
  p = AppendNumber(p, gDelivered.load());
  p = AppendText(p, " record(s) delivered, ");
  p = AppendNumber(p, gLeft.load());
  p = AppendText(p, " left\n");
  WriteAll(STDERR_FILENO, line, size_t(p - line));
}

void WaitForFlush() {
  int64_t deadline = 0;
  // A second thread may get here before the first has set the deadline.
  while ((deadline = gDeadline.load()) == 0) poll(nullptr, 0, 1);
  for (;;) {
    if (gPhase.load() == kDone) return;
    const int64_t remaining = deadline - NowNs();
    if (remaining <= 0) return;
    pollfd done{gDoneFd, POLLIN, 0};
    poll(&done, 1, int(remaining / 1000000) + 1);
  }
}

// Async-signal-safe: atomics, write, poll and clock_gettime only. The first caller starts the
// flush; a thread that faults meanwhile waits for the same end; once done, nothing flushes
// again (the SIGABRT that follows a terminate).
void FlushAndReport(int Signal) {
  if (!gArmed.load()) return;
  int phase = kIdle;
  const bool first = gPhase.compare_exchange_strong(phase, kRunning);
  if (first) {
    LogCallsRefused.store(true);
    gDeadline.store(NowNs() + gDeadlineMs.load() * 1000000);
    const uint64_t one = 1;
    WriteAll(gWakeFd, reinterpret_cast<const char*>(&one), sizeof one);
  } else if (phase == kDone) {
    return;
  }
  // The flush thread itself faulting waits for nobody: it would only wait for itself.
  if (gettid() != gFlushThreadId.load()) WaitForFlush();
  if (first) Report(Signal);
}

// The previous disposition decides the end. A fault the kernel raised recurs when the handler
// returns, at the same instruction; a sent signal, and SIGABRT, are raised again and arrive
// once the handler returns (the signal is blocked while it runs).
void PassOn(int Signal, const siginfo_t* Info) {
  const int index = IndexOf(Signal);
  if (index < 0) return;
  sigaction(Signal, &gPrevious[index], nullptr);
  gInChain[index] = false;
  const bool fault = Info && Info->si_code > 0 && Signal != SIGABRT;
  if (!fault) raise(Signal);
}

void OnFatalSignal(int Signal, siginfo_t* Info, void*) {
  const int savedErrno = errno;
  FlushAndReport(Signal);
  PassOn(Signal, Info);
  errno = savedErrno;
}

[[noreturn]] void OnTerminate() {
  FlushAndReport(0);
  if (gPreviousTerminate) gPreviousTerminate();
  std::abort();
}

// The lowest nice value the process may give a thread: -20 with CAP_SYS_NICE, otherwise
// 20 minus RLIMIT_NICE (so 20 by default: no raise at all).
bool RaisePriority(pid_t Thread, int Nice) {
  if (setpriority(PRIO_PROCESS, id_t(Thread), -20) == 0) return true;
  rlimit limit{};
  if (getrlimit(RLIMIT_NICE, &limit) != 0) return false;
  const int lowest = 20 - int(std::min<rlim_t>(limit.rlim_cur, 40));
  return lowest < Nice && setpriority(PRIO_PROCESS, id_t(Thread), lowest) == 0;
}

void FlushLoop() {
  TCrashFlushThread self;
  gFlushThreadId.store(gettid());
  for (;;) {
    uint64_t value = 0;
    const ssize_t n = read(gWakeFd, &value, sizeof value);
    if (n < 0 && errno == EINTR) continue;
    if (n != sizeof value) return;
    if (gQuit.load()) return;
    if (gPhase.load() != kRunning) continue;
    HurryCrashFlushThreads();
    try {
      RunCrashFlushes(gDeadline.load(), gDelivered, gLeft);
    } catch (...) {
      // discarded on purpose: the handler reports what was counted
    }
    UnhurryCrashFlushThreads();  // a prior handler may let the process go on
    gPhase.store(kDone);
    const uint64_t one = 1;
    WriteAll(gDoneFd, reinterpret_cast<const char*>(&one), sizeof one);
  }
}

bool OursInstalled(int Signal) {
  struct sigaction current {};
  sigaction(Signal, nullptr, &current);
  return (current.sa_flags & SA_SIGINFO) && current.sa_sigaction == &OnFatalSignal;
}

void InstallHandlers() {
  struct sigaction ours {};
  ours.sa_sigaction = &OnFatalSignal;
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&ours.sa_mask);
  for (size_t i = 0; i < kSignalCount; ++i)
    if (!gInChain[i]) gInChain[i] = sigaction(kSignals[i], &ours, &gPrevious[i]) == 0;
  const std::terminate_handler previous = std::set_terminate(&OnTerminate);
  if (previous != &OnTerminate) gPreviousTerminate = previous;
}

void RestoreHandlers() {
  for (size_t i = 0; i < kSignalCount; ++i)
    if (gInChain[i] && OursInstalled(kSignals[i]))
      gInChain[i] = sigaction(kSignals[i], &gPrevious[i], nullptr) != 0;
  if (std::get_terminate() == &OnTerminate) std::set_terminate(gPreviousTerminate);
}

void GiveMainThreadAStack() {
  if (gettid() != getpid()) return;  // only the main thread can give itself one
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
  stack_t stack{};
  stack.ss_sp = gMainThreadStack;
  stack.ss_size = sizeof gMainThreadStack;
  sigaltstack(&stack, nullptr);
}

void CloseDescriptors() {
  for (int* fd : {&gWakeFd, &gDoneFd})
    if (*fd >= 0) close(std::exchange(*fd, -1));
}

}  // namespace

void ArmCrashFlush(int64_t DeadlineMs) {
  std::lock_guard guard(gArmMutex);
  constexpr int64_t kLongest = 24 * 3600 * 1000;  // keeps the nanoseconds in range
  gDeadlineMs.store(std::clamp<int64_t>(DeadlineMs, 0, kLongest));
  if (gArmed.load()) return;
  gWakeFd = eventfd(0, EFD_CLOEXEC);
  gDoneFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (gWakeFd < 0 || gDoneFd < 0) {
    const int error = errno;
    CloseDescriptors();
    throw EOSError("Cannot arm the crash flush: " + SysErrorMessage(error));
  }
  gQuit.store(false);
  gPhase.store(kIdle);
  gDeadline.store(0);
  gDelivered.store(0);
  gLeft.store(0);
  LogCallsRefused.store(false);
  gArmed.store(true);  // before the thread starts: it takes a signal stack while armed
  gFlushThread = std::thread(&FlushLoop);
  GiveMainThreadAStack();
  InstallHandlers();
}

void DisarmCrashFlush() {
  std::lock_guard guard(gArmMutex);
  if (!gArmed.load()) return;
  RestoreHandlers();
  gArmed.store(false);
  gQuit.store(true);
  const uint64_t one = 1;
  WriteAll(gWakeFd, reinterpret_cast<const char*>(&one), sizeof one);
  gFlushThread.join();
  gFlushThreadId.store(0);
  CloseDescriptors();
}

bool CrashFlushArmed() {
  return gArmed.load();
}

// Under load the drain gets its turn only every so often, and the deadline runs meanwhile.
void HurryCrashFlushThreads() {
  gHurriedCount = 0;
  for (const std::atomic<pid_t>& slot : gFlushThreads) {
    const pid_t thread = slot.load();
    if (thread == 0) continue;
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, id_t(thread));
    if (errno == 0 && RaisePriority(thread, nice)) gHurried[gHurriedCount++] = {thread, nice};
  }
}

void UnhurryCrashFlushThreads() {
  for (size_t i = 0; i < gHurriedCount; ++i)
    setpriority(PRIO_PROCESS, id_t(gHurried[i].Thread), gHurried[i].Nice);
  gHurriedCount = 0;
}

TCrashFlushThread::TCrashFlushThread() {
  if (!CrashFlushArmed()) return;
  const pid_t self = gettid();
  for (size_t i = 0; i < kMaxFlushThreads && FSlot < 0; ++i) {
    pid_t free = 0;
    if (gFlushThreads[i].compare_exchange_strong(free, self)) FSlot = int(i);
  }
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
  void* memory =
      mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;  // the thread goes on without one
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kStackSize;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(memory, kStackSize);
    return;
  }
  FStack = memory;
}

TCrashFlushThread::~TCrashFlushThread() {
  if (FSlot >= 0) gFlushThreads[FSlot].store(0);
  if (!FStack) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
  munmap(FStack, kStackSize);
}

}  // namespace kmhost
