#include "application/Kalmora_Application_ModuleInitializer.h"

#include "application/Kalmora_Application_SharedData.h"

namespace {
// Written only by start-up and shutdown on the loading thread; read by everyone in between.
// Never destroyed by the C++ run time: at process exit the unload hook still releases them.
constinit TUnitStatic<TIntfPtr<IApplication>> gApplication{std::in_place};
constinit TUnitStatic<TIntfPtr<IApplicationContext>> gContext{std::in_place};
constinit TUnitStatic<TIntfPtr<IFactory>> gFactory{std::in_place};
constinit const TKMModuleStartupRecord* gStartupRecord = nullptr;
constinit HMODULE gModuleHandle = nullptr;
// Whether start-up installed an exception procedure, which shutdown then withdraws (the run
// time hands on what it replaced, whatever order the process's modules go in).
constinit bool gExceptProcInstalled = false;

void InstallExceptProc(TExceptProc Proc) {
  InstallModuleExceptProc(ModuleHandle(), Proc);
  gExceptProcInstalled = true;
}

void RestoreExceptProc() {
  if (!gExceptProcInstalled) return;
  WithdrawModuleExceptProc(ModuleHandle());
  gExceptProcInstalled = false;
}

void TakeHostReferences(IApplication* App) {
  gApplication.Get() = App;
  gContext.Get() = App ? App->GetContext() : nullptr;
  gFactory.Get() = App ? App->GetFactory() : nullptr;
}

void ReleaseHostReferences() {
  gApplication.Get() = nullptr;
  gContext.Get() = nullptr;
  gFactory.Get() = nullptr;
}
}  // namespace

namespace Kalmora_Application_ModuleInitializer {
void Initialization() {
  IsMultiThread = true;
  NoErrMsg = true;
  gStartupRecord = static_cast<const TKMModuleStartupRecord*>(HostRequest(2));
  if (!gStartupRecord || !gStartupRecord->Application) return;
  InstallExceptProc(gStartupRecord->ExceptionHandler ? gStartupRecord->ExceptionHandler
                                                     : &ModuleExceptProc);
  TakeHostReferences(gStartupRecord->Application);
}

void Finalization() {
  NoErrMsg = true;
  try {
    RestoreExceptProc();
    ReleaseHostReferences();
    if (gStartupRecord && gStartupRecord->ModuleFinalized)
      gStartupRecord->ModuleFinalized(ModuleHandle());
    gStartupRecord = nullptr;
  } catch (...) {
    // nothing may leave the unload notification; the record then stays as it was
  }
}
}  // namespace Kalmora_Application_ModuleInitializer

TIntfPtr<IApplication> GetApplication() {
  return gApplication.Get();
}
TIntfPtr<IApplicationContext> GetApplicationContext() {
  return gContext.Get();
}
TIntfPtr<IFactory> GetFactory() {
  return gFactory.Get();
}

void RegisterClass(TClass ClassRef, TObjectConstructor Constructor) {
  if (TIntfPtr<IFactory> factory = gFactory.Get()) factory->RegisterClass(ClassRef, Constructor);
}

const TKMModuleStartupRecord* ModuleStartupRecord() {
  return gStartupRecord;
}

HMODULE ModuleHandle() {
  return gModuleHandle ? gModuleHandle : ModuleOfAddress(reinterpret_cast<void*>(&ModuleHandle));
}

void SetModuleHandle(HMODULE Module) {
  gModuleHandle = Module;
}

void ModuleExceptProc(TObject*, void*) {
  ErrorAddr = nullptr;
}

void SetHostReferencesForTesting(IApplication* App) {
  TakeHostReferences(App);
}
