// The module under the real host framework: a TKMHost offers what the options say, loads and
// unloads the module through its module manager and prints what it saw as "key=value" lines.
//
//   KMLogHostProbe --module=PATH [--no-mapping] [--no-host-record] [--no-startup] [--no-app]
//     [--handler] [--finalized] [--mm=none|plain|module] [--cycles=N] [--exit-loaded]
//
// --exit-loaded loads the module into a host that is never destroyed and calls exit().
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/host/KMHost.h"

namespace {

struct TOptions {
  std::string Module;
  std::string MemoryManager = "none";
  int Cycles = 1;
  bool ExitLoaded = false;
  THostOptions Host;
};

// Never reset, so with several cycles the printed count is a running total: one call per unload
// would give 1, then 2.
int gFinalizedCalls = 0;
HMODULE gFinalizedHandle = nullptr;
HMODULE gManagerAskedFor = nullptr;

void OriginalExceptProc(TObject*, void*) {}
void HostExceptProc(TObject*, void*) {}

// A handler that is neither of the two known ones is taken to be the module's, by elimination.
std::string ExceptProcName(TExceptProc Proc) {
  if (Proc == &OriginalExceptProc) return "original";
  if (Proc == &HostExceptProc) return "host";
  return Proc ? "module" : "none";
}

void* PlainGet(size_t Size) {
  return std::malloc(Size);
}
// Same body as PlainGet but a separate function, because ManagerName identifies a manager by the
// address of its GetMem.
void* ModuleGet(size_t Size) {
  return std::malloc(Size);
}
int FreeBlock(void* P) {
  std::free(P);
  return 0;
}
void* ReallocBlock(void* P, size_t Size) {
  return std::realloc(P, Size);
}
const TMemoryManager kPlain{&PlainGet, &FreeBlock, &ReallocBlock};
// Both managers share the free and realloc functions. That works because either one allocates with
// malloc, so a block may be released after the manager has been switched.
const TMemoryManager kModule{&ModuleGet, &FreeBlock, &ReallocBlock};

// The known functions are tested first; "original" is printed when GetMem is the one in place
// before the load.
std::string ManagerName(const TMemoryManager& M, const TMemoryManager& Original) {
  if (M.GetMem == &PlainGet) return "plain";
  if (M.GetMem == &ModuleGet) return "module";
  return M.GetMem == Original.GetMem ? "original" : "other";
}

void ModuleFinalized(HMODULE Module) {
  ++gFinalizedCalls;
  gFinalizedHandle = Module;
}

const TMemoryManager* ModuleManagerFor(HMODULE Module) {
  gManagerAskedFor = Module;
  return &kModule;
}

TOptions ParseOptions(int argc, char** argv) {
  TOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // rfind with position 0 tests for a prefix, and the number given to substr is its length: 9
    // for --module=, 5 for --mm=. An argument that matches nothing is ignored.
    if (a.rfind("--module=", 0) == 0)
      o.Module = a.substr(9);
    else if (a.rfind("--mm=", 0) == 0)
      o.MemoryManager = a.substr(5);
    else if (a.rfind("--cycles=", 0) == 0)
      o.Cycles = std::atoi(a.c_str() + 9);
    else if (a == "--exit-loaded")
      o.ExitLoaded = true;
    else if (a == "--no-mapping")
      o.Host.CreateMapping = false;
    else if (a == "--no-host-record")
      o.Host.OfferHostRecord = false;
    else if (a == "--no-startup")
      o.Host.OfferStartupRecord = false;
    else if (a == "--no-app")
      o.Host.OfferApplication = false;
    else if (a == "--handler")
      o.Host.ExceptionHandler = &HostExceptProc;
    else if (a == "--finalized")
      o.Host.ModuleFinalized = &ModuleFinalized;
  }
  // Any value but "none" offers the plain manager; "module" adds the per-module function on top,
  // so plain stays the general manager.
  if (o.MemoryManager != "none") {
    o.Host.OfferMemoryManagerRecord = true;
    o.Host.MemoryManager = &kPlain;
    if (o.MemoryManager == "module") o.Host.GetModuleMemoryManager = &ModuleManagerFor;
  }
  return o;
}

void Put(const std::string& Key, const std::string& Value) {
  std::printf("%s=%s\n", Key.c_str(), Value.c_str());
}
void Put(const std::string& Key, long long Value) {
  Put(Key, std::to_string(Value));
}

void RunCycle(TKMHost& Host, int Cycle, const std::string& Path) {
  Put("cycle", Cycle);
  // The manager and the class count are taken before the load, as the load may change both; later
  // values are reported relative to them.
  TMemoryManager original;
  GetMemoryManager(original);
  int32_t classesBefore = Host.Factory()->GetClassCount();
  HMODULE module = Host.LoadModule(Path);
  Put("except_during", ExceptProcName(ExceptProc.load()));
  TMemoryManager during;
  GetMemoryManager(during);
  Put("mm_during", ManagerName(during, original));
  Put("mm_asked_for_module", gManagerAskedFor && gManagerAskedFor == module ? 1 : 0);
  Put("classes_registered", Host.Factory()->GetClassCount() - classesBefore);
  Host.UnloadModule(module);
  Put("except_after", ExceptProcName(ExceptProc.load()));
  TMemoryManager after;
  GetMemoryManager(after);
  Put("mm_after", ManagerName(after, original));
  Put("finalized_calls", gFinalizedCalls);
  Put("finalized_handle_ok", gFinalizedCalls > 0 && gFinalizedHandle == module ? 1 : 0);
}
}  // namespace

int main(int argc, char** argv) {
  TOptions options = ParseOptions(argc, argv);
  if (options.Module.empty()) {
    std::fprintf(stderr, "usage: KMLogHostProbe --module=PATH [options]\n");
    return 2;
  }
  if (options.ExitLoaded) {
    // A leaked host, as a host held by a raw global pointer is: still reachable, never
    // destroyed, never stopped.
    static TKMHost* leaked = new TKMHost(options.Host);
    leaked->Start();
    leaked->LoadModule(options.Module);
    Put("pid", GetCurrentProcessId());
    // exit runs the exit handlers and static destructors with the host still started, so the pid
    // line is written out first and survives if one of them ends the process.
    std::fflush(stdout);
    std::exit(0);
  }
  try {
    TKMHost host(options.Host);
    host.Start();
    // Set before the first load, so that except_during and except_after can show "original" when
    // the handler was left alone or put back.
    ExceptProc = &OriginalExceptProc;
    for (int cycle = 1; cycle <= options.Cycles; ++cycle) RunCycle(host, cycle, options.Module);
    host.Stop();
  } catch (const Exception& E) {
    std::fprintf(stderr, "host error: %s\n", E.what());
    return 1;
  }
  std::fflush(stdout);
  return 0;
}
