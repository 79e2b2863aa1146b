#include "common/Kalmora_Common_Invokable.h"

TKMInvokableInterfacedObject::~TKMInvokableInterfacedObject() = default;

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
  return Class ? Class->UnitName : std::string();
}

std::string TKMInvokableInterfacedObject::GetClassPath(TClass Class) {
  return ClassPath(Class);
}
