/*
 * Implements a working miniature host: events, a thread pool with real workers, a class and
 * service registry, and a scope that makes it all current. The scope registers the pool with the
 * factory under the text of its interface id, and GetService finds it there. Each RegisterWait
 * starts a worker that waits on the event and calls back until it is withdrawn. Mutexes guard the
 * lists only; handlers and wait callbacks run with no lock held, so they may call back into the
 * fakes.
 */
#include "tests/support/FakeThreadPool.h"

#include <algorithm>

#include "application/Kalmora_Application_ModuleInitializer.h"
#include "log/Kalmora_Log_LoggerImpl.h"

namespace coretest {

namespace {
template <class T, class I>
TClass FakeClass(const char* Name) {
  static const TClassInfo info =
      TClassBuilder<T>(Name, TKMInterfacedObject::StaticClass(), "FakeHost")
          .template Implements<I>()
          .Build();
  return &info;
}
}  // namespace

// --- event ------------------------------------------------------------------------------------

TClass TFakeEvent::StaticClass() {
  return FakeClass<TFakeEvent, IEvent>("TFakeEvent");
}

void TFakeEvent::Add(TMethod Handler) {
  std::lock_guard guard(FMutex);
  FHandlers.push_back(Handler);
}

// Takes out one matching entry: a handler added twice is still called once afterwards. An unknown
// handler is ignored.
void TFakeEvent::Remove(TMethod Handler) {
  std::lock_guard guard(FMutex);
  auto it = std::find(FHandlers.begin(), FHandlers.end(), Handler);
  if (it != FHandlers.end()) FHandlers.erase(it);
}

int32_t TFakeEvent::GetCount() {
  std::lock_guard guard(FMutex);
  return int32_t(FHandlers.size());
}

// Calls a copy of the list, because a handler that adds or removes one would deadlock on the
// non-recursive FMutex. A handler removed during the loop can therefore still be called.
void TFakeEvent::FireNotify(IKMInterface* Sender) {
  std::vector<TMethod> handlers;
  {
    std::lock_guard guard(FMutex);
    handlers = FHandlers;
  }
  for (const TMethod& h : handlers) reinterpret_cast<TNotifyEventProc>(h.Code)(h.Data, Sender);
}

// --- thread pool ------------------------------------------------------------------------------

TClass TFakeThreadPool::StaticClass() {
  return FakeClass<TFakeThreadPool, IThreadPool>("TFakeThreadPool");
}

// The joins happen outside the lock: a worker that has just started needs FMutex in Run, and
// joining it with the mutex held would never finish.
TFakeThreadPool::~TFakeThreadPool() {
  std::vector<std::shared_ptr<TWait>> waits;
  {
    std::lock_guard guard(FMutex);
    waits.swap(FWaits);
  }
  for (auto& w : waits) {
    w->Withdrawn = true;
    if (w->Worker.joinable()) w->Worker.join();
  }
}

void TFakeThreadPool::QueueWork(TMethod Work) {
  // Nothing here waits for the detached thread, so Work.Data must stay valid until the work is
  // done.
  std::thread([Work] { reinterpret_cast<TWorkProc>(Work.Code)(Work.Data); }).detach();
}

void TFakeThreadPool::RegisterWait(TMethod Callback, THandle Event, uint32_t Milliseconds, uint32_t,
                                   uint32_t) {
  // The exchange clears the flag, so exactly one call fails, and it fails before anything is
  // counted or stored.
  if (FFailNextRegister.exchange(false)) throw Exception("thread pool refused the wait");
  ++FRegisterCount;
  // Keeps the requested value, not the capped one: for 1000, LastTimeout gives 1000 while the
  // worker waits 50 ms at a time.
  FLastTimeout = Milliseconds;
  auto wait = std::make_shared<TWait>();
  wait->Callback = Callback;
  wait->Event = Event;
  // Short waits keep a withdrawn worker from lingering; the timeout only adds spare calls.
  wait->Timeout = std::min<uint32_t>(Milliseconds, 50);
  // Held until Worker is assigned. The new thread stops at the same mutex in Run, so its callback
  // cannot withdraw a registration whose Worker is still unset.
  std::lock_guard guard(FMutex);
  FWaits.push_back(wait);
  // The captured pointer keeps the TWait alive after UnregisterWait has dropped it from FWaits.
  wait->Worker = std::thread([this, wait] { Run(*wait); });
}

void TFakeThreadPool::Run(TWait& Wait) {
  {
    std::lock_guard guard(FMutex);
    FWorkerIds.insert(GetCurrentThreadId());
  }
  bool stop = false;
  // Withdrawn is tested first, so a worker detached from within its own callback leaves without
  // touching the pool again.
  while (!Wait.Withdrawn && !stop) {
    if (Wait.Event->WaitFor(Wait.Timeout) == wrTimeout && FIgnoreTimeouts) continue;
    // Tested again because the withdrawal may have come during the wait; no new call should start
    // then.
    if (Wait.Withdrawn) break;
    // A timeout also leads here unless FIgnoreTimeouts is set. A callback that sets stop ends the
    // loop, but its entry stays in FWaits until it is unregistered or the pool is destroyed.
    reinterpret_cast<TWaitCallbackProc>(Wait.Callback.Code)(Wait.Callback.Data, nullptr, Wait.Event,
                                                            0, stop);
  }
}

// On return the callback is no longer running, except when it withdraws itself. The call is
// counted even if the callback is unknown.
void TFakeThreadPool::UnregisterWait(TMethod Callback) {
  ++FUnregisterCount;
  std::shared_ptr<TWait> wait;
  {
    std::lock_guard guard(FMutex);
    auto it = std::find_if(FWaits.begin(), FWaits.end(),
                           [&](const auto& w) { return w->Callback == Callback; });
    if (it == FWaits.end()) return;
    wait = *it;
    FWaits.erase(it);
  }
  wait->Withdrawn = true;
  // A thread cannot join itself; std::thread::join would throw.
  if (wait->Worker.get_id() == std::this_thread::get_id()) {
    wait->Worker.detach();  // withdrawn from inside its own call: the loop ends after it
    return;
  }
  wait->Worker.join();
}

bool TFakeThreadPool::IsWorkerThreadId(uint32_t ThreadId) const {
  std::lock_guard guard(FMutex);
  // Ids are never taken out, so a worker that has ended still counts.
  return FWorkerIds.count(ThreadId) != 0;
}

// --- context ----------------------------------------------------------------------------------

TFakeContextInterfaces::TFakeContextInterfaces() : FOnClear(MakeInterfaced<IEvent, TFakeEvent>()) {}

TClass TFakeContextInterfaces::StaticClass() {
  return FakeClass<TFakeContextInterfaces, IContextInterfaces>("TFakeContextInterfaces");
}

void TFakeContextInterfaces::Clear() {
  OnClear().FireNotify(AsKMInterface());
}

TFakeContext::TFakeContext()
    : FInterfaces(MakeInterfaced<IContextInterfaces, TFakeContextInterfaces>()) {}

TClass TFakeContext::StaticClass() {
  return FakeClass<TFakeContext, IApplicationContext>("TFakeContext");
}

// --- factory ----------------------------------------------------------------------------------

TClass TFakeFactory::StaticClass() {
  return FakeClass<TFakeFactory, IFactory>("TFakeFactory");
}

int32_t TFakeFactory::GetClassCount() {
  std::lock_guard guard(FMutex);
  return int32_t(FClasses.size());
}

// Takes no lock itself, since both lookups lock FMutex and it is not recursive. An unknown name
// raises EClassNotFound.
TObject* TFakeFactory::CreateObject(const std::string& ClassName) {
  TClass cls = FindRegisteredClass(ClassName, 0);
  if (!cls) throw EClassNotFound(SClassNotFound, {ClassName});
  return GetClassConstructor(cls)();
}

bool TFakeFactory::CreateInterface(const std::string& ClassName, const TGUID& IID, void** Intf) {
  TObject* obj = CreateObject(ClassName);
  const TInterfaceEntry* entry = GetInterfaceEntry(obj->ClassType(), IID);
  if (!entry) {
    // The object was created only for this request, so it is freed when it lacks the interface.
    obj->Free();
    *Intf = nullptr;
    return false;
  }
  auto* intf = static_cast<IInterface*>(entry->Get(obj));
  intf->AddRef();
  *Intf = intf;
  return true;
}

void TFakeFactory::InjectProperty(TObject* Instance, const std::string& PropName,
                                  const TVariant& Value) {
  SetPropValue(Instance, PropName, Value);
}

void TFakeFactory::RegisterService(const std::string& Name, IInterface* Service) {
  std::lock_guard guard(FMutex);
  FServices[Name] = Service;
}

void TFakeFactory::UnRegisterService(const std::string& Name) {
  std::lock_guard guard(FMutex);
  FServices.erase(Name);
}

TClass TFakeFactory::GetClassByIndex(int32_t Index) {
  std::lock_guard guard(FMutex);
  return Index >= 0 && size_t(Index) < FClasses.size() ? FClasses[size_t(Index)].first : nullptr;
}

// Copies the reference under the lock and queries it outside, so the service stays alive even if
// it is unregistered meanwhile. Failed requests are counted too.
bool TFakeFactory::GetService(const std::string& Name, const TGUID& IID, void** Service) {
  ++FGetServiceCalls;
  TIntfPtr<IInterface> service;
  {
    std::lock_guard guard(FMutex);
    auto it = FServices.find(Name);
    if (it != FServices.end()) service = it->second;
  }
  if (!service) {
    *Service = nullptr;
    return false;
  }
  return service->QueryInterface(IID, Service) == S_OK;
}

void TFakeFactory::UnRegisterClass(TClass AClass) {
  std::lock_guard guard(FMutex);
  std::erase_if(FClasses, [&](const auto& e) { return e.first == AClass; });
}

TObjectConstructor TFakeFactory::GetClassConstructor(TClass AClass) {
  std::lock_guard guard(FMutex);
  for (const auto& e : FClasses)
    if (e.first == AClass) return e.second;
  return nullptr;
}

TCollectionItem* TFakeFactory::AddCollectionItem(TCollection* Collection, int32_t Index) {
  // A negative index appends, so -1 means Add; 0 inserts at the front.
  return Index < 0 ? Collection->Add() : Collection->Insert(Index);
}

TClass TFakeFactory::FindRegisteredClass(const std::string& ClassName, int32_t) {
  std::lock_guard guard(FMutex);
  for (const auto& e : FClasses)
    if (SameText(e.first->Name, ClassName)) return e.first;
  return nullptr;
}

// Duplicates are kept. Lookups return the earliest match, while UnRegisterClass removes every
// entry of the class.
void TFakeFactory::RegisterClass(TClass ClassRef, TObjectConstructor Constructor) {
  std::lock_guard guard(FMutex);
  FClasses.emplace_back(ClassRef, Constructor);
}

// --- application ------------------------------------------------------------------------------

TFakeApplication::TFakeApplication()
    : FFactory(MakeInterfaced<IFactory, TFakeFactory>()),
      FContext(MakeInterfaced<IApplicationContext, TFakeContext>()) {}

TClass TFakeApplication::StaticClass() {
  return FakeClass<TFakeApplication, IApplication>("TFakeApplication");
}

// --- scope ------------------------------------------------------------------------------------

TFakeHostScope::TFakeHostScope(bool WithThreadPool)
    : FApp(MakeInterfaced<IApplication, TFakeApplication>()) {
  // The pool is registered before the host becomes current, so the module never sees this host
  // without it.
  if (WithThreadPool) AddThreadPool();
  SetHostReferencesForTesting(FApp.Get());
}

// A second call replaces both FPool and the service entry, which share one key.
void TFakeHostScope::AddThreadPool() {
  FPool = MakeInterfaced<IThreadPool, TFakeThreadPool>();
  Factory().RegisterService(GUIDToString(IThreadPool::IID), FPool.Get());
}

TFakeHostScope::~TFakeHostScope() {
  // Runs first, while the host and its pool service can still be reached; only then are the
  // references cleared.
  Kalmora_Log_LoggerImpl::Finalization();
  SetHostReferencesForTesting(nullptr);
  // Drops the factory's reference, which would otherwise keep the pool alive after FPool is
  // released.
  if (FPool) Factory().UnRegisterService(GUIDToString(IThreadPool::IID));
}

}  // namespace coretest
