#include "common/Kalmora_Common_Lock.h"

TKMLock::TKMLock() = default;

// The section has nothing to release that could fail here; the mutex goes with the object.
TKMLock::~TKMLock() = default;

TClass TKMLock::StaticClass() {
  static const TClassInfo info =
      TClassBuilder<TKMLock>("TKMLock", TKMObject::StaticClass(), "").Creatable().Build();
  return &info;
}
