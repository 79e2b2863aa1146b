#include "platform/host/KMHost_Modules.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "platform/host/KMHost_Events.h"
#include "platform/host/KMHost_Factory.h"

inline namespace kmhost {

namespace {

HMODULE LoadAddress(void* Handle) {
  link_map* map = nullptr;
  if (dlinfo(Handle, RTLD_DI_LINKMAP, &map) != 0 || !map) return nullptr;
  return ModuleOfAddress(map->l_ld);
}

struct TRangeQuery {
  ElfW(Addr) Base;
  TAddressRange Range;
};

// The span of the module's loaded segments, so that its addresses can be recognised after
// the loader has unmapped it.
TAddressRange ModuleRange(void* Handle) {
  link_map* map = nullptr;
  TRangeQuery query{0, {}};
  if (dlinfo(Handle, RTLD_DI_LINKMAP, &map) != 0 || !map) return {};
  query.Base = map->l_addr;
  dl_iterate_phdr(
      [](dl_phdr_info* Info, size_t, void* Data) {
        auto* q = static_cast<TRangeQuery*>(Data);
        if (Info->dlpi_addr != q->Base) return 0;
        for (int i = 0; i < Info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = Info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          uintptr_t lo = Info->dlpi_addr + ph.p_vaddr, hi = lo + ph.p_memsz;
          if (!q->Range.Low || lo < q->Range.Low) q->Range.Low = lo;
          if (hi > q->Range.High) q->Range.High = hi;
        }
        return 1;
      },
      &query);
  return query.Range;
}

// dlclose, and once the loader has really let the module go, forget what pointed into it.
void CloseModule(const TKMModuleManager::TLoadedModule& Loaded, TKMFactory* Factory,
                 bool LastLoad) {
  dlclose(Loaded.Handle);
  // The loader may keep the module (another reference to it); only forget it once it is gone.
  if (!LastLoad) return;
  if (void* again = dlopen(Loaded.FileName.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(again);
    return;
  }
  if (Factory) Factory->ForgetModule(Loaded.Range);
  TKMEvent::RemoveHandlersIn(Loaded.Range);
  ForgetModuleObjects(Loaded.Module);
}

// What a module left to the loader at exit points at (the host's records): it finalizes after
// the host is gone, and may read them after releasing the last reference to the host's
// objects. Never freed: the process is ending.
void KeepPastExit(std::shared_ptr<void> Value) {
  static std::mutex mutex;
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  std::lock_guard<std::mutex> lock(mutex);
  kept->push_back(std::move(Value));
}

// Unloads that wait for the last object of their module: polled, and closed once the count
// has stayed at zero for a whole interval, so the thread that released the last object has
// left the module's code. At exit the modules still waiting stay for the loader.
class TDeferredUnloads {
 public:
  struct TItem {
    TKMModuleManager::TLoadedModule Loaded;
    TIntfPtr<IFactory> FactoryRef;
    TKMFactory* Factory;
    std::shared_ptr<void> KeepAlive;
    bool ZeroOnce = false;
  };
  static TDeferredUnloads& Instance() {
    static TDeferredUnloads unloads;
    return unloads;
  }
  ~TDeferredUnloads() {
    {
      std::lock_guard<std::mutex> lock(FMutex);
      FQuit = true;
    }
    FCond.notify_all();
    if (FThread.joinable()) FThread.join();
    // The process is exiting: the modules still waiting are finalized by the loader after this.
    for (TItem& item : FItems) KeepPastExit(std::move(item.KeepAlive));
  }
  void Add(TItem Item) {
    std::lock_guard<std::mutex> lock(FMutex);
    FItems.push_back(std::move(Item));
    if (!FThread.joinable()) FThread = std::thread([this] { Run(); });
  }
  bool Pending(const std::string& FileName) {
    std::lock_guard<std::mutex> lock(FMutex);
    return std::any_of(FItems.begin(), FItems.end(),
                       [&](const TItem& i) { return i.Loaded.FileName == FileName; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(FMutex);
    return FItems.size();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(FMutex);
    while (!FQuit) {
      FCond.wait_for(lock, std::chrono::milliseconds(20));
      // Listed until closed, so that a load of the same file meanwhile is still refused.
      std::vector<TItem> ready;
      for (TItem& item : FItems) {
        const bool zero = ModuleObjectCount(item.Loaded.Module) == 0;
        if (zero && item.ZeroOnce) ready.push_back(item);
        item.ZeroOnce = zero;
      }
      if (ready.empty()) continue;
      lock.unlock();
      for (TItem& item : ready) CloseModule(item.Loaded, item.Factory, true);
      lock.lock();
      for (const TItem& item : ready)
        std::erase_if(FItems,
                      [&](const TItem& i) { return i.Loaded.Handle == item.Loaded.Handle; });
    }
  }

  std::mutex FMutex;
  std::condition_variable FCond;
  std::vector<TItem> FItems;
  std::thread FThread;
  bool FQuit = false;
};

}  // namespace

size_t DeferredUnloadCount() {
  return TDeferredUnloads::Instance().Count();
}

TKMModuleManager::TKMModuleManager(TKMFactory* Factory)
    : FFactory(Factory),
      FFactoryRef(Factory ? static_cast<IFactory*>(Factory) : nullptr),
      FOnLoad1(NewEvent()),
      FOnUnload1(NewEvent()),
      FOnLoad2(NewEvent()),
      FOnUnload2(NewEvent()) {}

TKMModuleManager::~TKMModuleManager() = default;

TClass TKMModuleManager::StaticClass() {
  static const TClassInfo info =
      TClassBuilder<TKMModuleManager>("TKMModuleManager",
                                      TKMInvokableInterfacedObject::StaticClass(), "KMHost_Modules")
          .Creatable()
          .Implements<IModuleManager>()
          .Build();
  return &info;
}

HMODULE TKMModuleManager::LoadModule(const std::string& FileName) {
  // The loader would hand back the old image, still bound to the host it started with.
  if (TDeferredUnloads::Instance().Pending(FileName))
    throw EOSError("Cannot load " + FileName +
                   ": objects of its previous load are still alive, so it is not unloaded yet");
  dlerror();
  void* handle = dlopen(FileName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* text = dlerror();
    throw EOSError(text ? text : "Cannot load " + FileName);
  }
  HMODULE module = LoadAddress(handle);
  if (!module) {
    dlclose(handle);
    throw EOSError("Cannot find the load address of " + FileName);
  }
  bool firstLoad;
  {
    std::lock_guard<std::mutex> lock(FMutex);
    firstLoad = std::none_of(FModules.begin(), FModules.end(),
                             [module](const TLoadedModule& m) { return m.Module == module; });
    FModules.push_back({module, handle, FileName, ModuleRange(handle)});
  }
  RaiseEvent<TModuleEventProc>(firstLoad ? FOnLoad1 : FOnLoad2, Sender(), FileName,
                               uintptr_t(module));
  return module;
}

void TKMModuleManager::UnloadModule(HMODULE Module) {
  TLoadedModule loaded{};
  bool lastLoad;
  {
    std::lock_guard<std::mutex> lock(FMutex);
    auto it = std::find_if(FModules.rbegin(), FModules.rend(),
                           [Module](const TLoadedModule& m) { return m.Module == Module; });
    if (it == FModules.rend()) return;
    loaded = *it;
    FModules.erase(std::next(it).base());
    lastLoad = std::none_of(FModules.begin(), FModules.end(),
                            [Module](const TLoadedModule& m) { return m.Module == Module; });
  }
  RaiseEvent<TModuleEventProc>(lastLoad ? FOnUnload1 : FOnUnload2, Sender(), loaded.FileName,
                               uintptr_t(Module));
  // Objects of the module still alive (an application holds a logger): its code must stay
  // until the last of them is released.
  if (lastLoad && ModuleObjectCount(Module) > 0) {
    if (FExiting) return KeepPastExit(FKeepAlive);  // the loader finalizes it after exit handlers
    TDeferredUnloads::Instance().Add({loaded, FFactoryRef, FFactory, FKeepAlive});
    return;
  }
  CloseModule(loaded, FFactory, lastLoad);
}

int32_t TKMModuleManager::GetModuleCount() {
  std::lock_guard<std::mutex> lock(FMutex);
  return int32_t(FModules.size());
}

void TKMModuleManager::UnloadAll(bool Exiting) {
  FExiting = Exiting;
  for (;;) {
    HMODULE module;
    {
      std::lock_guard<std::mutex> lock(FMutex);
      if (FModules.empty()) return;
      module = FModules.back().Module;
    }
    UnloadModule(module);
  }
}

}  // namespace kmhost
