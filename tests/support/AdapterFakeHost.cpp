/*
 * Stands in for the host application in adapter tests, with in-memory events, a class and service
 * factory, and a thread pool that runs each registered wait on a real thread of its own.
 * TFakeApplication builds the parts its options ask for and keeps a raw pointer beside the
 * interfaces, so that a test can reach the fake behind them. The pool and the invoker are
 * published as services under their interface GUID as text, which is why they need the factory.
 * AllEvents gathers the events of the parts present so that subscriptions can be counted.
 * TFakeHostScope installs such an application as the host and takes it away again in a fixed
 * order.
 */
#include "tests/support/AdapterFakeHost.h"

#include <algorithm>

#include "application/Kalmora_Application_ModuleInitializer.h"
#include "log/Kalmora_Log_LoggerImpl.h"

namespace adaptertest {

namespace {

template <class T, class I>
TClass FakeClass(const char* Name) {
  static const TClassInfo info =
      TClassBuilder<T>(Name, TKMInterfacedObject::StaticClass(), "AdapterFakeHost")
          .Creatable()
          .template Implements<I>()
          .Build();
  return &info;
}

// A fake object created with a first counted reference held by Ref; the raw pointer is for
// raising the fake's events.
template <class I, class T>
T* MakeFake(TIntfPtr<I>& Ref) {
  Ref = MakeInterfaced<I, T>();
  return static_cast<T*>(Ref->GetObject());
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TClass TFakeEvent::StaticClass() {
  return FakeClass<TFakeEvent, IEvent>("TFakeEvent");
}

TIntfPtr<IEvent> TFakeEvent::Make(std::string Name) {
  TIntfPtr<IEvent> e = MakeInterfaced<IEvent, TFakeEvent>();
  FakeEvent(e).Name = std::move(Name);
  return e;
}

// The cast is unchecked: Event must be non-null and made by TFakeEvent::Make or as another
// TFakeEvent.
TFakeEvent& FakeEvent(const TIntfPtr<IEvent>& Event) {
  return *static_cast<TFakeEvent*>(Event->GetObject());
}

// The call is counted before the refusal, so AddCalls includes attempts that threw, while a
// refused handler never enters the list. Duplicates are kept, one entry per call.
void TFakeEvent::Add(TMethod Handler) {
  std::unique_lock lock(FLock);
  ++AddCalls;
  if (FailAdd) throw EInvalidOperation("event " + Name + " refuses subscriptions");
  FHandlers.push_back(Handler);
}

// Takes out the first equal handler only, so a handler added twice needs two removals. One that is
// not found is ignored but still counted.
void TFakeEvent::Remove(TMethod Handler) {
  {
    std::unique_lock lock(FLock);
    ++RemoveCalls;
    auto it = std::find(FHandlers.begin(), FHandlers.end(), Handler);
    if (it != FHandlers.end()) FHandlers.erase(it);
  }
  // Waits here until FGate is free and lets it go at once. FLock is already released and the
  // handler already gone from the list, so other threads can use the event while this caller is
  // held up.
  if (GuardRemoval) std::unique_lock gate(FGate);
}

int32_t TFakeEvent::GetCount() {
  std::shared_lock lock(FLock);
  return int32_t(FHandlers.size());
}

// Compares the Data half of the method alone, so it counts the handlers bound to one object,
// whichever of its methods they call.
int TFakeEvent::CountFor(const void* Data) {
  std::shared_lock lock(FLock);
  return int(std::count_if(FHandlers.begin(), FHandlers.end(),
                           [&](const TMethod& M) { return M.Data == Data; }));
}

// Returns a copy, so the caller can run handlers without holding FLock and a handler may add or
// remove subscriptions. A handler removed after the copy was taken is still in it.
std::vector<TMethod> TFakeEvent::Handlers() {
  std::shared_lock lock(FLock);
  return FHandlers;
}

// ---------------------------------------------------------------------------------------------

TFakeConfigManager::TFakeConfigManager()
    : OnLoadFile(TFakeEvent::Make("OnLoadFile")),
      OnLoadStream(TFakeEvent::Make("OnLoadStream")),
      OnLoadText(TFakeEvent::Make("OnLoadText")) {}
TClass TFakeConfigManager::StaticClass() {
  return FakeClass<TFakeConfigManager, IConfigManager>("TFakeConfigManager");
}

TFakeModuleManager::TFakeModuleManager()
    : OnLoad1(TFakeEvent::Make("OnLoad1")),
      OnUnload1(TFakeEvent::Make("OnUnload1")),
      OnLoad2(TFakeEvent::Make("OnLoad2")),
      OnUnload2(TFakeEvent::Make("OnUnload2")) {}
TClass TFakeModuleManager::StaticClass() {
  return FakeClass<TFakeModuleManager, IModuleManager>("TFakeModuleManager");
}

TFakeValues::TFakeValues()
    : OnChange(TFakeEvent::Make("Values.OnChange")), OnClear(TFakeEvent::Make("Values.OnClear")) {}
TClass TFakeValues::StaticClass() {
  return FakeClass<TFakeValues, IContextValues>("TFakeValues");
}

TFakeObjects::TFakeObjects()
    : OnChange(TFakeEvent::Make("Objects.OnChange")),
      OnClear(TFakeEvent::Make("Objects.OnClear")) {}
TClass TFakeObjects::StaticClass() {
  return FakeClass<TFakeObjects, IContextObjects>("TFakeObjects");
}

TFakeInterfaces::TFakeInterfaces()
    : OnChange(TFakeEvent::Make("Interfaces.OnChange")),
      OnClear(TFakeEvent::Make("Interfaces.OnClear")) {}
TClass TFakeInterfaces::StaticClass() {
  return FakeClass<TFakeInterfaces, IContextInterfaces>("TFakeInterfaces");
}

// The raw pointers MakeFake returns are dropped on purpose: the interface fields own the three
// stores, and the accessors below get the fake objects back from them.
TFakeContext::TFakeContext() {
  MakeFake<IContextValues, TFakeValues>(Values);
  MakeFake<IContextObjects, TFakeObjects>(Objects);
  MakeFake<IContextInterfaces, TFakeInterfaces>(Interfaces);
}
TClass TFakeContext::StaticClass() {
  return FakeClass<TFakeContext, IApplicationContext>("TFakeContext");
}
TFakeValues* TFakeContext::ValuesObj() const {
  return static_cast<TFakeValues*>(Values->GetObject());
}
TFakeObjects* TFakeContext::ObjectsObj() const {
  return static_cast<TFakeObjects*>(Objects->GetObject());
}
TFakeInterfaces* TFakeContext::InterfacesObj() const {
  return static_cast<TFakeInterfaces*>(Interfaces->GetObject());
}

TFakeThreadPool::TFakeThreadPool() : OnError(TFakeEvent::Make("Pool.OnError")) {}
TClass TFakeThreadPool::StaticClass() {
  return FakeClass<TFakeThreadPool, IThreadPool>("TFakeThreadPool");
}

// Stops the waits still registered. The list is swapped out under FMutex but the joins happen
// outside it, because a worker takes FMutex when it starts and in calls back into the pool, and
// would otherwise never end.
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

// The thread is detached and the destructor does not wait for it, so Work.Data has to stay alive
// until the call has returned.
void TFakeThreadPool::QueueWork(TMethod Work) {
  std::thread([Work] { reinterpret_cast<TWorkProc>(Work.Code)(Work.Data); }).detach();
}

void TFakeThreadPool::RegisterWait(TMethod Callback, THandle Event, uint32_t Milliseconds, uint32_t,
                                   uint32_t) {
  // The exchange clears the flag, so one failure is used up by one call, and a refused
  // registration is not counted.
  if (FFailNextRegister.exchange(false)) throw Exception("thread pool refused the wait");
  ++FRegisterCount;
  // Keeps the timeout as the caller asked for it, before the cap below: for a request of 1000 this
  // holds 1000 while the worker waits 50 at a time.
  FLastTimeout = Milliseconds;
  auto wait = std::make_shared<TWait>();
  wait->Callback = Callback;
  wait->Event = Event;
  // Short waits keep a withdrawn worker from lingering; the timeout only adds spare calls.
  wait->Timeout = std::min<uint32_t>(Milliseconds, 50);
  // Held until Worker is assigned: UnregisterWait cannot find the entry before then, and the new
  // thread stops at the same mutex in Run, so neither sees a wait without its thread.
  std::lock_guard guard(FMutex);
  FWaits.push_back(wait);
  // The thread holds its own share of the wait, which keeps it alive after UnregisterWait has
  // erased it from the list, also when the worker is detached.
  wait->Worker = std::thread([this, wait] { Run(*wait); });
}

void TFakeThreadPool::Run(TWait& Wait) {
  {
    std::lock_guard guard(FMutex);
    // Recorded before the first callback, so IsWorkerThreadId already answers true from inside it.
    FWorkerIds.insert(GetCurrentThreadId());
  }
  bool stop = false;
  while (!Wait.Withdrawn && !stop) {
    // A timeout reaches the callback like a signal unless FIgnoreTimeouts is set. The callback is
    // not told which of the two it was, as the same 0 is passed for both.
    if (Wait.Event->WaitFor(Wait.Timeout) == wrTimeout && FIgnoreTimeouts) continue;
    // Checked again because the wait may have been withdrawn while the thread was blocked; without
    // this a withdrawn callback could get one more call. A call that has already passed this point
    // runs to its end.
    if (Wait.Withdrawn) break;
    reinterpret_cast<TWaitCallbackProc>(Wait.Callback.Code)(Wait.Callback.Data, nullptr, Wait.Event,
                                                            0, stop);
  }
}

// When called from another thread, it returns only after the worker has ended, so the callback
// cannot run afterwards and its Data may be freed. The join is made without FMutex, since a
// running callback may itself call into the pool. An unknown callback is counted and otherwise
// ignored.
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
  // A thread cannot join itself, so this path returns while the callback is still running.
  if (wait->Worker.get_id() == std::this_thread::get_id()) {
    wait->Worker.detach();  // withdrawn from inside its own call: the loop ends after it
    return;
  }
  wait->Worker.join();
}

bool TFakeThreadPool::IsWorkerThreadId(uint32_t ThreadId) const {
  std::lock_guard guard(FMutex);
  return FWorkerIds.count(ThreadId) != 0;
}

TFakeAsyncInvoker::TFakeAsyncInvoker() : OnError(TFakeEvent::Make("Invoker.OnError")) {}
TClass TFakeAsyncInvoker::StaticClass() {
  return FakeClass<TFakeAsyncInvoker, IAsyncInvoker>("TFakeAsyncInvoker");
}

// ---------------------------------------------------------------------------------------------

TFakeFactory::TFakeFactory() {
  static const char* const kNames[12] = {"OnError",
                                         "OnRegisterClass",
                                         "OnUnRegisterClass",
                                         "OnCreateObject",
                                         "OnGetObject",
                                         "OnGetInterface",
                                         "OnInjectProperty",
                                         "OnInjectCollection",
                                         "OnInjectKMCollection",
                                         "OnInjectStringList",
                                         "OnInjectObjectList",
                                         "OnInjectInterfaceList"};
  for (int i = 0; i < 12; ++i) Events[i] = TFakeEvent::Make(kNames[i]);
}
TFakeFactory::~TFakeFactory() = default;
TClass TFakeFactory::StaticClass() {
  return FakeClass<TFakeFactory, IFactory>("TFakeFactory");
}

// Raises EClassNotFound for an unknown name and otherwise hands ownership of the new object to the
// caller. Lookup and constructor are fetched under separate locks, and the constructor runs under
// neither, so it may use the factory.
TObject* TFakeFactory::CreateObject(const std::string& ClassName) {
  TClass c = FindRegisteredClass(ClassName, 0);
  if (!c) throw EClassNotFound(Format(SClassNotFound, {ClassName}));
  return GetClassConstructor(c)();
}

// An unknown class raises, while a known class without the interface gives false and a null Intf,
// and the object just made is freed. On success the caller receives one counted reference.
bool TFakeFactory::CreateInterface(const std::string& ClassName, const TGUID& IID, void** Intf) {
  *Intf = nullptr;
  TObject* obj = CreateObject(ClassName);
  const TInterfaceEntry* entry = GetInterfaceEntry(obj->ClassType(), IID);
  if (!entry) {
    obj->Free();
    return false;
  }
  auto* intf = static_cast<IInterface*>(entry->Get(obj));
  intf->AddRef();
  *Intf = intf;
  return true;
}

void TFakeFactory::RegisterService(const std::string& Name, IInterface* Service) {
  std::lock_guard guard(Lock);
  Services[Name] = Service;
}
void TFakeFactory::UnRegisterService(const std::string& Name) {
  TIntfPtr<IInterface> gone;  // released after the lock
  std::lock_guard guard(Lock);
  if (auto it = Services.find(Name); it != Services.end()) {
    gone = std::move(it->second);
    Services.erase(it);
  }
}

// Adds up the requests for all names, including those GetService could not satisfy.
int TFakeFactory::GetServiceCalls() {
  std::lock_guard guard(Lock);
  int n = 0;
  for (const auto& [name, count] : ServiceRequests) n += count;
  return n;
}

TClass TFakeFactory::GetClassByIndex(int32_t Index) {
  std::lock_guard guard(Lock);
  return Index >= 0 && size_t(Index) < Registered.size() ? Registered[Index].first : nullptr;
}

bool TFakeFactory::GetService(const std::string& Name, const TGUID& IID, void** Service) {
  std::lock_guard guard(Lock);
  // Counted before the lookup, so a test can see that a missing service was asked for.
  ++ServiceRequests[Name];
  *Service = nullptr;
  auto it = Services.find(Name);
  if (it == Services.end() || !it->second) return false;
  return it->second->QueryInterface(IID, Service) == S_OK;
}

TObjectConstructor TFakeFactory::GetClassConstructor(TClass AClass) {
  std::lock_guard guard(Lock);
  for (auto& [c, ctor] : Registered)
    if (c == AClass) return ctor;
  return nullptr;
}

// Matches names without regard to case, and the first registration wins when a name occurs twice.
TClass TFakeFactory::FindRegisteredClass(const std::string& ClassName, int32_t) {
  std::lock_guard guard(Lock);
  for (auto& [c, ctor] : Registered)
    if (SameText(c->Name, ClassName)) return c;
  return nullptr;
}

void TFakeFactory::RegisterClass(TClass ClassRef, TObjectConstructor Constructor) {
  std::lock_guard guard(Lock);
  Registered.emplace_back(ClassRef, Constructor);
}

// ---------------------------------------------------------------------------------------------

TFakeApplication::TFakeApplication(const TFakeHostOptions& Options) {
  if (Options.ConfigManager) FConfigObj = MakeFake<IConfigManager, TFakeConfigManager>(FConfig);
  if (Options.ModuleManager) FModulesObj = MakeFake<IModuleManager, TFakeModuleManager>(FModules);
  if (Options.Context) FContextObj = MakeFake<IApplicationContext, TFakeContext>(FContext);
  if (Options.Factory) {
    FFactoryObj = MakeFake<IFactory, TFakeFactory>(FFactory);
    if (Options.ThreadPool) AddThreadPool();
    if (Options.AsyncInvoker) {
      // This reference ends with the block; the one in the factory's service table is what keeps
      // the invoker, and so FInvokerObj, alive.
      TIntfPtr<IAsyncInvoker> invoker;
      FInvokerObj = MakeFake<IAsyncInvoker, TFakeAsyncInvoker>(invoker);
      FFactoryObj->RegisterService(GUIDToString(IAsyncInvoker::IID), invoker.Get());
    }
  }
}
TFakeApplication::~TFakeApplication() = default;

TClass TFakeApplication::StaticClass() {
  return FakeClass<TFakeApplication, IApplication>("TFakeApplication");
}

TIntfPtr<IApplication> TFakeApplication::Make(const TFakeHostOptions& Options) {
  return MakeInterfaced<IApplication, TFakeApplication>(Options);
}

TFakeApplication& TFakeApplication::Of(const TIntfPtr<IApplication>& App) {
  return *static_cast<TFakeApplication*>(App->GetObject());
}

TIntfPtr<IFactory> TFakeApplication::GetFactory() {
  return FFactory;
}
TIntfPtr<IApplicationContext> TFakeApplication::GetContext() {
  return FContext;
}
TIntfPtr<IModuleManager> TFakeApplication::GetModuleManager() {
  return FModules;
}
TIntfPtr<IConfigManager> TFakeApplication::GetConfigManager() {
  return FConfig;
}

// Parts the options left out are skipped. With everything present the list has 27 events: 3 of the
// configuration manager, 4 of the module manager, 6 of the context, 12 of the factory and one each
// of pool and invoker. The pointers are borrowed from those parts.
std::vector<TFakeEvent*> TFakeApplication::AllEvents() const {
  std::vector<TFakeEvent*> r;
  auto add = [&](const TIntfPtr<IEvent>& e) { r.push_back(&FakeEvent(e)); };
  if (FConfigObj) {
    add(FConfigObj->OnLoadFile);
    add(FConfigObj->OnLoadStream);
    add(FConfigObj->OnLoadText);
  }
  if (FModulesObj) {
    add(FModulesObj->OnLoad1);
    add(FModulesObj->OnUnload1);
    add(FModulesObj->OnLoad2);
    add(FModulesObj->OnUnload2);
  }
  if (FContextObj) {
    add(FContextObj->ValuesObj()->OnChange);
    add(FContextObj->ValuesObj()->OnClear);
    add(FContextObj->ObjectsObj()->OnChange);
    add(FContextObj->ObjectsObj()->OnClear);
    add(FContextObj->InterfacesObj()->OnChange);
    add(FContextObj->InterfacesObj()->OnClear);
  }
  if (FFactoryObj)
    for (const auto& e : FFactoryObj->Events) add(e);
  if (FPoolObj) add(FPoolObj->OnError);
  if (FInvokerObj) add(FInvokerObj->OnError);
  return r;
}

// A null Data counts every subscription; otherwise only those bound to that object count, so 0
// means it has left all the events.
int TFakeApplication::SubscriptionCount(const void* Data) const {
  int n = 0;
  for (TFakeEvent* e : AllEvents()) n += Data ? e->CountFor(Data) : e->GetCount();
  return n;
}

// Needs the factory to exist. It can also run after construction, which lets a test make the pool
// appear late.
void TFakeApplication::AddThreadPool() {
  TIntfPtr<IThreadPool> pool;
  FPoolObj = MakeFake<IThreadPool, TFakeThreadPool>(pool);
  FFactoryObj->RegisterService(GUIDToString(IThreadPool::IID), pool.Get());
}

// ---------------------------------------------------------------------------------------------

TFakeHostScope::TFakeHostScope(bool WithThreadPool)
    : FApp(TFakeApplication::Make({.ThreadPool = WithThreadPool})) {
  SetHostReferencesForTesting(FApp.Get());
}

void TFakeHostScope::AddThreadPool() {
  App().AddThreadPool();
}

// The order matters: the logger unit is finalized while the host and its services are still in
// place, so it can withdraw from them. Then the host references are cleared, and only after that
// is the pool service dropped. FApp itself goes last, as a member, after this body.
TFakeHostScope::~TFakeHostScope() {
  Kalmora_Log_LoggerImpl::Finalization();
  SetHostReferencesForTesting(nullptr);
  Factory().UnRegisterService(GUIDToString(IThreadPool::IID));
}

}  // namespace adaptertest
