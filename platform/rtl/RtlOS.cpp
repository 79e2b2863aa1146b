#include "platform/rtl/RtlOS.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "platform/rtl/RtlSysUtils.h"

inline namespace kmrtl {

namespace {
thread_local int tLastError = 0;

int Fail() {
  tLastError = errno;
  return -1;
}

__attribute__((constructor)) void InitMainThreadId() {
  MainThreadID = uint32_t(getpid());
}

// Written before any other thread of the process (or of a forked child) can read it.
TProcessRandomId gProcessRandomId;

void DrawProcessRandomId() {
  if (GetRandomBytes(&gProcessRandomId, sizeof gProcessRandomId)) return;
  // No random source (a seccomp filter, a very old kernel): the clock, the pid and where the
  // loader put us still differ between processes.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  gProcessRandomId.High = uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
  gProcessRandomId.Low = (uint64_t(getpid()) << 32) ^ reinterpret_cast<uintptr_t>(&now);
}

__attribute__((constructor)) void InitProcessRandomId() {
  DrawProcessRandomId();
  pthread_atfork(nullptr, nullptr, &DrawProcessRandomId);
}
}  // namespace

TProcessRandomId ProcessRandomId() {
  return gProcessRandomId;
}

// One thread-local object: each one costs a shared library a lookup call per use.
uint64_t NextRecordSequence() {
  constexpr uint64_t kBlock = 1024;
  static std::atomic<uint64_t> blocks{0};
  struct TBlock {
    uint64_t Next = 0, End = 0;
  };
  thread_local TBlock block;
  TBlock& b = ThreadLocalOnce(block);
  if (b.Next == b.End) {
    b.Next = blocks.fetch_add(kBlock, std::memory_order_relaxed);
    b.End = b.Next + kBlock;
  }
  return b.Next++;
}

int GetLastError() {
  return tLastError;
}

// ---------------------------------------------------------------------------------------------
// Locks and events

namespace {
uintptr_t LockOwnerSelf() {
  return uintptr_t(pthread_self());
}
}  // namespace

void TRtlCriticalSection::Enter() {
  const uintptr_t self = LockOwnerSelf();
  if (FOwner.load(std::memory_order_relaxed) == self) {
    ++FRecursion;
    return;
  }
  bool locked = false;
  for (uint32_t i = 0; i < FSpinCount && !locked; ++i) locked = FMutex.try_lock();
  if (!locked) FMutex.lock();
  FOwner.store(self, std::memory_order_relaxed);
  FRecursion = 1;
}

bool TRtlCriticalSection::TryEnter() {
  const uintptr_t self = LockOwnerSelf();
  if (FOwner.load(std::memory_order_relaxed) == self) {
    ++FRecursion;
    return true;
  }
  if (!FMutex.try_lock()) return false;
  FOwner.store(self, std::memory_order_relaxed);
  FRecursion = 1;
  return true;
}

void TRtlCriticalSection::Leave() {
  if (--FRecursion == 0) {
    FOwner.store(0, std::memory_order_relaxed);
    FMutex.unlock();
  }
}

bool TRtlCriticalSection::HeldByCurrentThread() const {
  return FOwner.load(std::memory_order_relaxed) == LockOwnerSelf();
}

void TRtlEvent::SetEvent() {
  if (FSignaled.load(std::memory_order_acquire)) return;
  {
    std::lock_guard<std::mutex> g(FMutex);
    FSignaled.store(true, std::memory_order_release);
  }
  if (FManualReset)
    FCond.notify_all();
  else
    FCond.notify_one();
}

void TRtlEvent::ResetEvent() {
  FSignaled.store(false, std::memory_order_release);
}

TWaitResult TRtlEvent::WaitFor(uint32_t TimeoutMs) {
  std::unique_lock<std::mutex> lock(FMutex);
  auto ready = [this] { return FSignaled.load(std::memory_order_acquire); };
  if (TimeoutMs == INFINITE)
    FCond.wait(lock, ready);
  else if (!FCond.wait_for(lock, std::chrono::milliseconds(TimeoutMs), ready))
    return wrTimeout;
  if (!FManualReset) FSignaled.store(false, std::memory_order_release);
  return wrSignaled;
}

// ---------------------------------------------------------------------------------------------
// Clock, ticks, ids

namespace {
std::atomic<uint32_t (*)()> gTickHook{nullptr};
std::atomic<TDateTime (*)()> gNowHook{nullptr};
}  // namespace

uint32_t GetTickCount() {
  if (auto hook = gTickHook.load()) return hook();
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

void SetTickCountHook(uint32_t (*Hook)()) {
  gTickHook = Hook;
}
void SetNowHook(TDateTime (*Hook)()) {
  gNowHook = Hook;
}

namespace {

// Where the record's clock reads: CLOCK_REALTIME, and a cycle counter (none: not used).
struct TClockReadings {
  int64_t (*RealtimeNs)();
  uint64_t (*Ticks)();
};

int64_t SystemRealtimeNs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

#if defined(__x86_64__)
uint64_t CycleCounter() {
  return __rdtsc();
}
#endif

// The counter is used only where the kernel's own clock runs on it (so the cores' counters
// agree and the kernel watches them) and where reading it costs well under the clock's read:
// on some virtual machines it traps.
bool CycleCounterPays() {
#if defined(__x86_64__)
  std::ifstream source("/sys/devices/system/clocksource/clocksource0/current_clocksource");
  std::string name;
  if (!(source >> name) || name != "tsc") return false;
  auto cost = [](auto&& Read) {
    uint64_t sink = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000; ++i) sink += uint64_t(Read());
    auto t1 = std::chrono::steady_clock::now();
    asm volatile("" : : "r"(sink));
    return t1 - t0;
  };
  cost(SystemRealtimeNs);  // both warmed up first
  cost(CycleCounter);
  return cost(CycleCounter) * 3 < cost(SystemRealtimeNs) * 2;
#else
  return false;
#endif
}

const TClockReadings& SystemReadings() {
  static const TClockReadings readings {
    &SystemRealtimeNs,
#if defined(__x86_64__)
        CycleCounterPays() ? &CycleCounter : nullptr
#else
        nullptr
#endif
  };
  return readings;
}

std::atomic<const TClockReadings*> gClockReadings{nullptr};  // a test's, or none

// Each thread's view of the clock: the local calendar fields of the last second it saw, and
// its counter's anchor in CLOCK_REALTIME.
struct TThreadClock {
  time_t Second = -1;
  TEncodedSecond Encoded;
  uint64_t AnchorTicks = 0;
  int64_t AnchorNs = 0;
  bool Anchored = false;
  uint64_t NsPerTickQ32 = 0;  // ns per tick, times 2^32; 0: not measured yet
  uint64_t RateTicks = 0;     // where the current rate measurement began
  int64_t RateNs = 0;
};
thread_local TThreadClock tClock;

// A counter reading is trusted for this long after its anchor, and only farther than the
// margin from a millisecond's edge: the rate error and the system clock's slewing (at most
// 500 ppm) stay below 6 us over the interval, so the millisecond is CLOCK_REALTIME's. A step
// of the clock is followed at the next anchor, within the interval.
constexpr int64_t kAnchorNs = 10'000'000;
constexpr int64_t kEdgeMarginNs = 20'000;
constexpr int64_t kRateWindowNs = 1'000'000'000;

// A clock read is paired with the counter only when the two counter reads around it lie this
// close (a few microseconds at any rate a counter runs at): a thread preempted in between
// would anchor the counter a slice of its wait away from the clock.
constexpr uint64_t kAnchorWindowTicks = 10'000;

int64_t Anchor(TThreadClock& Clock, const TClockReadings& R, uint64_t Before) {
  int64_t ns = R.RealtimeNs();
  uint64_t after = R.Ticks();
  for (int tries = 1; after < Before || after - Before > kAnchorWindowTicks; ++tries) {
    if (tries == 3) {
      Clock.Anchored = false;  // no pair to trust: the next reading anchors again
      Clock.NsPerTickQ32 = 0;
      return ns;
    }
    Before = R.Ticks();
    ns = R.RealtimeNs();
    after = R.Ticks();
  }
  const uint64_t ticks = Before + (after - Before) / 2;
  if (Clock.Anchored && Clock.NsPerTickQ32) {
    const int64_t predicted =
        Clock.AnchorNs +
        int64_t((unsigned __int128)(ticks - Clock.AnchorTicks) * Clock.NsPerTickQ32 >> 32);
    // A step, or a rate that no longer holds: measured again from here.
    if (predicted - ns > kEdgeMarginNs / 2 || ns - predicted > kEdgeMarginNs / 2) {
      Clock.NsPerTickQ32 = 0;
      Clock.RateTicks = ticks;
      Clock.RateNs = ns;
    }
  }
  if (!Clock.Anchored) {
    Clock.RateTicks = ticks;
    Clock.RateNs = ns;
  } else if (ns - Clock.RateNs >= (Clock.NsPerTickQ32 ? kRateWindowNs : kAnchorNs) &&
             ticks > Clock.RateTicks) {
    Clock.NsPerTickQ32 =
        uint64_t(((unsigned __int128)(ns - Clock.RateNs) << 32) / (ticks - Clock.RateTicks));
    Clock.RateTicks = ticks;
    Clock.RateNs = ns;
  } else if (ns < Clock.RateNs) {
    Clock.RateTicks = ticks;  // stepped back: the window starts again
    Clock.RateNs = ns;
  }
  Clock.AnchorTicks = ticks;
  Clock.AnchorNs = ns;
  Clock.Anchored = true;
  return ns;
}

// CLOCK_REALTIME in ns, read through the counter where that is exact to the millisecond.
int64_t RecordClockNs(TThreadClock& Clock, const TClockReadings& R) {
  if (!R.Ticks) return R.RealtimeNs();
  const uint64_t ticks = R.Ticks();
  if (Clock.NsPerTickQ32 && Clock.Anchored) {
    const uint64_t elapsed = ticks - Clock.AnchorTicks;
    const int64_t sinceAnchor = int64_t((unsigned __int128)elapsed * Clock.NsPerTickQ32 >> 32);
    if (ticks >= Clock.AnchorTicks && sinceAnchor < kAnchorNs) {
      const int64_t ns = Clock.AnchorNs + sinceAnchor;
      const int64_t inMs = ns % 1000000;
      if (inMs >= kEdgeMarginNs && inMs < 1000000 - kEdgeMarginNs) return ns;
    }
  }
  return Anchor(Clock, R, ticks);
}

}  // namespace

void SetClockReadingsHook(int64_t (*RealtimeNs)(), uint64_t (*Ticks)()) {
  static TClockReadings hooked;
  if (!RealtimeNs) {
    gClockReadings.store(nullptr);
  } else {
    hooked = {RealtimeNs, Ticks};
    gClockReadings.store(&hooked);
  }
  tClock = TThreadClock();
}

TDateTime RealNow() {
  const TClockReadings* hooked = gClockReadings.load(std::memory_order_relaxed);
  TThreadClock& clock = ThreadLocalOnce(tClock);
  const int64_t ns = RecordClockNs(clock, hooked ? *hooked : SystemReadings());
  // Floored: before 1970 the second is the one below.
  const int64_t secsFloor = ns >= 0 ? ns / 1000000000 : -((-ns - 1) / 1000000000) - 1;
  const time_t secs = time_t(secsFloor);
  // localtime_r is the dearest part of a log call's time stamp; within one second the local
  // calendar fields cannot change, so each thread keeps the last second's.
  if (secs != clock.Second) {
    tm local;
    localtime_r(&secs, &local);
    clock.Encoded = EncodeSecond(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                 local.tm_hour, local.tm_min,
                                 local.tm_sec > 59 ? 59 : local.tm_sec);  // leap second
    clock.Second = secs;
  }
  return SecondToDateTime(clock.Encoded, int((ns - secsFloor * 1000000000) / 1000000));
}

TDateTime Now() {
  if (auto hook = gNowHook.load()) return hook();
  return RealNow();
}

// Read lazily rather than by a dynamic initialiser, which adds a guard to every call; no
// thread has id 0.
uint32_t GetCurrentThreadId() {
  static thread_local uint32_t id = 0;
  uint32_t& self = ThreadLocalOnce(id);
  if (self == 0) self = uint32_t(syscall(SYS_gettid));
  return self;
}

uint32_t GetCurrentProcessId() {
  return uint32_t(getpid());
}

void Sleep(uint32_t Milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
}

namespace {
std::vector<std::string> ReadArgs() {
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}
const std::vector<std::string>& Args() {
  static const std::vector<std::string> args = ReadArgs();
  return args;
}
}  // namespace

std::string CmdLine() {
  std::string r;
  for (const std::string& a : Args()) {
    if (!r.empty()) r += ' ';
    r += a;
  }
  return r;
}

int ParamCount() {
  return Args().empty() ? 0 : int(Args().size()) - 1;
}

std::string ParamStr(int Index) {
  if (Index < 0 || Index >= int(Args().size())) return "";
  return Args()[size_t(Index)];
}

std::string ExecutablePath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return "";
  return std::string(buf, size_t(n));
}

