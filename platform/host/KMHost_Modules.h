// KMHost_Modules: loads and unloads modules with the dynamic loader. Each load and unload
// raises one event: the first pair for the load that brings a module in and the unload that
// takes it out, the second pair for a further load of a module already loaded and an unload
// that leaves it loaded. Load events follow the load, unload events precede the unload.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Kalmora_Common_Invokable.h"
#include "platform/host/KMHost.h"
#include "platform/host/KMHost_Events.h"

inline namespace kmhost {

class TKMFactory;

// A module's handle is its load address (what ModuleOfAddress gives for its code). No lock
// is held while the loader runs a module's start-up or shutdown, which call back into the
// host. A module whose objects are still alive when it is unloaded stays mapped until the
// last of them is released (a thread of the host then closes it). Once a module is gone, the
// factory forgets its classes and services and every host event drops the handlers in its code, so
// nothing left behind points into unmapped code.
class TKMModuleManager
    : public TKMImplements<TKMModuleManager, TKMInvokableInterfacedObject, IModuleManager> {
 public:
  explicit TKMModuleManager(TKMFactory* Factory = nullptr);
  ~TKMModuleManager() override;
  static TClass StaticClass();

  TIntfPtr<IEvent> GetOnLoad1() override { return FOnLoad1; }
  TIntfPtr<IEvent> GetOnUnload1() override { return FOnUnload1; }
  TIntfPtr<IEvent> GetOnLoad2() override { return FOnLoad2; }
  TIntfPtr<IEvent> GetOnUnload2() override { return FOnUnload2; }
  HMODULE LoadModule(const std::string& FileName) override;
  void UnloadModule(HMODULE Module) override;
  int32_t GetModuleCount() override;

  // Unloads every module still loaded, the newest first. Exiting: the process is ending, so a
  // module whose objects live is left to the loader rather than waited for.
  void UnloadAll(bool Exiting = false);
  // Kept by every unload that waits for its module's objects (the host's records).
  void KeepAlive(std::shared_ptr<void> Value) { FKeepAlive = std::move(Value); }

  struct TLoadedModule {
    HMODULE Module;
    void* Handle;  // the loader's
    std::string FileName;
    TAddressRange Range;
  };

 private:
  IKMInterface* Sender() { return static_cast<IModuleManager*>(this); }

  TKMFactory* FFactory;
  TIntfPtr<IFactory> FFactoryRef;
  std::mutex FMutex;
  std::vector<TLoadedModule> FModules;
  std::atomic<bool> FExiting{false};
  std::shared_ptr<void> FKeepAlive;
  TIntfPtr<IEvent> FOnLoad1, FOnUnload1, FOnLoad2, FOnUnload2;
};

// Unloads waiting for the last object of their module (for tests).
KM_HOST_API size_t DeferredUnloadCount();

}  // namespace kmhost
