// The one in-process stand-in for the host framework, for the module's tests: an application
// with configuration manager, module manager, context (three stores), factory, thread pool and
// async invoker, each optional, and events that tests raise by hand and can make fail. The
// thread pool runs RegisterWait callbacks on real worker threads.
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "application/Kalmora_Application_Interfaces.h"
#include "common/Kalmora_Common_Object.h"

namespace adaptertest {

// Raising calls a snapshot of the handlers, outside the event's lock, as the host does. With
// GuardRemoval set, Remove also waits for raises in flight, so a handler withdrawn on one
// thread is not running on another once Remove returns.
class TFakeEvent final : public TKMImplements<TFakeEvent, TKMInterfacedObject, IEvent> {
 public:
  static TClass StaticClass();
  static TIntfPtr<IEvent> Make(std::string Name);
  void Add(TMethod Handler) override;
  void Remove(TMethod Handler) override;
  int32_t GetCount() override;

  template <class Proc, class... A>
  void Raise(IKMInterface* Sender, A&&... Args) {
    std::shared_lock gate(FGate, std::defer_lock);
    if (GuardRemoval) gate.lock();
    for (const TMethod& m : Handlers()) reinterpret_cast<Proc>(m.Code)(m.Data, Sender, Args...);
  }
  std::vector<TMethod> Handlers();
  int CountFor(const void* Data);  // subscriptions whose object is Data

  std::string Name;
  bool FailAdd = false;  // Add raises EInvalidOperation
  std::atomic<bool> GuardRemoval{false};
  int AddCalls = 0;
  int RemoveCalls = 0;

