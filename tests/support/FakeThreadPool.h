// A small stand-in for the host framework, for the logging core's tests: an application with a
// context whose interface store raises OnClear, a factory that answers FindRegisteredClass,
// RegisterClass and the thread-pool service, and a thread pool whose RegisterWait runs the
// callback on a real worker thread.
#pragma once
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "application/Kalmora_Application_Interfaces.h"
#include "common/Kalmora_Common_Object.h"

namespace coretest {

class TFakeEvent : public TKMImplements<TFakeEvent, TKMInterfacedObject, IEvent> {
 public:
  static TClass StaticClass();
  void Add(TMethod Handler) override;
  void Remove(TMethod Handler) override;
  int32_t GetCount() override;
  void FireNotify(IKMInterface* Sender);  // calls each handler as a TNotifyEventProc

 private:
  std::mutex FMutex;
  std::vector<TMethod> FHandlers;
};

// One registration per callback; each has its own worker that waits on the event with the
// given timeout and calls the callback, one call at a time, until Stop or UnregisterWait.
class TFakeThreadPool : public TKMImplements<TFakeThreadPool, TKMInterfacedObject, IThreadPool> {
 public:
  ~TFakeThreadPool() override;
  static TClass StaticClass();

  int32_t GetThreadCount() override { return 1; }
  TIntfPtr<IEvent> GetOnError() override { return nullptr; }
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

class TFakeContextInterfaces
    : public TKMImplements<TFakeContextInterfaces, TKMInterfacedObject, IContextInterfaces> {
 public:
  TFakeContextInterfaces();
  static TClass StaticClass();
  int32_t GetCount() override { return 0; }
  bool Contains(const std::string&) override { return false; }
  TIntfPtr<IInterface> Get(const std::string&) override { return nullptr; }
  void Put(const std::string&, IInterface*) override {}
  void Remove(const std::string&) override {}
  void Clear() override;  // raises OnClear
  TIntfPtr<IEvent> GetOnChange() override { return nullptr; }
  TIntfPtr<IEvent> GetOnClear() override { return FOnClear; }
  TFakeEvent& OnClear() { return *static_cast<TFakeEvent*>(FOnClear->GetObject()); }

 private:
  TIntfPtr<IEvent> FOnClear;
};

class TFakeContext : public TKMImplements<TFakeContext, TKMInterfacedObject, IApplicationContext> {
 public:
  TFakeContext();
  static TClass StaticClass();
  TIntfPtr<IContextValues> GetValues() override { return nullptr; }
  TIntfPtr<IContextObjects> GetObjects() override { return nullptr; }
  TIntfPtr<IContextInterfaces> GetInterfaces() override { return FInterfaces; }
  TFakeContextInterfaces& Interfaces() {
    return *static_cast<TFakeContextInterfaces*>(FInterfaces->GetObject());
  }

 private:
  TIntfPtr<IContextInterfaces> FInterfaces;
};

class TFakeFactory : public TKMImplements<TFakeFactory, TKMInterfacedObject, IFactory> {
 public:
  static TClass StaticClass();
  int32_t GetClassCount() override;
  TIntfPtr<IEvent> GetOnError() override { return nullptr; }
  TIntfPtr<IEvent> GetOnRegisterClass() override { return nullptr; }
  TIntfPtr<IEvent> GetOnUnRegisterClass() override { return nullptr; }
  TIntfPtr<IEvent> GetOnCreateObject() override { return nullptr; }
  TIntfPtr<IEvent> GetOnGetObject() override { return nullptr; }
  TIntfPtr<IEvent> GetOnGetInterface() override { return nullptr; }
  TIntfPtr<IEvent> GetOnInjectProperty() override { return nullptr; }
  TIntfPtr<IEvent> GetOnInjectCollection() override { return nullptr; }
  TIntfPtr<IEvent> GetOnInjectKMCollection() override { return nullptr; }
  TIntfPtr<IEvent> GetOnInjectStringList() override { return nullptr; }
  TIntfPtr<IEvent> GetOnInjectObjectList() override { return nullptr; }
  TIntfPtr<IEvent> GetOnInjectInterfaceList() override { return nullptr; }
  TObject* CreateObject(const std::string& ClassName) override;
  bool CreateInterface(const std::string& ClassName, const TGUID& IID, void** Intf) override;
  void InjectProperty(TObject* Instance, const std::string& PropName,
                      const TVariant& Value) override;
  void RegisterService(const std::string& Name, IInterface* Service) override;
  void UnRegisterService(const std::string& Name) override;
  TClass GetClassByIndex(int32_t Index) override;
  bool GetService(const std::string& Name, const TGUID& IID, void** Service) override;
  void UnRegisterClass(TClass AClass) override;
  TObjectConstructor GetClassConstructor(TClass AClass) override;
  TCollectionItem* AddCollectionItem(TCollection* Collection, int32_t Index) override;
  void Reserved30() override {}
  void Reserved31() override {}
  void Reserved32() override {}
  void Reserved33() override {}
  TClass FindRegisteredClass(const std::string& ClassName, int32_t Reserved) override;
  void Reserved35() override {}
  void RegisterClass(TClass ClassRef, TObjectConstructor Constructor) override;

  int GetServiceCalls() const { return FGetServiceCalls.load(); }

 private:
  std::mutex FMutex;
  std::vector<std::pair<TClass, TObjectConstructor>> FClasses;
  std::map<std::string, TIntfPtr<IInterface>> FServices;
  std::atomic<int> FGetServiceCalls{0};
};

class TFakeApplication : public TKMImplements<TFakeApplication, TKMInterfacedObject, IApplication> {
 public:
  TFakeApplication();
  static TClass StaticClass();
  std::string GetBaseDirectory() override { return "/tmp/"; }
  TIntfPtr<IFactory> GetFactory() override { return FFactory; }
  TIntfPtr<IApplicationContext> GetContext() override { return FContext; }
  std::string GetTitle() override { return "fake"; }
  TIntfPtr<IModuleManager> GetModuleManager() override { return nullptr; }
  TIntfPtr<IConfigManager> GetConfigManager() override { return nullptr; }
  void SetBaseDirectory(const std::string&) override {}

  TFakeFactory& Factory() { return *static_cast<TFakeFactory*>(FFactory->GetObject()); }
  TFakeContext& Context() { return *static_cast<TFakeContext*>(FContext->GetObject()); }

 private:
  TIntfPtr<IFactory> FFactory;
  TIntfPtr<IApplicationContext> FContext;
};

// A fake host made current for the module (SetHostReferencesForTesting) for the scope's life;
// with a thread pool registered as a service unless asked otherwise.
class TFakeHostScope {
 public:
  explicit TFakeHostScope(bool WithThreadPool = true);
  ~TFakeHostScope();
  TFakeHostScope(const TFakeHostScope&) = delete;
  TFakeHostScope& operator=(const TFakeHostScope&) = delete;

  TFakeApplication& App() { return *static_cast<TFakeApplication*>(FApp->GetObject()); }
  TFakeFactory& Factory() { return App().Factory(); }
  TFakeThreadPool* Pool() {  // none without one
    return FPool ? static_cast<TFakeThreadPool*>(FPool->GetObject()) : nullptr;
  }
  void AddThreadPool();

 private:
  TIntfPtr<IApplication> FApp;
  TIntfPtr<IThreadPool> FPool;
};

}  // namespace coretest
