#include "platform/host/KMHost.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/host/KMHost_Application.h"
#include "platform/host/KMHost_CrashFlush.h"
#include "platform/host/KMHost_Factory.h"
#include "platform/host/KMHost_Modules.h"
#include "platform/host/KMHost_ThreadPool.h"

inline namespace kmhost {

struct TKMHost::TState {
  THostOptions Options;
  TKMApplication* ApplicationObject = nullptr;
  TIntfPtr<IApplication> Application;
  TKMThreadPool* PoolObject = nullptr;
  TIntfPtr<IThreadPool> Pool;
  TIntfPtr<IAsyncInvoker> Invoker;
  // What modules keep pointers to: shared with their deferred unloads, so a module closed
  // after the host has gone still finds them.
  struct TRecords {
    TKMHostRecord HostRecord;
    TKMMemoryManagerRecord MemoryRecord;
    TKMModuleStartupRecord StartupRecord;
  };
  std::shared_ptr<TRecords> Records = std::make_shared<TRecords>();
  TKMHostRecord& HostRecord = Records->HostRecord;
  TKMMemoryManagerRecord& MemoryRecord = Records->MemoryRecord;
  TKMModuleStartupRecord& StartupRecord = Records->StartupRecord;
  TSharedMapping Mapping;
  TSharedMapping FastCodeMapping;
  bool Started = false;
};

namespace {

// The started host of this process; the record's Request has no context of its own.
std::atomic<TKMHost*> gStartedHost{nullptr};
std::atomic<bool> gExiting{false};

void* HostRequest(uintptr_t Kind, uintptr_t, uintptr_t) {
  TKMHost* host = gStartedHost.load(std::memory_order_acquire);
  if (!host) return nullptr;
  const THostOptions& options = host->Options();
  if (Kind == 0 && options.OfferMemoryManagerRecord) return host->MemoryManagerRecord();
  if (Kind == 2 && options.OfferStartupRecord) return host->StartupRecord();
  return nullptr;
}

// Arms the drains' deadline for the length of a stop: when it passes, what still waits is
// dropped and counted instead of delivered.
class TStopDeadline {
 public:
  explicit TStopDeadline(int64_t Milliseconds) {
    TakeDroppedRecords();
    if (Milliseconds < 0) return;
    FThread = std::thread([this, Milliseconds] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds);
      while (!FDone.load())
        if (std::chrono::steady_clock::now() >= end) {
          SetDrainDeadlinePassed(true);
          return;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
  }
  ~TStopDeadline() {
    FDone.store(true);
    if (FThread.joinable()) FThread.join();
    SetDrainDeadlinePassed(false);
  }
  TStopDeadline(const TStopDeadline&) = delete;
  TStopDeadline& operator=(const TStopDeadline&) = delete;

 private:
  std::atomic<bool> FDone{false};
  std::thread FThread;
};

// A process that ends with a started host (exit without Stop, a leaked host) delivers what
// the queues hold here, before the loader finalizes the modules. Registered again after each
// module load, so that it runs before the statics of every module loaded are destroyed (a
// second module, or a module loaded again, makes its statics after the first registration);
// exit handlers cannot be withdrawn, so the registrations stop at kMaxExitHandlers loads.
void StopAtExit() {
  gExiting.store(true);
  if (TKMHost* host = gStartedHost.load(std::memory_order_acquire)) {
    try {
      host->Stop();
    } catch (...) {
      // discarded on purpose: the process is ending
    }
  }
}

void PublishAddress(TSharedMapping& Mapping, const std::string& Name, const void* Address) {
  if (!Mapping.Create(Name, sizeof(void*)))
    throw EOSError("Cannot create the shared mapping " + Name + ": " +
                   SysErrorMessage(GetLastError()));
  std::memcpy(Mapping.Data(), &Address, sizeof Address);
}

}  // namespace

TKMHost::TKMHost(THostOptions Options) : FState(std::make_unique<TState>()) {
  TState& s = *FState;
  s.Options = std::move(Options);
  s.ApplicationObject = NewObject<TKMApplication>();
  s.Application = static_cast<IApplication*>(s.ApplicationObject);
  s.ApplicationObject->SetBaseDirectory(s.Options.BaseDirectory);
  s.ApplicationObject->SetTitle(s.Options.Title);
  s.PoolObject = NewObject<TKMThreadPool>(s.Options.ThreadCount);
  s.Pool = static_cast<IThreadPool*>(s.PoolObject);
  s.Invoker = MakeInterfaced<IAsyncInvoker, TKMAsyncInvoker>(s.PoolObject);
  s.HostRecord.Request = &HostRequest;
  s.MemoryRecord.MemoryManager = s.Options.MemoryManager;
  s.MemoryRecord.GetModuleMemoryManager = s.Options.GetModuleMemoryManager;
  s.StartupRecord.ExceptionHandler = s.Options.ExceptionHandler;
  s.StartupRecord.ModuleFinalized = s.Options.ModuleFinalized;
  s.StartupRecord.Application = s.Options.OfferApplication ? s.Application.Get() : nullptr;
  static_cast<TKMModuleManager*>(ModuleManager()->GetObject())->KeepAlive(s.Records);
}

TKMHost::~TKMHost() {
  try {
    Stop();
  } catch (...) {
    // discarded on purpose: a destructor must not throw
  }
  FState->ApplicationObject->FactoryObject()->ClearServices();
}

void TKMHost::Start() {
  TState& s = *FState;
  if (s.Started) return;
  TKMHost* expected = nullptr;
  if (!gStartedHost.compare_exchange_strong(expected, this))
    throw EInvalidOperation("Another host is already started in this process");
  try {
    // Armed before the pool starts, so that its threads take their signal stacks.
    if (s.Options.CrashFlush) ArmCrashFlush(s.Options.CrashFlushDeadlineMs);
    s.PoolObject->Start();
    IFactory* factory = Factory();
    factory->RegisterService(GUIDToString(IThreadPool::IID), s.Pool.Get());
    factory->RegisterService(GUIDToString(IAsyncInvoker::IID), s.Invoker.Get());
    if (s.Options.CreateMapping) {
      PublishAddress(s.Mapping, MappingName(), s.Options.OfferHostRecord ? &s.HostRecord : nullptr);
      if (s.Options.FastCode)
        PublishAddress(s.FastCodeMapping, FastCodeMappingName(), s.Options.FastCode);
    }
  } catch (...) {
    s.Mapping.Close();
    s.FastCodeMapping.Close();
    s.PoolObject->Stop();
    if (s.Options.CrashFlush) DisarmCrashFlush();
    gStartedHost.store(nullptr);
    throw;
  }
  s.Started = true;
}

TDroppedRecords TKMHost::Stop(const std::function<void()>& Release) {
  return Stop(Release, FState->Options.StopDeadlineMs);
}

TDroppedRecords TKMHost::Stop(const std::function<void()>& Release, int64_t DeadlineMs) {
  {
    // Counted once the deadline is disarmed: no drain drops anything after that.
    TStopDeadline deadline(DeadlineMs);
    if (Release) Release();
    StopStarted();
  }
  return TakeDroppedRecords();
}

void TKMHost::StopStarted() {
  TState& s = *FState;
  if (!s.Started) return;
  static_cast<TKMModuleManager*>(ModuleManager()->GetObject())->UnloadAll(gExiting.load());
  s.Mapping.Close();
  s.FastCodeMapping.Close();
  s.PoolObject->Stop();
  IFactory* factory = Factory();
  factory->UnRegisterService(GUIDToString(IThreadPool::IID));
  factory->UnRegisterService(GUIDToString(IAsyncInvoker::IID));
  if (s.Options.CrashFlush) DisarmCrashFlush();
  s.Started = false;
  gStartedHost.store(nullptr);
}

bool TKMHost::Started() const {
  return FState->Started;
}

IApplication* TKMHost::Application() {
  return FState->Application.Get();
}
IFactory* TKMHost::Factory() {
  return FState->Application->GetFactory().Get();
}
IApplicationContext* TKMHost::Context() {
  return FState->Application->GetContext().Get();
}
IModuleManager* TKMHost::ModuleManager() {
  return FState->Application->GetModuleManager().Get();
}
IConfigManager* TKMHost::ConfigManager() {
  return FState->Application->GetConfigManager().Get();
}
IThreadPool* TKMHost::ThreadPool() {
  return FState->Pool.Get();
}
IAsyncInvoker* TKMHost::AsyncInvoker() {
  return FState->Invoker.Get();
}
const THostOptions& TKMHost::Options() const {
  return FState->Options;
}

HMODULE TKMHost::LoadModule(const std::string& Path) {
  HMODULE module = ModuleManager()->LoadModule(Path);
  constexpr int kMaxExitHandlers = 256;
  static std::atomic<int> registered{0};
  if (registered.fetch_add(1) < kMaxExitHandlers) std::atexit(&StopAtExit);
  return module;
}
void TKMHost::UnloadModule(HMODULE Module) {
  ModuleManager()->UnloadModule(Module);
}

const TKMHostRecord* TKMHost::HostRecord() const {
  return &FState->HostRecord;
}
TKMMemoryManagerRecord* TKMHost::MemoryManagerRecord() const {
  return &FState->MemoryRecord;
}
TKMModuleStartupRecord* TKMHost::StartupRecord() const {
  return &FState->StartupRecord;
}

std::string TKMHost::MappingName() const {
  return SharedMappingName(kApplicationSharedPrefix, GetCurrentProcessId());
}
std::string TKMHost::FastCodeMappingName() const {
  return SharedMappingName(kFastCodeSharedPrefix, GetCurrentProcessId());
}

}  // namespace kmhost
