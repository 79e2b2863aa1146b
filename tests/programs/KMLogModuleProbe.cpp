// A host process for the module's start and stop: it offers what its options say (mapping,
// host record, start-up record, application, exception handler, finalization callback, memory
// manager), loads and unloads the module and prints what it saw as "key=value" lines.
//
//   KMLogModuleProbe --module=PATH [--mapping=none|own|others-writable|stale]
//     [--startup=none|noapp|app] [--handler] [--finalized] [--mm=none|plain|module|module-nil]
//     [--cycles=N] [--except-after-load] [--trace-before=TEXT] [--trace-link=TARGET]
//     [--exit-loaded] [other arguments, e.g. -debug]
//
// --mapping=stale leaves a mapping of our own user and mode 0600 with a bogus address, as a
// crashed earlier process of our pid would, and makes the run time take the process for
// started after it. --exit-loaded calls exit() with the module still loaded.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "application/Kalmora_Application_Interfaces.h"
#include "tests/support/FakeHost.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Options

struct TOptions {
  std::string Module;
  std::string Mapping = "own";
  std::string Startup = "app";
  bool Handler = false;
  bool Finalized = false;
  // Selects what Request offers for kind 0: "none" offers nothing, "plain" offers gPlain alone,
  // "module" adds a lookup that answers with gModule, and "module-nil" adds the same lookup but
  // has it answer null.
  std::string MemoryManager = "none";
  int Cycles = 1;
  bool ExceptAfterLoad = false;
  bool TraceBefore = false;
  std::string TraceBeforeText;
  std::string TraceLink;
  bool ExitLoaded = false;
};

// The prefix includes the equals sign, so "--cycles=3" gives "3" and "--cycles=" an empty text,
// while a bare "--cycles" does not match. Value is left alone when there is no match.
bool TakeValue(const std::string& Arg, const char* Name, std::string& Value) {
  std::string prefix = std::string("--") + Name + "=";
  if (Arg.compare(0, prefix.size(), prefix) != 0) return false;
  Value = Arg.substr(prefix.size());
  return true;
}

// Unknown arguments are skipped without an error, so switches meant for the module can stand on
// the same command line. When an option is repeated, the last one wins. A cycle count that is no
// number becomes 0, and then main loads nothing.
TOptions ParseOptions(int argc, char** argv) {
  TOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i], v;
    if (TakeValue(a, "module", v))
      o.Module = v;
    else if (TakeValue(a, "mapping", v))
      o.Mapping = v;
    else if (TakeValue(a, "startup", v))
      o.Startup = v;
    else if (TakeValue(a, "mm", v))
      o.MemoryManager = v;
    else if (TakeValue(a, "cycles", v))
      o.Cycles = std::atoi(v.c_str());
    else if (TakeValue(a, "trace-before", v))
      o.TraceBefore = true, o.TraceBeforeText = v;
    else if (TakeValue(a, "trace-link", v))
      o.TraceLink = v;
    else if (a == "--exit-loaded")
      o.ExitLoaded = true;
    else if (a == "--handler")
      o.Handler = true;
    else if (a == "--finalized")
      o.Finalized = true;
    else if (a == "--except-after-load")
      o.ExceptAfterLoad = true;
  }
  return o;
}

void Put(const std::string& Key, const std::string& Value) {
  std::printf("%s=%s\n", Key.c_str(), Value.c_str());
}
void Put(const std::string& Key, long long Value) {
  Put(Key, std::to_string(Value));
}

// ---------------------------------------------------------------------------------------------
// Records, exception procedures, memory managers

TOptions gOptions;
TFakeApplication gApplication;
TKMModuleStartupRecord gStartupRecord;
TKMMemoryManagerRecord gMemoryRecord;
TKMHostRecord gHostRecord;
// Counts over all cycles and is not reset between them, so in cycle 2 the printed value includes
// the calls of cycle 1.
int gFinalizedCalls = 0;
HMODULE gFinalizedHandle = nullptr;
HMODULE gManagerAskedFor = nullptr;

// These three do nothing. Only their addresses matter, because ExceptProcName tells by them who
// owns the installed procedure.
void OriginalExceptProc(TObject*, void*) {}
void HostExceptProc(TObject*, void*) {}
void LaterExceptProc(TObject*, void*) {}

