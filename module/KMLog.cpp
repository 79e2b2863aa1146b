// KMLog: the module's entry. The loader's load hook starts the units in order, the unload hook
// stops them in reverse; the module exports nothing, the host reaches it through its factory.

#include "application/Kalmora_Application_ModuleInitializer.h"
#include "application/Kalmora_Application_Units.h"
#include "platform/rtl/RtlConsole.h"
#include "platform/rtl/RtlOS.h"

namespace {
__attribute__((constructor)) void ModuleLoaded() {
  try {
    HMODULE self = ModuleOfAddress(reinterpret_cast<const void*>(&ModuleLoaded));
    SetModuleHandle(self);
    RegisterModule(self, ModulePathOfAddress(self));
    NoteStartStdOut();  // before any unit opens a file that could take a closed descriptor 1
    StartModuleUnits();
    IsMultiThread = true;
  } catch (...) {
    // nothing may leave the loader's notification
  }
}

__attribute__((destructor)) void ModuleUnloading() {
  try {
    StopModuleUnits();
    // The run time outlives us: leave no entry behind that names unloaded code.
    UnregisterModule(ModuleHandle());
  } catch (...) {
    // nothing may leave the loader's notification
  }
}
}  // namespace
