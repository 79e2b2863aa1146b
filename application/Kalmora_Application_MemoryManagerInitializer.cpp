/*
 * Start-up asks the host record for a manager, saves the current one and installs the host's;
 * shutdown reverses this if the swap was begun. The shared-data unit must start first, or the
 * request yields nothing and the module keeps its own manager.
 */
#include "application/Kalmora_Application_MemoryManagerInitializer.h"

#include "application/Kalmora_Application_Interfaces.h"
#include "application/Kalmora_Application_ModuleInitializer.h"
#include "application/Kalmora_Application_SharedData.h"
#include "fastcode/Kalmora_FastCode_Common.h"

namespace {
constexpr size_t kMaxModuleName = 260;

constinit TMemoryManager gSavedManager{};
constinit bool gReplaced = false;

bool EndsInBpl(std::string Name) {
  if (Name.size() > kMaxModuleName) Name.resize(kMaxModuleName);
  // The length test guards the subtraction: for "pl", 2 - 3 would wrap and substr would throw.
  return Name.size() >= 3 && FastCode::CompareText(Name.substr(Name.size() - 3), "bpl") == 0;
}

// Writes Found only on a match, so the caller must preset it to false.
bool VisitModule(const TLibModule& Module, void* Found) {
  if (!EndsInBpl(Module.FileName)) return true;
  *static_cast<bool*>(Found) = true;
  return false;
}

const TMemoryManager* HostManager() {
  auto* record = static_cast<const TKMMemoryManagerRecord*>(HostRequest(0));
  if (!record) return nullptr;
  const TMemoryManager* candidate = nullptr;
  if (record->GetModuleMemoryManager) candidate = record->GetModuleMemoryManager(ModuleHandle());
  // A manager chosen for this module wins over the general one; both may be null.
  return candidate ? candidate : record->MemoryManager;
}
}  // namespace

bool SharedPackageLoaded() {
  bool found = false;
  EnumModules(&VisitModule, &found);
  return found;
}

namespace Kalmora_Application_MemoryManagerInitializer {
void Initialization() {
  if (SharedPackageLoaded() && IsMemoryManagerSet()) return;
  const TMemoryManager* candidate = HostManager();
  if (!candidate) return;
  gReplaced = true;
  // Must precede the installation, or shutdown would restore the host's manager.
  GetMemoryManager(gSavedManager);
  SetMemoryManager(*candidate);
}

void Finalization() {
  try {
    // Without a replacement the saved manager is still empty and must not be installed.
    if (gReplaced) SetMemoryManager(gSavedManager);
    gReplaced = false;
  } catch (...) {
    // nothing leaves the unload notification
  }
}
}  // namespace Kalmora_Application_MemoryManagerInitializer