// ---------------------------------------------------------------------------------------------
// Modules

HMODULE ModuleOfAddress(const void* Address) {
  Dl_info info;
  if (!Address || !dladdr(Address, &info)) return nullptr;
  return info.dli_fbase;
}

bool PinModuleOfAddress(const void* Address) {
  Dl_info info;
  if (!Address || !dladdr(Address, &info) || !info.dli_fname) return false;
  // The reference taken here is never given back: with RTLD_NODELETE the object stays anyway.
  return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}

namespace {
std::string ResolveModulePath(const std::string& LoadedName) {
  // The main program reports the name it was started by; give its real path.
  if (LoadedName.empty() || LoadedName.find('/') == std::string::npos) return ExecutablePath();
  char real[4096];
  if (realpath(LoadedName.c_str(), real)) return real;
  return LoadedName;
}

// realpath costs microseconds and layouts ask for every record: remember each module's path
// under its load address and the name it was loaded by (a module loaded later at the same
// address has another name, or the same file).
struct TModulePathCache {
  std::mutex Mutex;
  std::map<const void*, std::pair<std::string, std::string>> Paths;
};
TModulePathCache& ModulePaths() {
  static TModulePathCache cache;
  return cache;
}
}  // namespace

std::string ModulePathOfAddress(const void* Address) {
  Dl_info info;
  if (!Address || !dladdr(Address, &info) || !info.dli_fname) return "";
  std::string loaded = info.dli_fname;
  TModulePathCache& cache = ModulePaths();
  {
    std::lock_guard<std::mutex> g(cache.Mutex);
    auto it = cache.Paths.find(info.dli_fbase);
    if (it != cache.Paths.end() && it->second.first == loaded) return it->second.second;
  }
  std::string resolved = ResolveModulePath(loaded);
  std::lock_guard<std::mutex> g(cache.Mutex);
  cache.Paths[info.dli_fbase] = {loaded, resolved};
  return resolved;
}

