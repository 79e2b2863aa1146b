// A minimal host for helper programs, which link no module objects and so cannot use the tests'
// fake host (AdapterFakeHost.h), and for the start-up test that checks what such a program
// sees: an application with a context and a factory that count what is asked of them. The
// objects live as long as their owner; counts are only observed.
#pragma once
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "application/Kalmora_Application_Interfaces.h"

// Gives a helper program a host whose objects are plain members rather than reference-counted
// allocations. The template base supplies identity and counting for each fake, but its Release
// never deletes, so the owner must outlive every reference handed out. The application embeds the
// context and the factory and counts each request for them; the factory records class
// registrations, while lookups, services and stores come back empty.
template <class I>
class TFakeKM : public I {
 public:
  HRESULT QueryInterface(const TGUID& IID, void** Obj) override {
    if (IID == I::IID || IID == IKMInterface::IID || IID == IInterface::IID) {
      *Obj = static_cast<I*>(this);
      // The caller receives its own reference and is expected to release it; a refused id leaves
      // the count alone and nulls the result.
      AddRef();
      return S_OK;
    }
    *Obj = nullptr;
    return E_NOINTERFACE;
  }
  int32_t AddRef() override { return ++FRefCount; }
  int32_t Release() override { return --FRefCount; }  // lives as long as its owner
  std::string GetVersion() override { return "1.0.0.0"; }
  int32_t GetRefCount() override { return FRefCount; }
  std::string GetClassName() override { return I::InterfaceName; }
  TObject* GetObject() override { return nullptr; }

 private:
  // Starts at 1 for the owner, so one balanced AddRef and Release goes 1, 2, 1. Reaching zero
  // would have no effect either.
  std::atomic<int32_t> FRefCount{1};
};

// The context itself exists but has none of its three stores, so code under test must cope with
// null from each getter.
class TFakeContext : public TFakeKM<IApplicationContext> {
 public:
  TIntfPtr<IContextValues> GetValues() override { return nullptr; }
  TIntfPtr<IContextObjects> GetObjects() override { return nullptr; }
  TIntfPtr<IContextInterfaces> GetInterfaces() override { return nullptr; }
};

// Registrations are recorded but never answered: FindRegisteredClass returns null even for a class
// just registered, and GetService fails even after RegisterService.
class TFakeFactory : public TFakeKM<IFactory> {
 public:
  // Grows in step with Classes, once per RegisterClass call, duplicates included; UnRegisterClass
  // lowers neither.
  int Registered = 0;
  int32_t GetClassCount() override { return Registered; }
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
  TObject* CreateObject(const std::string&) override { return nullptr; }
  // Failure is reported twice, by false and by a nulled result, so Intf must point to writable
  // storage.
  bool CreateInterface(const std::string&, const TGUID&, void** Intf) override {
    *Intf = nullptr;
    return false;
  }
  void InjectProperty(TObject*, const std::string&, const TVariant&) override {}
  void RegisterService(const std::string&, IInterface*) override {}
  void UnRegisterService(const std::string&) override {}
  TClass GetClassByIndex(int32_t) override { return nullptr; }
  bool GetService(const std::string&, const TGUID&, void** Service) override {
    *Service = nullptr;
    return false;
  }
  void UnRegisterClass(TClass) override {}
  TObjectConstructor GetClassConstructor(TClass) override { return nullptr; }
  TCollectionItem* AddCollectionItem(TCollection*, int32_t) override { return nullptr; }
  void Reserved30() override {}
  void Reserved31() override {}
  void Reserved32() override {}
  void Reserved33() override {}
  TClass FindRegisteredClass(const std::string&, int32_t) override { return nullptr; }
  void Reserved35() override {}
  void RegisterClass(TClass ClassRef, TObjectConstructor Constructor) override {
    ++Registered;
    Classes.push_back({ClassRef, Constructor});
  }
  // Kept in call order, so a test can check both which classes were registered and in what
  // sequence.
  std::vector<std::pair<TClass, TObjectConstructor>> Classes;
};

class TFakeApplication : public TFakeKM<IApplication> {
 public:
  TFakeContext Context;
  TFakeFactory Factory;
  // Plain ints without a lock, so these counts suit one calling thread at a time.
  int ContextAsked = 0;
  int FactoryAsked = 0;
  std::string GetBaseDirectory() override { return "/tmp/"; }
  TIntfPtr<IFactory> GetFactory() override {
    ++FactoryAsked;
    // Points at a member, not at a heap object. This works only because TFakeKM::Release never
    // deletes.
    return &Factory;
  }
  TIntfPtr<IApplicationContext> GetContext() override {
    ++ContextAsked;
    return &Context;
  }
  std::string GetTitle() override { return "fake"; }
  TIntfPtr<IModuleManager> GetModuleManager() override { return nullptr; }
  TIntfPtr<IConfigManager> GetConfigManager() override { return nullptr; }
  void SetBaseDirectory(const std::string&) override {}
};
