// Kalmora_Common_ThreadSafe: an invokable object that owns one TKMLock. Descendants bracket
// their critical work with Lock and Unlock (or TKMLockGuard), so an exception inside never
// leaves the lock held.
#pragma once
#include "common/Kalmora_Common_Invokable.h"
#include "common/Kalmora_Common_Lock.h"

class TKMThreadSafeInvokableInterfacedObject
    : public TClassOf<TKMThreadSafeInvokableInterfacedObject, TKMInvokableInterfacedObject> {
 public:
  TKMThreadSafeInvokableInterfacedObject();
  ~TKMThreadSafeInvokableInterfacedObject() override;
  static TClass StaticClass();
  void Lock() { FLock->Enter(); }
  void Unlock() { FLock->Leave(); }

 private:
  TKMLock* FLock;
};

class TKMLockGuard {
 public:
  explicit TKMLockGuard(TKMThreadSafeInvokableInterfacedObject& Owner) : FOwner(Owner) {
    FOwner.Lock();
  }
  ~TKMLockGuard() { FOwner.Unlock(); }
  TKMLockGuard(const TKMLockGuard&) = delete;
  TKMLockGuard& operator=(const TKMLockGuard&) = delete;

 private:
  TKMThreadSafeInvokableInterfacedObject& FOwner;
};
