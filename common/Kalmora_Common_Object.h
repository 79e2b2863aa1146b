// Kalmora_Common_Object: the root class with its version text, and the reference-counted
// object that implements IKMInterface.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/Kalmora_Common_Interface.h"
#include "platform/rtl/RtlTypInfo.h"

// The root of every class of the framework. No class changes its version text, so one copy
// serves every object (records are the most numerous objects, and kept small).
class TKMObject : public TClassOf<TKMObject, TObject> {
 public:
  TKMObject() = default;
  ~TKMObject() override;
  static TClass StaticClass();
  std::string_view Version() const { return "1.0.0.0"; }
};

// Reference counted and reached through interfaces. The count starts at 1 so that a
// constructor may hand out and drop references to itself; AfterConstruction takes that one
// back. Release destroys the object when the count reaches 0, unless it is already being
// destroyed; exceptions raised by that destruction are discarded.
class TKMInterfacedObject : public TClassOf<TKMInterfacedObject, TKMObject>, public IKMInterface {
 public:
  TKMInterfacedObject() = default;
  ~TKMInterfacedObject() override;
  static TClass StaticClass();

  void AfterConstruction() override;
  void BeforeDestruction() override;
  bool IsDestroying() const { return FDestroying.load(std::memory_order_acquire); }

  HRESULT QueryInterface(const TGUID& IID, void** Obj) override;
  int32_t AddRef() override;
  int32_t Release() override;
  std::string GetVersion() override;
  int32_t GetRefCount() override;
  std::string GetClassName() override;
  TObject* GetObject() override;

  // The primary IKMInterface pointer, which also serves as IInterface.
  IKMInterface* AsKMInterface() { return static_cast<IKMInterface*>(this); }

 protected:
  // In place of AfterConstruction for a class whose constructor hands out no reference to
  // itself: the first reference stays for the caller to adopt, where AfterConstruction drops
  // it and the caller counts one again (two atomic steps per object).
  void EndConstructionKeepingReference() { FDestroying.store(false, std::memory_order_release); }

 private:
  std::atomic<int32_t> FRefCount{1};
  std::atomic<bool> FDestroying{true};
};

// A class that adds interfaces: derive from TKMImplements<TSelf, TBase, IFoo, ...>. It gives
// every added interface the root-interface operations of the base (one object, one count)
// and gives the class its run-time class; list the interfaces in the class descriptor too
// (.Implements<IFoo>()), which is what QueryInterface answers from.
template <class Self, class Base, class... Intfs>
class TKMImplements : public Base, public Intfs... {
 public:
  using Base::Base;
  TClass ClassType() const override { return Self::StaticClass(); }
  HRESULT QueryInterface(const TGUID& IID, void** Obj) override {
    return Base::QueryInterface(IID, Obj);
  }
  int32_t AddRef() override { return Base::AddRef(); }
  int32_t Release() override { return Base::Release(); }
  std::string GetVersion() override { return Base::GetVersion(); }
  int32_t GetRefCount() override { return Base::GetRefCount(); }
  std::string GetClassName() override { return Base::GetClassName(); }
  TObject* GetObject() override { return Base::GetObject(); }
};

// Creates an interfaced object and hands out its first counted reference.
template <class I, class T, class... A>
TIntfPtr<I> MakeInterfaced(A&&... Args) {
  T* obj = NewObject<T>(std::forward<A>(Args)...);
  return TIntfPtr<I>(static_cast<I*>(obj));
}
