// KMHost_Factory: class registration with constructors, creation by class name, property
// injection by name through run-time type information, collection items and named services;
// every operation raises its event.
#pragma once
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/Kalmora_Common_Invokable.h"
#include "platform/host/KMHost.h"
#include "platform/host/KMHost_Events.h"

inline namespace kmhost {

// Threading: the mutex guards the class list and the services only; constructors, setters
// and event handlers run outside it, so they may call the factory again (a module registering
// classes from its start-up while the host is loading it).
class TKMFactory : public TKMImplements<TKMFactory, TKMInvokableInterfacedObject, IFactory> {
 public:
  TKMFactory();
  ~TKMFactory() override;
  static TClass StaticClass();

  int32_t GetClassCount() override;
  TIntfPtr<IEvent> GetOnError() override { return FOnError; }
  TIntfPtr<IEvent> GetOnRegisterClass() override { return FOnRegisterClass; }
  TIntfPtr<IEvent> GetOnUnRegisterClass() override { return FOnUnRegisterClass; }
  TIntfPtr<IEvent> GetOnCreateObject() override { return FOnCreateObject; }
  TIntfPtr<IEvent> GetOnGetObject() override { return FOnGetObject; }
  TIntfPtr<IEvent> GetOnGetInterface() override { return FOnGetInterface; }
  TIntfPtr<IEvent> GetOnInjectProperty() override { return FOnInjectProperty; }
  TIntfPtr<IEvent> GetOnInjectCollection() override { return FOnInjectCollection; }
  TIntfPtr<IEvent> GetOnInjectKMCollection() override { return FOnInjectKMCollection; }
  TIntfPtr<IEvent> GetOnInjectStringList() override { return FOnInjectStringList; }
  TIntfPtr<IEvent> GetOnInjectObjectList() override { return FOnInjectObjectList; }
  TIntfPtr<IEvent> GetOnInjectInterfaceList() override { return FOnInjectInterfaceList; }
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

  // Forgets, without events, the classes and services of a module that is gone (its image
  // spanned Range). Such services are dropped without Release: their code is unmapped.
  void ForgetModule(TAddressRange Range);
  void ClearServices();

 private:
  struct TRegistration {
    TClass Class;
    TObjectConstructor Constructor;
  };
  IKMInterface* Sender() { return static_cast<IFactory*>(this); }
  bool FindRegistration(const std::string& ClassName, TRegistration& Found);
  [[noreturn]] void Fail(const std::exception& E, int32_t Code);
  TObject* Construct(const std::string& ClassName);

  std::mutex FMutex;
  std::vector<TRegistration> FClasses;
  std::map<std::string, TIntfPtr<IInterface>> FServices;  // by upper-case name
  TIntfPtr<IEvent> FOnError, FOnRegisterClass, FOnUnRegisterClass, FOnCreateObject, FOnGetObject,
      FOnGetInterface, FOnInjectProperty, FOnInjectCollection, FOnInjectKMCollection,
      FOnInjectStringList, FOnInjectObjectList, FOnInjectInterfaceList;
};

}  // namespace kmhost
