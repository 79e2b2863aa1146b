// A small module for the module manager's tests: at load it finds the host through the
// shared mapping, registers one class with the host factory and subscribes one handler to the
// context's value store; at unload it releases the application and leaves the handler behind,
// as a careless module would.
#include <cstring>

#include "application/Kalmora_Application_Interfaces.h"

namespace {

enum TThingColor : uint8_t { tcRed, tcGreen, tcBlue };
using TThingColors = TSet<TThingColor>;
const TTypeInfo* KMTypeInfo(TThingColor*) {
  static const TTypeInfo info = MakeEnumTypeInfo("TThingColor", {"tcRed", "tcGreen", "tcBlue"});
  return &info;
}
const TTypeInfo* KMTypeInfo(TThingColors*) {
  static const TTypeInfo info = MakeSetTypeInfo("TThingColors", KMTypeInfo((TThingColor*)nullptr));
  return &info;
}

// A plain object (no interfaces) with one published property of each kind that kmhost shows.
class TTestModuleThing : public TClassOf<TTestModuleThing, TObject> {
 public:
  static TClass StaticClass() {
    static const TClassInfo info =
        TClassBuilder<TTestModuleThing>("TTestModuleThing", TObject::StaticClass(),
                                        "KMHost_TestModule")
            .Creatable()
            .Property("Name", &TTestModuleThing::FName, &TTestModuleThing::FName)
            .Property("Count", &TTestModuleThing::FCount, &TTestModuleThing::FCount)
            .Property("Enabled", &TTestModuleThing::FEnabled, &TTestModuleThing::FEnabled)
            .Property("Color", &TTestModuleThing::FColor, &TTestModuleThing::FColor)
            .Property("Colors", &TTestModuleThing::FColors, &TTestModuleThing::FColors)
            .Property("Peer", &TTestModuleThing::FPeer, &TTestModuleThing::FPeer)
            .Build();
    return &info;
  }
  std::string FName = "thing";
  int32_t FCount = 7;
  bool FEnabled = true;
  TThingColor FColor = tcGreen;
  TThingColors FColors{tcRed, tcBlue};
  TIntfPtr<IKMInterface> FPeer;
};

TIntfPtr<IApplication> gApplication;
int gValueChanges = 0;

void OnValueChange(void*, IKMInterface*, uint8_t, const std::string&, const std::string&) {
  ++gValueChanges;
}

IApplication* FindApplication() {
  TSharedMapping mapping;
  if (!mapping.OpenReadOnly(SharedMappingName(kApplicationSharedPrefix, GetCurrentProcessId())))
    return nullptr;
  const TKMHostRecord* record = nullptr;
  std::memcpy(&record, mapping.Data(), sizeof record);
  if (!record || !record->Request) return nullptr;
  auto* startup = static_cast<TKMModuleStartupRecord*>(record->Request(2, 0, 0));
  return startup ? startup->Application : nullptr;
}

__attribute__((constructor)) void ModuleStart() {
  gApplication = FindApplication();
  if (!gApplication) return;
  gApplication->GetFactory()->RegisterClass(TTestModuleThing::StaticClass(), nullptr);
  gApplication->GetContext()->GetValues()->GetOnChange()->Add(
      MakeMethod<TContextValueProc>(&OnValueChange, nullptr));
}

__attribute__((destructor)) void ModuleStop() {
  gApplication = nullptr;
}

}  // namespace

// Looked up with dlsym by the tests.
extern "C" __attribute__((visibility("default"))) int KMHostTestModuleValueChanges() {
  return gValueChanges;
}
extern "C" __attribute__((visibility("default"))) bool KMHostTestModuleFoundHost() {
  return gApplication != nullptr;
}
