// Interim definitions until the start-up unit lands; replaced on merge.
#include "application/Kalmora_Application_ModuleInitializer.h"

namespace {
TIntfPtr<IApplication> gApplication;
TIntfPtr<IApplicationContext> gContext;
TIntfPtr<IFactory> gFactory;
}  // namespace

TIntfPtr<IApplication> GetApplication() {
  return gApplication;
}
TIntfPtr<IApplicationContext> GetApplicationContext() {
  return gContext;
}
TIntfPtr<IFactory> GetFactory() {
  return gFactory;
}

void RegisterClass(TClass ClassRef, TObjectConstructor Constructor) {
  if (TIntfPtr<IFactory> factory = gFactory) factory->RegisterClass(ClassRef, Constructor);
}

void SetHostReferencesForTesting(IApplication* App) {
  gApplication = App;
  gContext = App ? App->GetContext() : nullptr;
  gFactory = App ? App->GetFactory() : nullptr;
}
