// Kalmora_Common_Invokable: interfaced objects that carry run-time type information
// (published properties and methods) and answer IKMInvokable.
#pragma once
#include <string>

#include "common/Kalmora_Common_Object.h"

class TKMInvokableInterfacedObject
    : public TKMImplements<TKMInvokableInterfacedObject, TKMInterfacedObject, IKMInvokable> {
 public:
  TKMInvokableInterfacedObject();
  ~TKMInvokableInterfacedObject() override;
  static TClass StaticClass();

  // Published methods: the first two need only the class.
  static std::string UnitName(TClass Class);
  static std::string GetClassPath(TClass Class);
  std::string UnitName() const { return UnitName(ClassType()); }
  std::string GetClassPath() const { return GetClassPath(ClassType()); }
  using TKMInterfacedObject::GetVersion;
};
