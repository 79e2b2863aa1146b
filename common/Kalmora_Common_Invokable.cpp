/*
 * Counts every living invokable object against the binary that contains this code, and describes
 * the class for run-time type information. Constructor and destructor report to the same cached
 * module handle, so the count balances over an object's life.
 */
#include "common/Kalmora_Common_Invokable.h"

#include "platform/rtl/RtlOS.h"

namespace {
// The binary this copy of the class is built into: a host defers the module's unload while
// any of its components lives.
HMODULE ThisModule() {
  // The function has internal linkage, so its address lies in this very binary even when another
  // loaded module contains the same class.
  static const HMODULE module = ModuleOfAddress(reinterpret_cast<const void*>(&ThisModule));
  return module;
}
}  // namespace

TKMInvokableInterfacedObject::TKMInvokableInterfacedObject() {
  ModuleObjectAdded(ThisModule());
}

TKMInvokableInterfacedObject::~TKMInvokableInterfacedObject() {
  // Also runs when a descendant's constructor throws, because this base is complete by then; the
  // count therefore stays balanced.
  ModuleObjectRemoved(ThisModule());
}

TClass TKMInvokableInterfacedObject::StaticClass() {
  static const TClassInfo info = TClassBuilder<TKMInvokableInterfacedObject>(
                                     "TKMInvokableInterfacedObject",
                                     TKMInterfacedObject::StaticClass(), "Kalmora_Common_Invokable")
                                     .Creatable()
                                     .Implements<IKMInvokable>()
                                     .Method("UnitName", {}, TypeInfoString(), true)
                                     .Method("GetClassPath", {}, TypeInfoString(), true)
                                     .Method("GetVersion", {}, TypeInfoString())
                                     .Build();
  return &info;
}

std::string TKMInvokableInterfacedObject::UnitName(TClass Class) {
  // A null class gives an empty name.
  return Class ? Class->UnitName : std::string();
}

std::string TKMInvokableInterfacedObject::GetClassPath(TClass Class) {
  return ClassPath(Class);
}
