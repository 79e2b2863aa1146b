/*
 * Creates objects by class name, sets their properties, adds collection items and keeps named
 * services, raising an event after each successful creation or injection. CreateInterface builds
 * on CreateObject, which wraps Construct; failures caught on the way go through Fail, which
 * reports them to FOnError and rethrows. One plain mutex guards both the class list and the
 * services. It is not recursive, so events are raised and interfaces queried only after it is
 * released, leaving handlers free to call the factory again.
 */
#include "platform/host/KMHost_Factory.h"

#include <algorithm>

#include "platform/host/KMHost_Events.h"

inline namespace kmhost {

namespace {

// A registered constructor that belongs to a base class stands for the class's own virtual
// constructor (a class registered with the root's Create builds an instance of itself).
TObjectConstructor ResolveConstructor(TClass Class, TObjectConstructor Constructor) {
  if (!Constructor) return Class->Create;
  for (TClass base = Class->Parent; base; base = base->Parent)
    if (base->Create == Constructor && Class->Create) return Class->Create;
  return Constructor;
}

// The object behind a class or interface property value, for the injection event.
TObject* ValueObject(const TPropInfo* Prop, const TVariant& Value) {
  if (!Prop->PropType) return nullptr;
  // The declared kind and the type held by the variant must agree; a null variant for a class
  // property, for instance, gives no object.
  if (Prop->PropType->Kind == tkClass && Value.VarType() == varObject) return Value.AsObject();
  if (Prop->PropType->Kind == tkInterface && Value.VarType() == varUnknown) {
    TIntfPtr<IKMInterface> km = Supports<IKMInterface>(Value.AsInterface());
    return km ? km->GetObject() : nullptr;
  }
  return nullptr;
}

bool FromModule(IInterface* Intf, TAddressRange Range) {
  // An interface pointer's first word is its vtable, which lies in the implementing module.
  return Intf && Range.Contains(*reinterpret_cast<void**>(Intf));
}

}  // namespace

TKMFactory::TKMFactory()
    : FOnError(NewEvent()),
      FOnRegisterClass(NewEvent()),
      FOnUnRegisterClass(NewEvent()),
      FOnCreateObject(NewEvent()),
      FOnGetObject(NewEvent()),
      FOnGetInterface(NewEvent()),
      FOnInjectProperty(NewEvent()),
      FOnInjectCollection(NewEvent()),
      FOnInjectKMCollection(NewEvent()),
      FOnInjectStringList(NewEvent()),
      FOnInjectObjectList(NewEvent()),
      FOnInjectInterfaceList(NewEvent()) {}

TKMFactory::~TKMFactory() = default;

TClass TKMFactory::StaticClass() {
  static const TClassInfo info =
      TClassBuilder<TKMFactory>("TKMFactory", TKMInvokableInterfacedObject::StaticClass(),
                                "KMHost_Factory")
          .Creatable()
          .Implements<IFactory>()
          .Build();
  return &info;
}

int32_t TKMFactory::GetClassCount() {
  std::lock_guard<std::mutex> lock(FMutex);
  return int32_t(FClasses.size());
}

void TKMFactory::RegisterClass(TClass ClassRef, TObjectConstructor Constructor) {
  if (!ClassRef) return;
  {
    std::lock_guard<std::mutex> lock(FMutex);
    // Names are unique under SameText. A second class of the same name replaces the first in its
    // slot, so the indexes of GetClassByIndex do not shift.
    auto it = std::find_if(FClasses.begin(), FClasses.end(), [&](const TRegistration& r) {
      return SameText(r.Class->Name, ClassRef->Name);
    });
    if (it != FClasses.end())
      *it = {ClassRef, Constructor};
    else
      FClasses.push_back({ClassRef, Constructor});
  }
  RaiseEvent<TFactoryClassProc>(FOnRegisterClass, Sender(), ClassRef);
}

void TKMFactory::UnRegisterClass(TClass AClass) {
  {
    std::lock_guard<std::mutex> lock(FMutex);
    // Matching is by class pointer, not by name: a class already replaced by a namesake is not
    // found, and no event is raised.
    auto it = std::find_if(FClasses.begin(), FClasses.end(),
                           [&](const TRegistration& r) { return r.Class == AClass; });
    if (it == FClasses.end()) return;
    FClasses.erase(it);
  }
  RaiseEvent<TFactoryClassProc>(FOnUnRegisterClass, Sender(), AClass);
}

TClass TKMFactory::GetClassByIndex(int32_t Index) {
  std::lock_guard<std::mutex> lock(FMutex);
  if (Index < 0 || size_t(Index) >= FClasses.size()) return nullptr;
  return FClasses[size_t(Index)].Class;
}

// Gives the constructor as it was registered, before ResolveConstructor. Null means either an
// unknown class or one registered without a constructor.
TObjectConstructor TKMFactory::GetClassConstructor(TClass AClass) {
  std::lock_guard<std::mutex> lock(FMutex);
  for (const TRegistration& r : FClasses)
    if (r.Class == AClass) return r.Constructor;
  return nullptr;
}

TClass TKMFactory::FindRegisteredClass(const std::string& ClassName, int32_t) {
  TRegistration found;
  return FindRegistration(ClassName, found) ? found.Class : nullptr;
}

bool TKMFactory::FindRegistration(const std::string& ClassName, TRegistration& Found) {
  std::lock_guard<std::mutex> lock(FMutex);
  for (const TRegistration& r : FClasses)
    if (SameText(r.Class->Name, ClassName)) {
      // The entry is copied out, so callers use it without holding the lock.
      Found = r;
      return true;
    }
  return false;
}

// Call only from inside a catch block: the final throw has no operand and rethrows the exception
// being handled there. The error object lives on this stack, so a handler must not keep its
// pointer.
void TKMFactory::Fail(const std::exception& E, int32_t Code) {
  EFactoryError error(E.what(), Code);
  try {
    RaiseEvent<TFactoryErrorProc>(FOnError, Sender(), &error);
  } catch (...) {
    // discarded on purpose: the caller gets the original failure, not the reporter's
  }
  throw;
}

TObject* TKMFactory::Construct(const std::string& ClassName) {
  TRegistration r;
  if (!FindRegistration(ClassName, r)) throw EClassNotFound(SClassNotFound, {ClassName});
  TObjectConstructor create = ResolveConstructor(r.Class, r.Constructor);
  if (!create) throw EAbstractError("Class " + r.Class->Name + " cannot be created");
  TObject* obj = create();
  try {
    // Until this returns nobody else owns obj, so a listener that throws must not leave it behind.
    RaiseEvent<TFactoryObjectProc>(FOnCreateObject, Sender(), r.Class, uint8_t(0), obj);
  } catch (...) {
    ReleaseCreatedObject(obj);
    throw;
  }
  return obj;
}

TObject* TKMFactory::CreateObject(const std::string& ClassName) {
  try {
    return Construct(ClassName);
  } catch (const EClassNotFound& e) {
    Fail(e, kFactoryErrorClassNotFound);
  } catch (const std::exception& e) {
    Fail(e, kFactoryErrorCreate);
  }
}

bool TKMFactory::CreateInterface(const std::string& ClassName, const TGUID& IID, void** Intf) {
  if (!Intf) return false;
  *Intf = nullptr;
  TObject* obj = CreateObject(ClassName);
  // ref holds the object during the query. When IID is not supported, dropping ref releases the
  // object; one without interfaces has no count and is freed directly. A failed creation raises
  // instead of giving false.
  TIntfPtr<IInterface> ref = ObjectAsInterface(obj);
  if (!ref) {
    obj->Free();
    return false;
  }
  if (ref->QueryInterface(IID, Intf) != S_OK) return false;
  RaiseEvent<TFactoryInterfaceProc>(FOnGetInterface, Sender(), obj->ClassType(), uint8_t(0),
                                    static_cast<IInterface*>(*Intf));
  return true;
}

void TKMFactory::InjectProperty(TObject* Instance, const std::string& PropName,
                                const TVariant& Value) {
  try {
    // Checked inside the try so that a nil instance is reported through Fail like the other
    // errors. A listener that throws after the property is set takes the same way.
    if (!Instance) throw EPropertyError("Cannot set property " + PropName + " of nil");
    const TPropInfo* prop = GetPropInfo(Instance->ClassType(), PropName);
    if (!prop)
      throw EPropertyError("Property " + PropName + " not found in " + Instance->ClassName());
    SetPropValue(Instance, prop, Value);
    RaiseEvent<TFactoryInjectPropertyProc>(FOnInjectProperty, Sender(), Instance, prop, Value,
                                           ValueObject(prop, Value), static_cast<void*>(nullptr));
  } catch (const std::exception& e) {
    Fail(e, kFactoryErrorInjectProperty);
  }
}

TCollectionItem* TKMFactory::AddCollectionItem(TCollection* Collection, int32_t Index) {
  try {
    if (!Collection) throw EInvalidOperation("Cannot add an item to a nil collection");
    // A negative Index appends and reports action 0; 0 or more inserts there and reports 1. So -1
    // adds at the end, while 0 inserts at the front.
    uint8_t action = Index < 0 ? 0 : 1;
    TCollectionItem* item = Index < 0 ? Collection->Add() : Collection->Insert(Index);
    RaiseEvent<TFactoryInjectCollectionProc>(FOnInjectCollection, Sender(), item, action);
    return item;
  } catch (const std::exception& e) {
    Fail(e, kFactoryErrorCollection);
  }
}

void TKMFactory::RegisterService(const std::string& Name, IInterface* Service) {
  // Declared before the lock and so destroyed after it: releasing the last reference may run a
  // destructor that calls the factory, which would deadlock under FMutex. Names are stored in
  // upper case, so "Log" and "LOG" share a slot. A null Service removes the entry.
  TIntfPtr<IInterface> old;
  std::lock_guard<std::mutex> lock(FMutex);
  TIntfPtr<IInterface>& slot = FServices[UpperCase(Name)];
  old = slot;  // released after the lock
  slot = Service;
  if (!Service) FServices.erase(UpperCase(Name));
}

void TKMFactory::UnRegisterService(const std::string& Name) {
  TIntfPtr<IInterface> old;
  std::lock_guard<std::mutex> lock(FMutex);
  auto it = FServices.find(UpperCase(Name));
  if (it == FServices.end()) return;
  old = it->second;
  FServices.erase(it);
}

bool TKMFactory::GetService(const std::string& Name, const TGUID& IID, void** Service) {
  if (!Service) return false;
  *Service = nullptr;
  // This counted copy keeps the service alive through the query even if another thread unregisters
  // it meanwhile.
  TIntfPtr<IInterface> found;
  {
    std::lock_guard<std::mutex> lock(FMutex);
    auto it = FServices.find(UpperCase(Name));
    if (it == FServices.end()) return false;
    found = it->second;
  }
  return found && found->QueryInterface(IID, Service) == S_OK;
}

// Drops what points into Range without raising FOnUnRegisterClass. A class goes when either its
// class record or its constructor lies there.
void TKMFactory::ForgetModule(TAddressRange Range) {
  std::lock_guard<std::mutex> lock(FMutex);
  std::erase_if(FClasses, [Range](const TRegistration& r) {
    return Range.Contains(r.Class) || Range.Contains(reinterpret_cast<void*>(r.Constructor));
  });
  for (auto it = FServices.begin(); it != FServices.end();) {
    if (FromModule(it->second.Get(), Range)) {
      // Gives the pointer up without a Release, which would be a call through a vtable in the
      // module's image.
      it->second.Detach();
      it = FServices.erase(it);
    } else {
      ++it;
    }
  }
}

void TKMFactory::ClearServices() {
  // The services move into old, which outlives the lock, so their releases run with FMutex free.
  std::map<std::string, TIntfPtr<IInterface>> old;
  std::lock_guard<std::mutex> lock(FMutex);
  old.swap(FServices);
}

// Takes the first interface of the nearest class that declares one, walking from the object's own
// class to the root. The result is counted: for a fresh object nobody else references, letting it
// go destroys the object.
TIntfPtr<IInterface> ObjectAsInterface(TObject* Obj) {
  if (!Obj) return nullptr;
  for (TClass c = Obj->ClassType(); c; c = c->Parent)
    if (!c->Interfaces.empty())
      return TIntfPtr<IInterface>(static_cast<IInterface*>(c->Interfaces.front().Get(Obj)));
  return nullptr;
}

void ReleaseCreatedObject(TObject* Obj) {
  if (!Obj) return;
  if (TIntfPtr<IInterface> ref = ObjectAsInterface(Obj)) return;  // the count drops to 0 here
  Obj->Free();
}

}  // namespace kmhost
