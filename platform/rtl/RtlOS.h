// RtlOS: the thin OS layer. Only the run time talks to the operating system; module code
// calls these routines. Windows facilities map as docs/PLATFORM.md lists.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rtl/RtlSystem.h"
#include "platform/rtl/RtlVariants.h"

inline namespace kmrtl {

// ---------------------------------------------------------------------------------------------
// Locks and events

// A recursive lock that spins briefly before it blocks (the critical section).
class TRtlCriticalSection {
 public:
  explicit TRtlCriticalSection(uint32_t SpinCount = 4000) : FSpinCount(SpinCount) {}
  TRtlCriticalSection(const TRtlCriticalSection&) = delete;
  TRtlCriticalSection& operator=(const TRtlCriticalSection&) = delete;
  void Enter();
  bool TryEnter();
  void Leave();
  bool HeldByCurrentThread() const;

 private:
  std::mutex FMutex;
  std::atomic<uintptr_t> FOwner{0};  // the holder's pthread_self: no thread-local lookup
  uint32_t FRecursion = 0;
  uint32_t FSpinCount;
};

constexpr uint32_t INFINITE = 0xFFFFFFFFu;
enum TWaitResult : uint8_t { wrSignaled, wrTimeout };

// An event object. Auto-reset by default: a wait that succeeds resets it. Setting an event
// that is already set takes no lock and makes no system call.
class TRtlEvent {
 public:
  explicit TRtlEvent(bool ManualReset = false, bool InitialState = false)
      : FManualReset(ManualReset), FSignaled(InitialState) {}
  TRtlEvent(const TRtlEvent&) = delete;
  TRtlEvent& operator=(const TRtlEvent&) = delete;
  void SetEvent();
  void ResetEvent();
  TWaitResult WaitFor(uint32_t TimeoutMs);
  bool IsSet() const { return FSignaled.load(std::memory_order_acquire); }

 private:
  bool FManualReset;
  std::atomic<bool> FSignaled;
  std::mutex FMutex;
  std::condition_variable FCond;
};

// An event handle as host interfaces pass it.
using THandle = TRtlEvent*;

// ---------------------------------------------------------------------------------------------
// Clock, ticks, ids, command line

// Milliseconds of the monotonic clock as an unsigned 32-bit number (wraps).
uint32_t GetTickCount();
// Test hooks: a replacement for the tick count and for the clock behind Now (nullptr: real).
void SetTickCountHook(uint32_t (*Hook)());
void SetNowHook(TDateTime (*Hook)());
// The system clock, local time, millisecond resolution: the millisecond of CLOCK_REALTIME at
// the call. Read through the cycle counter where the kernel's clock runs on it and that costs
// less, re-anchored on CLOCK_REALTIME every 10 ms and near each millisecond's edge, so a step
// of the clock is followed within 10 ms.
TDateTime RealNow();
// Test hook: the readings behind RealNow, CLOCK_REALTIME in ns and a counter (none: not
// used); nullptr restores the system's. Resets the calling thread's anchor.
void SetClockReadingsHook(int64_t (*RealtimeNs)(), uint64_t (*Ticks)());

// 128 random bits drawn for this process when the run time is loaded (getrandom), drawn
// again in the child of a fork: beside a record's sequence they tell it from every record of
// every other process, on this machine or another, whatever its pid.
struct TProcessRandomId {
  uint64_t High = 0;
  uint64_t Low = 0;
};
TProcessRandomId ProcessRandomId();
// A number no other call in this process gives (not in time order across threads). Each
// thread takes them from a block of its own, so a call touches a shared counter once a block;
// a forked child goes on with its parent's blocks, under its own ProcessRandomId.
uint64_t NextRecordSequence();

uint32_t GetCurrentThreadId();   // gettid(); the main thread's id is the process id
uint32_t GetCurrentProcessId();  // getpid()
void Sleep(uint32_t Milliseconds);

// The process's arguments (from /proc/self/cmdline) joined by blanks, and one by one.
std::string CmdLine();
int ParamCount();                 // arguments after the program name
std::string ParamStr(int Index);  // 0: the program as started
std::string ExecutablePath();     // /proc/self/exe

// ---------------------------------------------------------------------------------------------
// Modules

HMODULE ModuleOfAddress(const void* Address);          // load address of the containing object
std::string ModulePathOfAddress(const void* Address);  // its full path
std::string GetModuleFileName(HMODULE Module);         // full path of a loaded object
// Keeps the loaded object holding Address mapped until the process ends, whatever unloads it
// pulls in; false when it cannot be found.
bool PinModuleOfAddress(const void* Address);

// ---------------------------------------------------------------------------------------------
// Files, directories, environment

bool FileExists(const std::string& FileName);
bool DirectoryExists(const std::string& Directory);
// Creates every missing parent, each with Mode (less the umask).
bool ForceDirectories(const std::string& Directory, uint32_t Mode = 0777);
bool DeleteFile(const std::string& FileName);
// Renames a file, replacing a file of the new name; false (GetLastError) on failure.
bool RenameFile(const std::string& OldName, const std::string& NewName);
// Which file a name or an open handle refers to: equal ids are the same file.
struct TFileId {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  bool operator==(const TFileId&) const = default;
};
bool GetFileId(const std::string& FileName, TFileId& Id);  // false when there is none
bool GetHandleFileId(int Handle, TFileId& Id);
std::string GetCurrentDir();
std::string GetEnvironmentVariable(const std::string& Name);  // empty when unset
bool SetEnvironmentVariable(const std::string& Name, const std::string& Value);
int GetLastError();  // errno of the last failed call of this layer on this thread
// Whether the process (or the system) has no descriptor left to open a file with.
bool DescriptorsExhausted();

// Raw handle I/O, for the debug trace (which must not depend on the object model).
// Opens for appending, creating with mode 0600; -1 on failure, also when the name is a
// symbolic link.
int FileOpenAppendOrCreate(const std::string& FileName);
bool FileWriteAll(int Handle, const void* Buffer, size_t Count);
void FileClose(int Handle);

// Spool files: opened without following a link and for the owner only (0600).
int FileOpenReadNoFollow(const std::string& FileName);  // -1 on failure
// Reads up to Count bytes; the count read (0 at the end), -1 on failure.
int64_t FileRead(int Handle, void* Buffer, size_t Count);
// An exclusive advisory lock (flock) held while the handle stays open; false when another
// open file holds it (or on failure).
bool FileTryLockExclusive(int Handle);
// The names (not paths) of the directory's entries, "." and ".." left out; false on failure.
bool ListDirectory(const std::string& Directory, std::vector<std::string>& Names);
// Bytes from the kernel's random source (getrandom); false when it cannot give them.
bool GetRandomBytes(void* Buffer, size_t Count);

// ---------------------------------------------------------------------------------------------
// Per-process shared mappings ("/_KalmoraApplicationShared.XXXXXXXX")

// The mapping name for a process: Prefix, ".", eight upper-case hex digits of the pid.
std::string SharedMappingName(const std::string& Prefix, uint32_t ProcessId);

// Test hook: where the trust rule of OpenReadOnly takes this process's start time from
// (nullptr: the real one); false for "unknown", which trusts nothing.
using TProcessStartHook = bool (*)(timespec& Start);
void SetProcessStartHook(TProcessStartHook Hook);

// A POSIX shared-memory object mapped into this process.
class TSharedMapping {
 public:
  TSharedMapping() = default;
  ~TSharedMapping();
  TSharedMapping(const TSharedMapping&) = delete;
  TSharedMapping& operator=(const TSharedMapping&) = delete;

  // Creates (replacing a stale one of the same name) with mode 0600, read-write.
  bool Create(const std::string& Name, size_t Size);
  // Opens read-only, never creating; only trusted when owned by the effective user, not
  // writable by group or others, and either mapped in this process already or made (its
  // change time) since this process started.
  bool OpenReadOnly(const std::string& Name);
  // Unmaps; a creator also removes the name. A name still created at process exit (the
  // object was never destroyed) is removed then.
  void Close();

  void* Data() const { return FData; }
  size_t Size() const { return FSize; }
  bool IsOpen() const { return FData != nullptr; }

 private:
  std::string FName;
  void* FData = nullptr;
  size_t FSize = 0;
  bool FOwner = false;
};

}  // namespace kmrtl
