// KMHost: the embedding API of the Linux host framework. A TKMHost builds the application
// object graph (application, factory, context, module manager, configuration manager, thread
// pool, async invoker), publishes the host record through the per-process shared mapping
// while started, and loads modules that find it there.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "application/Kalmora_Application_Interfaces.h"

inline namespace kmhost {

#ifndef KM_HOST_API
#define KM_HOST_API __attribute__((visibility("default")))
#endif

// What the host offers to the modules it loads; the defaults are a complete host.
struct THostOptions {
  bool CreateMapping = true;       // false: no shared mapping, modules find no host
  bool OfferHostRecord = true;     // false: the mapping holds a nil record address
  bool OfferStartupRecord = true;  // false: Request(2) gives nil
  bool OfferApplication = true;    // false: the start-up record's Application is nil
  TExceptProc ExceptionHandler = nullptr;
  void (*ModuleFinalized)(HMODULE Module) = nullptr;
  bool OfferMemoryManagerRecord = false;  // true: Request(0) gives the record below
  const TMemoryManager* MemoryManager = nullptr;
  const TMemoryManager* (*GetModuleMemoryManager)(HMODULE Module) = nullptr;
  // When set, the fast-code mapping is created too, holding this record's address.
  const TKMFastCodeRecord* FastCode = nullptr;
  std::string BaseDirectory;  // empty: the current directory; a trailing '/' is added
  std::string Title = "KMHost";
  int32_t ThreadCount = 4;
  // How long a stop may take to deliver what the queues hold; once it has passed, the records
  // still waiting are dropped and counted. Negative: wait for everything.
  int64_t StopDeadlineMs = -1;
  // While started: a fatal signal or std::terminate first delivers what the queues hold,
  // within CrashFlushDeadlineMs, then ends the process as it would have ended without it.
  bool CrashFlush = false;
  int64_t CrashFlushDeadlineMs = 2000;
};

// Error codes of the EFactoryError that the factory's OnError event carries.
inline constexpr int32_t kFactoryErrorClassNotFound = 1;
inline constexpr int32_t kFactoryErrorCreate = 2;
inline constexpr int32_t kFactoryErrorInjectProperty = 3;
inline constexpr int32_t kFactoryErrorCollection = 4;

// One host per process at a time: the mapping name carries the process id. The object graph
// exists from construction; Start publishes it and starts the pool, Stop unloads the modules
// still loaded, removes the mappings and stops the pool, delivering first what the pool's
// drains announced. A module whose objects outlive its unload stays mapped until the last of
// them is released. A process that exits with a started host stops it from an exit handler.
class KM_HOST_API TKMHost {
 public:
  explicit TKMHost(THostOptions Options = {});
  ~TKMHost();
  TKMHost(const TKMHost&) = delete;
  TKMHost& operator=(const TKMHost&) = delete;

  // Raises EInvalidOperation when another host of this process is started, EOSError when
  // the mapping cannot be created.
  void Start();
  // Returns what the stop deadline dropped: the records, and their pairs (a record waits once
  // for each of its appenders). Release, when given, runs first under the same deadline (what
  // the caller lets go of before the modules go). The second form takes the deadline given
  // instead of the options' (negative: wait for everything).
  TDroppedRecords Stop(const std::function<void()>& Release = nullptr);
  TDroppedRecords Stop(const std::function<void()>& Release, int64_t DeadlineMs);
  bool Started() const;

  IApplication* Application();
  IFactory* Factory();
  IApplicationContext* Context();
  IModuleManager* ModuleManager();
  IConfigManager* ConfigManager();
  IThreadPool* ThreadPool();
  IAsyncInvoker* AsyncInvoker();
  const THostOptions& Options() const;

  // Through the module manager (events raised, EOSError with dlerror's text on failure).
  HMODULE LoadModule(const std::string& Path);
  void UnloadModule(HMODULE Module);

  // The records and mapping names as published (for tests that read them back). The
  // records exist whatever the options; the options decide which of them are offered.
  const TKMHostRecord* HostRecord() const;
  TKMMemoryManagerRecord* MemoryManagerRecord() const;
  TKMModuleStartupRecord* StartupRecord() const;
  std::string MappingName() const;
  std::string FastCodeMappingName() const;

 private:
  void StopStarted();
  struct TState;
  std::unique_ptr<TState> FState;
};

// The subscriptions of a host event, in order, as a snapshot (empty for an event that is not
// the host's own).
KM_HOST_API std::vector<TMethod> EventHandlers(IEvent* Event);

// Raises a host event with typed arguments: each handler's Code is called as TProc with its
// Data first. Handlers run on the calling thread, in the order added; the snapshot lets a
// handler remove itself. An exception from a handler reaches the caller.
class TKMEvent;

// One raise of a host event in progress: it takes the snapshot of the handlers, and while it
// lasts a Remove of one of them on another thread waits, so that no handler is called after its
// Remove has returned (an adapter that withdraws itself may then be destroyed at once).
class KM_HOST_API TEventRaise {
 public:
  explicit TEventRaise(IEvent* Event);
  ~TEventRaise();
  TEventRaise(const TEventRaise&) = delete;
  TEventRaise& operator=(const TEventRaise&) = delete;
  const std::vector<TMethod>& Handlers() const { return FHandlers; }

 private:
  TIntfPtr<IEvent> FEventRef;
  TKMEvent* FEvent = nullptr;
  uint64_t FEpoch = 0;
  std::vector<TMethod> FHandlers;
};

template <class TProc, class... A>
void RaiseEvent(IEvent* Event, A&&... Args) {
  if (!Event) return;
  TEventRaise raise(Event);
  for (const TMethod& m : raise.Handlers()) reinterpret_cast<TProc>(m.Code)(m.Data, Args...);
}
template <class TProc, class... A>
void RaiseEvent(const TIntfPtr<IEvent>& Event, A&&... Args) {
  RaiseEvent<TProc>(Event.Get(), std::forward<A>(Args)...);
}

// A counted reference to an object that declares at least one interface (none otherwise);
// taking it makes a freshly created interfaced object owned by the reference.
KM_HOST_API TIntfPtr<IInterface> ObjectAsInterface(TObject* Obj);
// Disposes of an object that the factory created: interfaced objects by their count, plain
// ones by Free.
KM_HOST_API void ReleaseCreatedObject(TObject* Obj);

}  // namespace kmhost
