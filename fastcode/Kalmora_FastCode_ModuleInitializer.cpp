#include "fastcode/Kalmora_FastCode_ModuleInitializer.h"

#include "fastcode/Kalmora_FastCode_Common.h"

namespace {
TSharedMapping gMapping;  // constant-initialised by GCC; clang (libstdc++ strings) cannot promise it
}  // namespace

namespace Kalmora_FastCode_ModuleInitializer {
void Initialization() {
  if (const TKMFastCodeRecord* record = OpenFastCodeRecord(gMapping)) ApplyFastCodeRecord(*record);
}

void Finalization() {
  try {
    gMapping.Close();
  } catch (...) {
    // the routines taken stay in the table either way
  }
}
}  // namespace Kalmora_FastCode_ModuleInitializer