 private:
  std::shared_mutex FLock;
  std::shared_mutex FGate;
  std::vector<TMethod> FHandlers;
};

TFakeEvent& FakeEvent(const TIntfPtr<IEvent>& Event);

struct TFakeHostOptions {
  bool ConfigManager = true;
  bool ModuleManager = true;
  bool Context = true;
  bool Factory = true;
  bool ThreadPool = true;
  bool AsyncInvoker = true;
};

class TFakeConfigManager;
class TFakeModuleManager;
class TFakeContext;
class TFakeFactory;
class TFakeThreadPool;
class TFakeAsyncInvoker;

class TFakeApplication final
    : public TKMImplements<TFakeApplication, TKMInterfacedObject, IApplication> {
 public:
  explicit TFakeApplication(const TFakeHostOptions& Options = {});
  ~TFakeApplication() override;
  static TClass StaticClass();
  static TIntfPtr<IApplication> Make(const TFakeHostOptions& Options = {});
  static TFakeApplication& Of(const TIntfPtr<IApplication>& App);

  std::string GetBaseDirectory() override { return "/tmp/"; }
  TIntfPtr<IFactory> GetFactory() override;
  TIntfPtr<IApplicationContext> GetContext() override;
  std::string GetTitle() override { return "fake"; }
  TIntfPtr<IModuleManager> GetModuleManager() override;
  TIntfPtr<IConfigManager> GetConfigManager() override;
  void SetBaseDirectory(const std::string&) override {}

  TFakeConfigManager* Config() const { return FConfigObj; }
  TFakeModuleManager* Modules() const { return FModulesObj; }
  TFakeContext* Context() const { return FContextObj; }
  TFakeFactory* Factory() const { return FFactoryObj; }
  TFakeThreadPool* Pool() const { return FPoolObj; }
  void AddThreadPool();  // registers a new pool as the factory's thread-pool service
  TFakeAsyncInvoker* Invoker() const { return FInvokerObj; }

  // Every fake event of this host, in the order in which the adapter walks them.
  std::vector<TFakeEvent*> AllEvents() const;
  // Subscriptions held by all events, of one object only when Data is given.
  int SubscriptionCount(const void* Data = nullptr) const;

 private:
  TIntfPtr<IConfigManager> FConfig;
  TIntfPtr<IModuleManager> FModules;
  TIntfPtr<IApplicationContext> FContext;
  TIntfPtr<IFactory> FFactory;
  TFakeConfigManager* FConfigObj = nullptr;
  TFakeModuleManager* FModulesObj = nullptr;
  TFakeContext* FContextObj = nullptr;
  TFakeFactory* FFactoryObj = nullptr;
  TFakeThreadPool* FPoolObj = nullptr;
  TFakeAsyncInvoker* FInvokerObj = nullptr;
};

class TFakeConfigManager final
    : public TKMImplements<TFakeConfigManager, TKMInterfacedObject, IConfigManager> {
 public:
  TFakeConfigManager();
  static TClass StaticClass();
  void LoadFromFile(const std::string&, bool) override {}
  void LoadFromStream(std::istream&, bool) override {}
  void LoadFromText(const std::string&, bool) override {}
  std::string GetText() override { return {}; }
  std::string GetFileName() override { return {}; }
  void Reserved12() override {}
  TIntfPtr<IEvent> GetOnLoadFile() override { return OnLoadFile; }
  TIntfPtr<IEvent> GetOnLoadStream() override { return OnLoadStream; }
  TIntfPtr<IEvent> GetOnLoadText() override { return OnLoadText; }
  TIntfPtr<IEvent> OnLoadFile, OnLoadStream, OnLoadText;
};

class TFakeModuleManager final
    : public TKMImplements<TFakeModuleManager, TKMInterfacedObject, IModuleManager> {
 public:
  TFakeModuleManager();
  static TClass StaticClass();
  TIntfPtr<IEvent> GetOnLoad1() override { return OnLoad1; }
  TIntfPtr<IEvent> GetOnUnload1() override { return OnUnload1; }
  TIntfPtr<IEvent> GetOnLoad2() override { return OnLoad2; }
  TIntfPtr<IEvent> GetOnUnload2() override { return OnUnload2; }
  HMODULE LoadModule(const std::string&) override { return nullptr; }
  void UnloadModule(HMODULE) override {}
  int32_t GetModuleCount() override { return 0; }
  TIntfPtr<IEvent> OnLoad1, OnUnload1, OnLoad2, OnUnload2;
};

class TFakeValues final : public TKMImplements<TFakeValues, TKMInterfacedObject, IContextValues> {
 public:
  TFakeValues();
  static TClass StaticClass();
  int32_t GetCount() override { return 0; }
  bool Contains(const std::string&) override { return false; }
  std::string Get(const std::string&) override { return {}; }
  void Put(const std::string&, const std::string&) override {}
  void Remove(const std::string&) override {}
  void Clear() override {}
  TIntfPtr<IEvent> GetOnChange() override { return OnChange; }
  TIntfPtr<IEvent> GetOnClear() override { return OnClear; }
  TIntfPtr<IEvent> OnChange, OnClear;
};

class TFakeObjects final
    : public TKMImplements<TFakeObjects, TKMInterfacedObject, IContextObjects> {
 public:
  TFakeObjects();
  static TClass StaticClass();
  int32_t GetCount() override { return 0; }
  bool Contains(const std::string&) override { return false; }
  TObject* Get(const std::string&) override { return nullptr; }
  void Put(const std::string&, TObject*) override {}
  void Remove(const std::string&) override {}
  void Clear() override {}
  TIntfPtr<IEvent> GetOnChange() override { return OnChange; }
  TIntfPtr<IEvent> GetOnClear() override { return OnClear; }
  TIntfPtr<IEvent> OnChange, OnClear;
};

class TFakeInterfaces final
    : public TKMImplements<TFakeInterfaces, TKMInterfacedObject, IContextInterfaces> {
 public:
  TFakeInterfaces();
  static TClass StaticClass();
  int32_t GetCount() override { return 0; }
  bool Contains(const std::string&) override { return false; }
  TIntfPtr<IInterface> Get(const std::string&) override { return nullptr; }
  void Put(const std::string&, IInterface*) override {}
  void Remove(const std::string&) override {}
  // Raises the clear event, as the host's store does.
  void Clear() override { FakeEvent(OnClear).Raise<TNotifyEventProc>(AsKMInterface()); }
  TIntfPtr<IEvent> GetOnChange() override { return OnChange; }
  TIntfPtr<IEvent> GetOnClear() override { return OnClear; }
  TIntfPtr<IEvent> OnChange, OnClear;
};

class TFakeContext final
    : public TKMImplements<TFakeContext, TKMInterfacedObject, IApplicationContext> {
 public:
  TFakeContext();
  static TClass StaticClass();
  TIntfPtr<IContextValues> GetValues() override { return Values; }
  TIntfPtr<IContextObjects> GetObjects() override { return Objects; }
  TIntfPtr<IContextInterfaces> GetInterfaces() override { return Interfaces; }
  TFakeValues* ValuesObj() const;
  TFakeObjects* ObjectsObj() const;
  TFakeInterfaces* InterfacesObj() const;
  TIntfPtr<IContextValues> Values;
  TIntfPtr<IContextObjects> Objects;
  TIntfPtr<IContextInterfaces> Interfaces;
};

// One registration per callback; each has its own worker that waits on the event with the
// given timeout and calls the callback, one call at a time, until Stop or UnregisterWait.
class TFakeThreadPool final
    : public TKMImplements<TFakeThreadPool, TKMInterfacedObject, IThreadPool> {
 public:
  TFakeThreadPool();
  ~TFakeThreadPool() override;
  static TClass StaticClass();
  int32_t GetThreadCount() override { return 1; }
  TIntfPtr<IEvent> GetOnError() override { return OnError; }
  void QueueWork(TMethod Work) override;
  void Reserved10() override {}
  void Reserved11() override {}
  void Reserved12() override {}
  void RegisterWait(TMethod Callback, THandle Event, uint32_t Milliseconds, uint32_t Flags,
                    uint32_t Reserved) override;
  void Reserved14() override {}
  void Reserved15() override {}
  void Reserved16() override {}
  void Reserved17() override {}
  void Reserved18() override {}
  void Reserved19() override {}
  void Reserved20() override {}
  void UnregisterWait(TMethod Callback) override;
  TIntfPtr<IEvent> OnError;

  int RegisterCount() const { return FRegisterCount.load(); }
  int UnregisterCount() const { return FUnregisterCount.load(); }
  uint32_t LastTimeout() const { return FLastTimeout.load(); }
  bool IsWorkerThreadId(uint32_t ThreadId) const;  // a thread id of one of this pool's workers
  // Makes the next RegisterWait raise (a pool that refuses the procedure).
  void FailNextRegister() { FFailNextRegister = true; }
  // Waits on the event only, never calling back on a timeout: a lost wake-up then shows.
  void IgnoreTimeouts() { FIgnoreTimeouts = true; }

 private:
  struct TWait {
    TMethod Callback;
    THandle Event = nullptr;
    uint32_t Timeout = 0;
    std::atomic<bool> Withdrawn{false};
    std::thread Worker;
  };
  void Run(TWait& Wait);

  mutable std::mutex FMutex;
  std::vector<std::shared_ptr<TWait>> FWaits;  // each worker holds its own too
  std::set<uint32_t> FWorkerIds;
  std::atomic<int> FRegisterCount{0};
  std::atomic<int> FUnregisterCount{0};
  std::atomic<uint32_t> FLastTimeout{0};
  std::atomic<bool> FFailNextRegister{false};
  std::atomic<bool> FIgnoreTimeouts{false};
};

class TFakeAsyncInvoker final
    : public TKMImplements<TFakeAsyncInvoker, TKMInterfacedObject, IAsyncInvoker> {
 public:
  TFakeAsyncInvoker();
  static TClass StaticClass();
  TIntfPtr<IEvent> GetOnError() override { return OnError; }
  void Invoke(TMethod) override {}
  TIntfPtr<IEvent> OnError;
};

class TFakeFactory final : public TKMImplements<TFakeFactory, TKMInterfacedObject, IFactory> {
 public:
  TFakeFactory();
  ~TFakeFactory() override;
  static TClass StaticClass();
  int32_t GetClassCount() override { return int32_t(Registered.size()); }
  TIntfPtr<IEvent> GetOnError() override { return Events[0]; }
  TIntfPtr<IEvent> GetOnRegisterClass() override { return Events[1]; }
  TIntfPtr<IEvent> GetOnUnRegisterClass() override { return Events[2]; }
  TIntfPtr<IEvent> GetOnCreateObject() override { return Events[3]; }
  TIntfPtr<IEvent> GetOnGetObject() override { return Events[4]; }
  TIntfPtr<IEvent> GetOnGetInterface() override { return Events[5]; }
  TIntfPtr<IEvent> GetOnInjectProperty() override { return Events[6]; }
  TIntfPtr<IEvent> GetOnInjectCollection() override { return Events[7]; }
  TIntfPtr<IEvent> GetOnInjectKMCollection() override { return Events[8]; }
  TIntfPtr<IEvent> GetOnInjectStringList() override { return Events[9]; }
  TIntfPtr<IEvent> GetOnInjectObjectList() override { return Events[10]; }
  TIntfPtr<IEvent> GetOnInjectInterfaceList() override { return Events[11]; }
  TObject* CreateObject(const std::string& ClassName) override;
  bool CreateInterface(const std::string& ClassName, const TGUID& IID, void** Intf) override;
  void InjectProperty(TObject*, const std::string&, const TVariant&) override {}
  void RegisterService(const std::string& Name, IInterface* Service) override;
  void UnRegisterService(const std::string& Name) override;
  TClass GetClassByIndex(int32_t Index) override;
  bool GetService(const std::string& Name, const TGUID& IID, void** Service) override;
  void UnRegisterClass(TClass) override {}
  TObjectConstructor GetClassConstructor(TClass AClass) override;
  TCollectionItem* AddCollectionItem(TCollection*, int32_t) override { return nullptr; }
  void Reserved30() override {}
  void Reserved31() override {}
  void Reserved32() override {}
  void Reserved33() override {}
  TClass FindRegisteredClass(const std::string& ClassName, int32_t) override;
  void Reserved35() override {}
  void RegisterClass(TClass ClassRef, TObjectConstructor Constructor) override;

  int GetServiceCalls();  // service requests of any name

  // The maps and the list are read and written under Lock: the module asks for services from
  // any thread.
  std::recursive_mutex Lock;
  TIntfPtr<IEvent> Events[12];
  std::vector<std::pair<TClass, TObjectConstructor>> Registered;
  std::map<std::string, TIntfPtr<IInterface>> Services;
  std::map<std::string, int> ServiceRequests;  // by name
};

// A fake host made current for the module (SetHostReferencesForTesting) for the scope's life;
// with a thread pool registered as a service unless asked otherwise.
class TFakeHostScope {
 public:
  explicit TFakeHostScope(bool WithThreadPool = true);
  ~TFakeHostScope();
  TFakeHostScope(const TFakeHostScope&) = delete;
  TFakeHostScope& operator=(const TFakeHostScope&) = delete;

  TFakeApplication& App() { return TFakeApplication::Of(FApp); }
  TFakeFactory& Factory() { return *App().Factory(); }
  TFakeThreadPool* Pool() { return App().Pool(); }  // none without one
  void AddThreadPool();

 private:
  TIntfPtr<IApplication> FApp;
};

}  // namespace adaptertest
