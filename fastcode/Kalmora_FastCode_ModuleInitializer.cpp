#include "fastcode/Kalmora_FastCode_ModuleInitializer.h"

#include "fastcode/Kalmora_FastCode_Common.h"

namespace {
// Never destroyed by the C++ run time: at process exit the unload hook still unmaps it.
constinit TUnitStatic<TSharedMapping> gMapping;
}  // namespace

namespace Kalmora_FastCode_ModuleInitializer {
void Initialization() {
  if (const TKMFastCodeRecord* record = OpenFastCodeRecord(gMapping.Get()))
    ApplyFastCodeRecord(*record);
}

void Finalization() {
  try {
    gMapping.Reset();  // unmaps
  } catch (...) {
    // the routines taken stay in the table either way
  }
}
}  // namespace Kalmora_FastCode_ModuleInitializer