// A procedure that is neither null nor one of the three above is taken to be the module's.
std::string ExceptProcName(TExceptProc Proc) {
  if (Proc == &OriginalExceptProc) return "original";
  if (Proc == &HostExceptProc) return "host";
  if (Proc == &LaterExceptProc) return "later";
  return Proc ? "module" : "none";
}

// Counts allocations and frees made through Manager; reallocations are not counted.
struct TCountingManager {
  TMemoryManager Manager;
  int Gets = 0;
  int Frees = 0;
};
TCountingManager gPlain, gModule;

// Lambdas without captures convert to plain function pointers, so the counters have to come in as
// a template argument. That also gives gPlain and gModule separate functions, and ManagerName
// depends on their GetMem pointers being different.
template <TCountingManager& M>
TMemoryManager MakeCounting() {
  return {[](size_t Size) -> void* {
            ++M.Gets;
            return std::malloc(Size);
          },
          [](void* P) -> int {
            ++M.Frees;
            std::free(P);
            return 0;
          },
          [](void* P, size_t Size) -> void* { return std::realloc(P, Size); }};
}

// Compares GetMem only. Original is the manager the caller saved before loading the module.
std::string ManagerName(const TMemoryManager& M, const TMemoryManager& Original) {
  if (M.GetMem == gPlain.Manager.GetMem) return "plain";
  if (M.GetMem == gModule.Manager.GetMem) return "module";
  if (M.GetMem == Original.GetMem) return "original";
  return "other";
}

void ModuleFinalized(HMODULE Module) {
  ++gFinalizedCalls;
  gFinalizedHandle = Module;
}

// Notes the handle before answering, so "module-nil" also shows whether the lookup was made.
const TMemoryManager* ModuleManagerFor(HMODULE Module) {
  gManagerAskedFor = Module;
  return gOptions.MemoryManager == "module" ? &gModule.Manager : nullptr;
}

// Hands out pointers to global records, which stay valid through every load and unload. Null means
// that the host has nothing to offer for this kind, which is also the answer for kinds not handled
// here.
void* Request(uintptr_t Kind, uintptr_t, uintptr_t) {
  if (Kind == 0 && gOptions.MemoryManager != "none") return &gMemoryRecord;
  if (Kind == 2 && gOptions.Startup != "none") return &gStartupRecord;
  return nullptr;
}

// Needs the parsed options and has to run before the first load, since the mapping leads to
// gHostRecord and through Request to the other records.
void BuildRecords() {
  gPlain.Manager = MakeCounting<gPlain>();
  gModule.Manager = MakeCounting<gModule>();
  gHostRecord.Request = &Request;
  gStartupRecord.ExceptionHandler = gOptions.Handler ? &HostExceptProc : nullptr;
  gStartupRecord.ModuleFinalized = gOptions.Finalized ? &ModuleFinalized : nullptr;
  gStartupRecord.Application = gOptions.Startup == "app" ? &gApplication : nullptr;
  gMemoryRecord.MemoryManager = &gPlain.Manager;
  if (gOptions.MemoryManager == "module" || gOptions.MemoryManager == "module-nil")
    gMemoryRecord.GetModuleMemoryManager = &ModuleManagerFor;
}

// ---------------------------------------------------------------------------------------------
// The mapping: the run time's own, or one made by hand that others may write

TSharedMapping gMapping;
// A name here tells RemoveMapping to unlink the object; both the loose and the stale mapping set
// it.
std::string gLooseName;
void* gLooseData = nullptr;