std::string GetModuleFileName(HMODULE Module) {
  return ModulePathOfAddress(Module);
}

// ---------------------------------------------------------------------------------------------
// Files

bool FileExists(const std::string& FileName) {
  struct stat st;
  return stat(FileName.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DescriptorsExhausted() {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return false;
  }
  return errno == EMFILE || errno == ENFILE;
}

bool DirectoryExists(const std::string& Directory) {
  struct stat st;
  return stat(Directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ForceDirectories(const std::string& Directory, uint32_t Mode) {
  std::string dir = Directory;
  while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  if (dir.empty()) return false;
  if (DirectoryExists(dir)) return true;
  size_t slash = dir.find_last_of("/\\");
  if (slash != std::string::npos && slash > 0 && !ForceDirectories(dir.substr(0, slash), Mode))
    return false;
  if (mkdir(dir.c_str(), mode_t(Mode)) != 0 && errno != EEXIST) return Fail() == 0;
  return DirectoryExists(dir);
}

bool DeleteFile(const std::string& FileName) {
  return unlink(FileName.c_str()) == 0 || Fail() == 0;
}

bool RenameFile(const std::string& OldName, const std::string& NewName) {
  return rename(OldName.c_str(), NewName.c_str()) == 0 || Fail() == 0;
}

bool GetFileId(const std::string& FileName, TFileId& Id) {
  struct stat st;
  if (stat(FileName.c_str(), &st) != 0) return Fail() == 0;
  Id = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
  return true;
}

bool GetHandleFileId(int Handle, TFileId& Id) {
  struct stat st;
  if (fstat(Handle, &st) != 0) return Fail() == 0;
  Id = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
  return true;
}

std::string GetCurrentDir() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

std::string GetEnvironmentVariable(const std::string& Name) {
  const char* v = std::getenv(Name.c_str());
  return v ? v : "";
}

bool SetEnvironmentVariable(const std::string& Name, const std::string& Value) {
  return setenv(Name.c_str(), Value.c_str(), 1) == 0;
}

int FileOpenAppendOrCreate(const std::string& FileName) {
  // The name is predictable: a link planted under it must not redirect the writes, and what
  // is written (a command line) is for the owner only.
  int fd = open(FileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  return fd < 0 ? Fail() : fd;
}

bool FileWriteAll(int Handle, const void* Buffer, size_t Count) {
  const char* p = static_cast<const char*>(Buffer);
  while (Count > 0) {
    ssize_t n = write(Handle, p, Count);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail();
      return false;
    }
    p += n;
    Count -= size_t(n);
  }
  return true;
}

void FileClose(int Handle) {
  if (Handle >= 0) close(Handle);
}

int FileOpenReadNoFollow(const std::string& FileName) {
  int fd = open(FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  return fd < 0 ? Fail() : fd;
}

int64_t FileRead(int Handle, void* Buffer, size_t Count) {
  for (;;) {
    ssize_t n = read(Handle, Buffer, Count);
    if (n >= 0) return n;
    if (errno != EINTR) return Fail();
  }
}

bool FileTryLockExclusive(int Handle) {
  for (;;) {
    if (flock(Handle, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) return Fail() == 0;
  }
}

bool ListDirectory(const std::string& Directory, std::vector<std::string>& Names) {
  DIR* dir = opendir(Directory.c_str());
  if (!dir) return Fail() == 0;
  Names.clear();
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") Names.push_back(std::move(name));
  }
  closedir(dir);
  return true;
}

bool GetRandomBytes(void* Buffer, size_t Count) {
  auto* p = static_cast<char*>(Buffer);
  while (Count > 0) {
    ssize_t n = getrandom(p, Count, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail() == 0;
    }
    p += n;
    Count -= size_t(n);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Shared mappings

namespace {
// The names this process created and has not removed yet. A host that is never destroyed (a
// leaked or function-local static one) still removes its names at process exit. Plain arrays
// and a trivially destructible lock: this outlives every static destructor.
struct TCreatedName {
  pid_t Creator = 0;  // a child forked from the creator leaves the names alone
  char Name[64] = {};
};
constinit std::mutex gCreatedLock;
constinit TCreatedName gCreatedNames[8];

void RememberCreated(const std::string& Name) {
  if (Name.size() >= sizeof(TCreatedName::Name)) return;
  std::lock_guard<std::mutex> lock(gCreatedLock);
  for (TCreatedName& slot : gCreatedNames) {
    if (slot.Creator != 0) continue;
    slot.Creator = getpid();
    std::memcpy(slot.Name, Name.c_str(), Name.size() + 1);
    return;
  }
}

void ForgetCreated(const std::string& Name) {
  std::lock_guard<std::mutex> lock(gCreatedLock);
  for (TCreatedName& slot : gCreatedNames)
    if (slot.Creator != 0 && Name == slot.Name) slot = TCreatedName();
}

__attribute__((destructor)) void RemoveCreatedNames() {
  std::lock_guard<std::mutex> lock(gCreatedLock);
  for (TCreatedName& slot : gCreatedNames) {
    if (slot.Creator == getpid()) shm_unlink(slot.Name);
    slot = TCreatedName();
  }
}

TProcessStartHook gProcessStartHook = nullptr;

// When this process started, on the wall clock: its start in clock ticks since boot (from
// /proc/self/stat) carried over to the real-time clock through the boot-time clock. Ticks
// are cut, so this is at most one tick early, never late: a mapping the process made itself
// always counts as younger.
bool ProcessStartTime(timespec& Start) {
  if (gProcessStartHook) return gProcessStartHook(Start);
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');  // the command name may hold blanks and parentheses
  if (close == std::string::npos) return false;
  const char* p = stat.c_str() + close + 1;
  for (int field = 3; field < 22 && *p; ++field) {  // starttime is field 22
    while (*p == ' ') ++p;
    while (*p && *p != ' ') ++p;
  }
  char* end = nullptr;
  const unsigned long long ticks = std::strtoull(p, &end, 10);
  const long hz = sysconf(_SC_CLK_TCK);
  timespec real, boot;
  if (end == p || hz <= 0 || clock_gettime(CLOCK_REALTIME, &real) != 0 ||
      clock_gettime(CLOCK_BOOTTIME, &boot) != 0)
    return false;
  const long double age = (boot.tv_sec + boot.tv_nsec / 1e9L) - (long double)ticks / hz;
  const long double start = (real.tv_sec + real.tv_nsec / 1e9L) - age;
  Start.tv_sec = time_t(std::floor(start));
  Start.tv_nsec = long((start - std::floor(start)) * 1e9L);
  return true;
}

// File times come from the kernel's coarse clock, which lags the real-time clock by up to a
// scheduler tick: a mapping made in the process's first milliseconds may carry a change time
// a little before its start. A pid is not reused that fast.
constexpr long kChangeTimeSlackNs = 100'000'000;

bool MadeSince(const timespec& Changed, const timespec& Start) {
  const long double changed = Changed.tv_sec + Changed.tv_nsec / 1e9L;
  const long double start = Start.tv_sec + Start.tv_nsec / 1e9L;
  return changed >= start - kChangeTimeSlackNs / 1e9L;
}
// True when this process has the object of St mapped already (its host keeps its mapping
// mapped): then it is this process's own, whatever the wall clock did since it was made.
bool MappedHere(const struct stat& St) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    // address perms offset major:minor inode [path]
    if (std::sscanf(line.c_str(), "%*s %*s %*s %x:%x %llu", &major, &minor, &inode) == 3 &&
        inode == St.st_ino && major == ::major(St.st_dev) && minor == ::minor(St.st_dev))
      return true;
  }
  return false;
}
}  // namespace

void SetProcessStartHook(TProcessStartHook Hook) {
  gProcessStartHook = Hook;
}

std::string SharedMappingName(const std::string& Prefix, uint32_t ProcessId) {
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08X", ProcessId);
  return Prefix + "." + digits;
}

TSharedMapping::~TSharedMapping() {
  Close();
}

bool TSharedMapping::Create(const std::string& Name, size_t Size) {
  Close();
  shm_unlink(Name.c_str());  // a stale object of a process that had our pid
  int fd = shm_open(Name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail() == 0;
  if (fchmod(fd, 0600) != 0 || ftruncate(fd, off_t(Size)) != 0) {
    Fail();
    close(fd);
    shm_unlink(Name.c_str());
    return false;
  }
  void* p = mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) {
    Fail();
    shm_unlink(Name.c_str());
    return false;
  }
  FName = Name;
  FData = p;
  FSize = Size;
  FOwner = true;
  RememberCreated(Name);
  return true;
}

bool TSharedMapping::OpenReadOnly(const std::string& Name) {
  Close();
  int fd = shm_open(Name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return Fail() == 0;
  // One left behind by an earlier process with our pid (a host that crashed) would name an
  // address of that process: only a mapping this process has mapped already, or one made
  // since it started, counts.
  struct stat st;
  timespec started;
  bool trusted = fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 022) == 0 &&
                 st.st_size > 0 &&
                 (MappedHere(st) || (ProcessStartTime(started) && MadeSince(st.st_ctim, started)));
  if (!trusted) {
    close(fd);
    return false;
  }
  void* p = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return Fail() == 0;
  FName = Name;
  FData = p;
  FSize = size_t(st.st_size);
  FOwner = false;
  return true;
}

void TSharedMapping::Close() {
  if (FData) munmap(FData, FSize);
  if (FOwner && !FName.empty()) {
    shm_unlink(FName.c_str());
    ForgetCreated(FName);
  }
  FData = nullptr;
  FSize = 0;
  FOwner = false;
  FName.clear();
}

}  // namespace kmrtl
