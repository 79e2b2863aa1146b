#include "platform/host/KMHost_Modules.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>

#include "platform/host/KMHost_Events.h"
#include "platform/host/KMHost_Factory.h"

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

}  // namespace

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
                             [module](const TLoaded& m) { return m.Module == module; });
    FModules.push_back({module, handle, FileName, ModuleRange(handle)});
  }
  RaiseEvent<TModuleEventProc>(firstLoad ? FOnLoad1 : FOnLoad2, Sender(), FileName,
                               uintptr_t(module));
  return module;
}

void TKMModuleManager::UnloadModule(HMODULE Module) {
  TLoaded loaded{};
  bool lastLoad;
  {
    std::lock_guard<std::mutex> lock(FMutex);
    auto it = std::find_if(FModules.rbegin(), FModules.rend(),
                           [Module](const TLoaded& m) { return m.Module == Module; });
    if (it == FModules.rend()) return;
    loaded = *it;
    FModules.erase(std::next(it).base());
    lastLoad = std::none_of(FModules.begin(), FModules.end(),
                            [Module](const TLoaded& m) { return m.Module == Module; });
  }
  RaiseEvent<TModuleEventProc>(lastLoad ? FOnUnload1 : FOnUnload2, Sender(), loaded.FileName,
                               uintptr_t(Module));
  dlclose(loaded.Handle);
  // The loader may keep the module (another reference to it); only forget it once it is gone.
  if (!lastLoad) return;
  if (void* again = dlopen(loaded.FileName.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(again);
    return;
  }
  if (FFactory) FFactory->ForgetModule(loaded.Range);
  TKMEvent::RemoveHandlersIn(loaded.Range);
}

int32_t TKMModuleManager::GetModuleCount() {
  std::lock_guard<std::mutex> lock(FMutex);
  return int32_t(FModules.size());
}

void TKMModuleManager::UnloadAll() {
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