bool CreateLooseMapping(const std::string& Name) {
  shm_unlink(Name.c_str());
  int fd = shm_open(Name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  if (fd < 0) return false;
  // The mode given to shm_open is cut down by the umask (0666 under 022 becomes 0644), so only
  // fchmod makes the object writable for others.
  bool ok = fchmod(fd, 0666) == 0 && ftruncate(fd, sizeof(void*)) == 0;
  if (ok) gLooseData = mmap(nullptr, sizeof(void*), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (!ok || gLooseData == MAP_FAILED) return false;
  gLooseName = Name;
  // The mapping holds the address of the record, not the record itself, so its content has meaning
  // only inside this process.
  const TKMHostRecord* record = &gHostRecord;
  std::memcpy(gLooseData, &record, sizeof record);
  return true;
}

// The process "started" an hour from now: every mapping there is counts as older.
bool StartedLater(timespec& Start) {
  clock_gettime(CLOCK_REALTIME, &Start);
  Start.tv_sec += 3600;
  return true;
}

// Made and let go again, as a crashed process leaves it: not mapped here.
bool CreateStaleMapping(const std::string& Name) {
  shm_unlink(Name.c_str());
  int fd = shm_open(Name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  const uintptr_t bogus = 0x10;
  // Writing to the new, empty object also gives it its size, so no ftruncate is needed.
  bool ok = write(fd, &bogus, sizeof bogus) == ssize_t(sizeof bogus);
  close(fd);
  gLooseName = Name;  // removed at the end
  SetProcessStartHook(&StartedLater);
  return ok;
}

// The name contains our pid, which ties the mapping to this process. "none", like any unknown
// value, creates nothing and still counts as success.
bool CreateMapping() {
  std::string name = SharedMappingName(kApplicationSharedPrefix, GetCurrentProcessId());
  if (gOptions.Mapping == "others-writable") return CreateLooseMapping(name);
  if (gOptions.Mapping == "stale") return CreateStaleMapping(name);
  if (gOptions.Mapping != "own") return true;
  if (!gMapping.Create(name, sizeof(void*))) return false;
  const TKMHostRecord* record = &gHostRecord;
  std::memcpy(gMapping.Data(), &record, sizeof record);
  return true;
}

void RemoveMapping() {
  gMapping.Close();
  if (gLooseData) munmap(gLooseData, sizeof(void*));
  if (!gLooseName.empty()) shm_unlink(gLooseName.c_str());
}

// ---------------------------------------------------------------------------------------------
// Loading and unloading

struct TModuleSearch {
  std::string Path;
  HMODULE Found = nullptr;
};

// Compares the file name exactly, so Path must already be resolved, as main does with RealPath.
// The callback returns true to go on and false to stop at the first match.
HMODULE ListedModule(const std::string& Path) {
  TModuleSearch search{Path};
  EnumModules(
      [](const TLibModule& M, void* Data) {
        auto* s = static_cast<TModuleSearch*>(Data);
        if (M.FileName != s->Path) return true;
        s->Found = M.Instance;
        return false;
      },
      &search);
  return search.Found;
}

// A path that cannot be resolved is returned unchanged, and dlopen then reports the error.
std::string RealPath(const std::string& Path) {
  char buf[4096];
  return realpath(Path.c_str(), buf) ? std::string(buf) : Path;
}

// For "/tmp/m.so" in process 42 this gives "/tmp/m.so_42.log".
std::string TraceFileOf(const std::string& ModulePath) {
  return ModulePath + "_" + std::to_string(GetCurrentProcessId()) + ".log";
}

void WriteTraceBefore(const std::string& ModulePath) {
  std::ofstream f(TraceFileOf(ModulePath), std::ios::binary);
  f << gOptions.TraceBeforeText << "\r\n";
}

// Prints the state before, during and after one load. Returns false only when the load fails; an
// unload error is printed, but the cycle goes on.
bool RunCycle(int Cycle, const std::string& Path) {
  Put("cycle", Cycle);
  Put("except_before", ExceptProcName(ExceptProc.load()));
  TMemoryManager original;
  // Saved before dlopen, because loading may install another manager and "original" could not be
  // recognized afterwards.
  GetMemoryManager(original);
  void* handle = dlopen(Path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    Put("load_error", dlerror());
    return false;
  }
  HMODULE listed = ListedModule(Path);
  Put("listed_during", listed ? 1 : 0);
  if (gOptions.ExitLoaded) {
    std::fflush(stdout);
    std::exit(0);  // the module's unload hook runs after the static destructors
  }
  Put("except_during", ExceptProcName(ExceptProc.load()));
  // Any non-null address will do. The probe's own procedures leave it in place and give 0; a
  // procedure that resets ErrorAddr gives 1.
  ErrorAddr = &gFinalizedCalls;
  if (TExceptProc proc = ExceptProc.load()) proc(nullptr, nullptr);
  Put("error_addr_cleared", ErrorAddr.load() == nullptr ? 1 : 0);
  TMemoryManager during;
  GetMemoryManager(during);
  Put("mm_during", ManagerName(during, original));
  // The null check keeps two null handles, nobody asked and module not listed, from counting as a
  // match.
  Put("mm_asked_for_module", gManagerAskedFor && gManagerAskedFor == listed ? 1 : 0);
  // Taken while the module is loaded and freed only after dlclose, to show which manager gets a
  // block that outlives the module.
  void* block = GetMem(32);
  // Puts another procedure on top of whatever the load left, so except_after shows what unloading
  // does to it. Only the first cycle does this; later ones start from the result.
  if (gOptions.ExceptAfterLoad && Cycle == 1) ExceptProc = &LaterExceptProc;
  Put("is_multi_thread", IsMultiThread.load() ? 1 : 0);
  Put("context_asked", gApplication.ContextAsked);
  Put("factory_asked", gApplication.FactoryAsked);
  Put("app_refs_during", gApplication.GetRefCount());
  // The class descriptors live in the module: read their names while it is still loaded, and
  // forget them before it goes (a later cycle must not read this cycle's descriptors).
  std::string names;
  for (const auto& [cls, create] : gApplication.Factory.Classes)
    names += (names.empty() ? "" : ",") + (cls ? cls->Name : std::string("?")) +
             (create ? "" : "(no constructor)");
  gApplication.Factory.Classes.clear();
  if (dlclose(handle) != 0) Put("unload_error", dlerror());
  Put("listed_after", ListedModule(Path) ? 1 : 0);
  Put("except_after", ExceptProcName(ExceptProc.load()));
  TMemoryManager after;
  GetMemoryManager(after);
  Put("mm_after", ManagerName(after, original));
  // The counters keep running across cycles, so they are read right before FreeMem and only this
  // one free decides the answer.
  int plainFrees = gPlain.Frees, moduleFrees = gModule.Frees;
  FreeMem(block);
  Put("block_freed_by", gModule.Frees > moduleFrees ? "module"
                        : gPlain.Frees > plainFrees ? "plain"
                                                    : "original");
  Put("registered", gApplication.Factory.Registered);
  Put("registered_classes", names);
  Put("app_refs_after", gApplication.GetRefCount());
  Put("context_refs_after", gApplication.Context.GetRefCount());
  Put("factory_refs_after", gApplication.Factory.GetRefCount());
  Put("finalized_calls", gFinalizedCalls);
  Put("finalized_handle_ok", gFinalizedCalls > 0 && gFinalizedHandle == listed ? 1 : 0);
  return true;
}
}  // namespace

// Exit codes: 0 when all cycles ran, 1 when a load failed, 2 without a module, 3 when the mapping
// could not be made.
int main(int argc, char** argv) {
  gOptions = ParseOptions(argc, argv);
  if (gOptions.Module.empty()) {
    std::fprintf(stderr, "usage: KMLogModuleProbe --module=PATH [options]\n");
    return 2;
  }
  std::string path = RealPath(gOptions.Module);
  BuildRecords();
  if (!CreateMapping()) {
    std::fprintf(stderr, "cannot create the mapping\n");
    return 3;
  }
  // Gives the first load a known predecessor, so that except_before and except_after can be
  // compared.
  ExceptProc = &OriginalExceptProc;
  Put("pid", GetCurrentProcessId());
  // The trace file, or the link in its place, must exist before the first load. With both options
  // given, symlink fails because the file is already there; that is reported and the run goes on.
  if (gOptions.TraceBefore) WriteTraceBefore(path);
  if (!gOptions.TraceLink.empty() && symlink(gOptions.TraceLink.c_str(), TraceFileOf(path).c_str()))
    std::perror("symlink");
  bool ok = true;
  for (int cycle = 1; cycle <= gOptions.Cycles && ok; ++cycle) ok = RunCycle(cycle, path);
  RemoveMapping();
  std::fflush(stdout);
  return ok ? 0 : 1;
}
