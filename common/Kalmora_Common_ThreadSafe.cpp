/*
 * Ties one heap-allocated lock to the life of its object. The base destructor runs last, so a
 * descendant's destructor may still call Lock and Unlock; after that FLock is null and neither may
 * be called.
 */
#include "common/Kalmora_Common_ThreadSafe.h"

#include <utility>

TKMThreadSafeInvokableInterfacedObject::TKMThreadSafeInvokableInterfacedObject()
    : FLock(NewObject<TKMLock>()) {}

TKMThreadSafeInvokableInterfacedObject::~TKMThreadSafeInvokableInterfacedObject() {
  // The field is cleared before the lock goes, as the Windows form does.
  if (TKMLock* lock = std::exchange(FLock, nullptr)) lock->Free();
}

TClass TKMThreadSafeInvokableInterfacedObject::StaticClass() {
  static const TClassInfo info =
      TClassBuilder<TKMThreadSafeInvokableInterfacedObject>(
          "TKMThreadSafeInvokableInterfacedObject", TKMInvokableInterfacedObject::StaticClass(),
          "Kalmora_Common_ThreadSafe")
          .Creatable()
          .Build();
  return &info;
}
