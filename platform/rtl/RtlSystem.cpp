#include "platform/rtl/RtlSystem.h"

#include "platform/rtl/RtlBlockPool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/rtl/RtlSysUtils.h"
#include "platform/rtl/RtlTypInfo.h"

inline namespace kmrtl {

// ---------------------------------------------------------------------------------------------
// GUIDs

std::string GUIDToString(const TGUID& G) {
  // The text is 38 characters (32 hex digits, 4 hyphens, 2 braces) plus the terminating zero.
  char buf[39];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", G.D1, G.D2,
                G.D3, G.D4[0], G.D4[1], G.D4[2], G.D4[3], G.D4[4], G.D4[5], G.D4[6], G.D4[7]);
  return buf;
}

// Accepts just the 38-character braced form. Guid is assigned after MakeGUID returns, so a wrong
// length or an exception from it leaves the caller's value as it was.
bool TryStringToGUID(std::string_view S, TGUID& Guid) {
  try {
    if (S.size() != 38) return false;
    Guid = MakeGUID(S);
    return true;
  } catch (...) {
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Memory manager. Each block starts with a header naming the manager that allocated it.

namespace {
void* DefaultGetMem(size_t Size) {
  return std::malloc(Size);
}
int DefaultFreeMem(void* P) {
  std::free(P);
  return 0;
}
void* DefaultReallocMem(void* P, size_t Size) {
  return std::realloc(P, Size);
}

const TMemoryManager kDefaultManager{DefaultGetMem, DefaultFreeMem, DefaultReallocMem};

// The current manager is a record published through one atomic pointer, so an allocation reads
// it without a lock. Records come from a ring that is only reused after many more changes
// than a process makes while another thread still reads an old one.
std::atomic<const TMemoryManager*> gCurrentManager{&kDefaultManager};
TMemoryManager gManagerRecords[64];
unsigned gNextManagerRecord = 0;

// Sits directly before the caller's bytes. The alignment pads it to a multiple of 16, so a block
// the manager aligns to 16 gives the caller a pointer with the same alignment.
struct alignas(16) TBlockHeader {
  int (*FreeMem)(void*);
  void* (*ReallocMem)(void*, size_t);
};

const TMemoryManager& SnapshotManager() {
  return *gCurrentManager.load(std::memory_order_acquire);
}
}  // namespace

void GetMemoryManager(TMemoryManager& MemMgr) {
  MemMgr = SnapshotManager();
}

void SetMemoryManager(const TMemoryManager& MemMgr) {
  static std::mutex setLock;
  {
    std::lock_guard<std::mutex> g(setLock);
    TMemoryManager& record = gManagerRecords[gNextManagerRecord++ % std::size(gManagerRecords)];
    record = MemMgr;
    gCurrentManager.store(&record, std::memory_order_release);
  }
  PoolFreeShared();  // kept blocks of the manager before go back to it while it is there
}

// Compares the functions, not the record's address, so setting the default functions again makes
// this false.
bool IsMemoryManagerSet() {
  const TMemoryManager& m = SnapshotManager();
  return m.GetMem != kDefaultManager.GetMem || m.FreeMem != kDefaultManager.FreeMem ||
         m.ReallocMem != kDefaultManager.ReallocMem;
}

// One snapshot supplies both the allocation and the header's functions, so they can't come from
// two managers when another thread changes it midway. GetMem(100) asks the manager for 116 bytes
// and returns the address 16 bytes in.
void* GetMem(size_t Size) {
  const TMemoryManager& m = SnapshotManager();
  auto* h = static_cast<TBlockHeader*>(m.GetMem(Size + sizeof(TBlockHeader)));
  if (!h) throw std::bad_alloc();
  h->FreeMem = m.FreeMem;
  h->ReallocMem = m.ReallocMem;
  return h + 1;
}

bool IsCurrentManagersBlock(const void* P) {
  const TBlockHeader* h = static_cast<const TBlockHeader*>(P) - 1;
  return h->FreeMem == SnapshotManager().FreeMem;
}

void FreeMem(void* P) {
  if (!P) return;
  TBlockHeader* h = static_cast<TBlockHeader*>(P) - 1;
  h->FreeMem(h);
}

// The block stays with the manager that allocated it, whichever is current now; the header travels
// with the contents, so it isn't written again. A null P allocates, but a Size of 0 doesn't free:
// it leaves a block holding just the header.
void* ReallocMem(void* P, size_t Size) {
  if (!P) return GetMem(Size);
  TBlockHeader* h = static_cast<TBlockHeader*>(P) - 1;
  auto* n = static_cast<TBlockHeader*>(h->ReallocMem(h, Size + sizeof(TBlockHeader)));
  if (!n) throw std::bad_alloc();
  return n + 1;
}

void* AllocMem(size_t Size) {
  void* p = GetMem(Size);
  std::memset(p, 0, Size);
  return p;
}

// ---------------------------------------------------------------------------------------------
// Root object

TObject::~TObject() = default;

TClass TObject::StaticClass() {
  static const TClassInfo info{"TObject", nullptr, "", nullptr, {}, {}, {}};
  return &info;
}

TClass TObject::ClassType() const {
  return StaticClass();
}

std::string TObject::ClassName() const {
  return ClassType()->Name;
}

bool TObject::InheritsFrom(TClass Class) const {
  return ClassInheritsFrom(ClassType(), Class);
}

// BeforeDestruction runs while the object is still whole; after the delete the caller's pointer is
// dangling.
void TObject::Free() {
  BeforeDestruction();
  delete this;
}

// The storage is zeroed before any constructor runs.
void* TObject::operator new(size_t Size) {
  return AllocMem(Size);
}

void TObject::operator delete(void* P) noexcept {
  FreeMem(P);
}

// A class counts as inheriting from itself. Equal names match as well as equal addresses, so two
// descriptors of one class are treated as the same; a null on either side gives false.
bool ClassInheritsFrom(TClass Class, TClass Base) {
  if (!Base) return false;
  for (TClass c = Class; c; c = c->Parent)
    if (c == Base || c->Name == Base->Name) return true;
  return false;
}

bool ClassInheritsFrom(TClass Class, std::string_view BaseName) {
  for (TClass c = Class; c; c = c->Parent)
    if (c->Name == BaseName) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------
// Class registry

namespace {
struct TClassRegistry {
  std::mutex Mutex;
  std::vector<TClass> Classes;
};
TClassRegistry& Registry() {
  static TClassRegistry r;
  return r;
}
}  // namespace

void RegisterClass(TClass Class) {
  if (!Class) return;
  auto& r = Registry();
  std::lock_guard<std::mutex> g(r.Mutex);
  if (std::find(r.Classes.begin(), r.Classes.end(), Class) == r.Classes.end())
    r.Classes.push_back(Class);
}

void UnRegisterClass(TClass Class) {
  auto& r = Registry();
  std::lock_guard<std::mutex> g(r.Mutex);
  r.Classes.erase(std::remove(r.Classes.begin(), r.Classes.end(), Class), r.Classes.end());
}

// Ignores ASCII case, unlike the ancestor test by name above; among names that differ only in
// case, the class registered first wins.
TClass GetClass(std::string_view Name) {
  auto& r = Registry();
  std::lock_guard<std::mutex> g(r.Mutex);
  for (TClass c : r.Classes)
    if (SameText(c->Name, Name)) return c;
  return nullptr;
}

TClass FindClass(std::string_view Name) {
  TClass c = GetClass(Name);
  // TVarRec takes no string_view and keeps only a pointer to a string; this temporary lives until
  // the exception has been constructed.
  if (!c) throw EClassNotFound(SClassNotFound, {std::string(Name)});
  return c;
}

// ---------------------------------------------------------------------------------------------
// Module list and process flags

namespace {
struct TModuleList {
  std::mutex Mutex;
  std::vector<TLibModule> Modules;
};
// Never destroyed: at process exit a module's unload hook unregisters it after the static
// destructors have run.
TModuleList& Modules() {
  static TUnitStatic<TModuleList> m{std::in_place};
  return m.Get();
}
}  // namespace

void RegisterModule(HMODULE Instance, const std::string& FileName) {
  auto& m = Modules();
  std::lock_guard<std::mutex> g(m.Mutex);
  m.Modules.push_back({Instance, FileName});
}

// Removes the latest registration of Instance only: from A, B, A it takes the last A. A reverse
// iterator's base() points one element further on, hence the std::next before it.
void UnregisterModule(HMODULE Instance) {
  auto& m = Modules();
  std::lock_guard<std::mutex> g(m.Mutex);
  auto it = std::find_if(m.Modules.rbegin(), m.Modules.rend(),
                         [&](const TLibModule& x) { return x.Instance == Instance; });
  if (it != m.Modules.rend()) m.Modules.erase(std::next(it).base());
}

// Visits the newest module first, until Visit returns false. It walks a copy with the lock
// released, so Visit may register or unregister modules; such changes don't affect the walk under
// way.
void EnumModules(bool (*Visit)(const TLibModule& Module, void* Data), void* Data) {
  std::vector<TLibModule> copy;
  {
    auto& m = Modules();
    std::lock_guard<std::mutex> g(m.Mutex);
    copy = m.Modules;
  }
  for (auto it = copy.rbegin(); it != copy.rend(); ++it)
    if (!Visit(*it, Data)) break;
}

namespace {
// Fixed slots of atomics: nothing here is destroyed at exit, when objects may still go.
struct TModuleObjects {
  std::atomic<HMODULE> Module{nullptr};
  std::atomic<int64_t> Count{0};
};
TModuleObjects gModuleObjects[64];

// Returns null when no slot matches and none can be claimed; callers then skip the counting, and
// ModuleObjectCount reports 0.
TModuleObjects* ModuleObjectsOf(HMODULE Module, bool Claim) {
  for (TModuleObjects& slot : gModuleObjects) {
    HMODULE m = slot.Module.load(std::memory_order_acquire);
    if (m == Module) return &slot;
    // A failed exchange loads the slot's current owner into m, which is what the next comparison
    // tests.
    if (!m && Claim && slot.Module.compare_exchange_strong(m, Module)) return &slot;
    if (m == Module) return &slot;  // just claimed by another thread for the same module
  }
  return nullptr;
}

std::atomic<bool> gDrainDeadlinePassed{false};
std::atomic<uint64_t> gDroppedRecords{0};
std::atomic<uint64_t> gDroppedPairs{0};
std::atomic<bool> gQueueBoundsLifted{false};
}  // namespace

void ModuleObjectAdded(HMODULE Module) {
  if (TModuleObjects* slot = ModuleObjectsOf(Module, true))
    slot->Count.fetch_add(1, std::memory_order_relaxed);
}

void ModuleObjectRemoved(HMODULE Module) {
  // The release pairs with the acquire in ModuleObjectCount: a thread that reads the lowered count
  // also sees what was done before the removal.
  if (TModuleObjects* slot = ModuleObjectsOf(Module, false))
    slot->Count.fetch_sub(1, std::memory_order_release);
}

void ForgetModuleObjects(HMODULE Module) {
  // A slot that still counts objects keeps its module; a freed one starts its next owner at zero.
  if (TModuleObjects* slot = ModuleObjectsOf(Module, false))
    if (slot->Count.load() == 0) slot->Module.store(nullptr, std::memory_order_release);
}

int64_t ModuleObjectCount(HMODULE Module) {
  TModuleObjects* slot = ModuleObjectsOf(Module, false);
  return slot ? slot->Count.load(std::memory_order_acquire) : 0;
}

void SetDrainDeadlinePassed(bool Passed) {
  gDrainDeadlinePassed.store(Passed, std::memory_order_release);
}

bool DrainDeadlinePassed() {
  return gDrainDeadlinePassed.load(std::memory_order_relaxed);
}

void AddDroppedPair(bool LastOfRecord) {
  gDroppedPairs.fetch_add(1, std::memory_order_relaxed);
  if (LastOfRecord) gDroppedRecords.fetch_add(1, std::memory_order_relaxed);
}

void SetQueueBoundsLifted(bool Lifted) {
  gQueueBoundsLifted.store(Lifted, std::memory_order_release);
}

bool QueueBoundsLifted() {
  return gQueueBoundsLifted.load(std::memory_order_acquire);
}

TDroppedRecords TakeDroppedRecords() {
  TDroppedRecords taken;
  taken.Records = gDroppedRecords.exchange(0);
  taken.Pairs = gDroppedPairs.exchange(0);
  return taken;
}

std::atomic<bool> LogCallsRefused{false};

namespace {
// Slots, not a container: a module may remove its procedure after the statics are destroyed.
std::mutex gCrashFlushMutex;
TCrashFlushProc gCrashFlushes[8] = {};
}  // namespace

void AddCrashFlush(TCrashFlushProc Proc) {
  std::lock_guard guard(gCrashFlushMutex);
  for (TCrashFlushProc& slot : gCrashFlushes)
    if (!slot) {
      slot = Proc;
      return;
    }
}

void RemoveCrashFlush(TCrashFlushProc Proc) {
  std::lock_guard guard(gCrashFlushMutex);
  for (TCrashFlushProc& slot : gCrashFlushes)
    if (slot == Proc) slot = nullptr;
}

// Held while the procedures run, so that a module cannot unload beneath its own.
void RunCrashFlushes(int64_t Deadline, std::atomic<uint64_t>& Delivered,
                     std::atomic<uint64_t>& Left) {
  std::lock_guard guard(gCrashFlushMutex);
  for (TCrashFlushProc proc : gCrashFlushes)
    if (proc) proc(Deadline, Delivered, Left);
}

std::atomic<bool> IsMultiThread{false};
std::atomic<bool> NoErrMsg{false};
std::atomic<TExceptProc> ExceptProc{nullptr};
std::atomic<void*> ErrorAddr{nullptr};
uint32_t MainThreadID = 0;

namespace {
struct TExceptProcEntry {
  HMODULE Owner;
  TExceptProc Proc;
  TExceptProc Replaced;
};
// In install order. Never destroyed: a module's unload hook may run after the run time's
// static destructors (process exit with the module still loaded).
constinit TUnitStatic<std::vector<TExceptProcEntry>> gExceptProcs{std::in_place};
constinit std::mutex gExceptProcsMutex;
}  // namespace

void InstallModuleExceptProc(HMODULE Owner, TExceptProc Proc) {
  std::lock_guard guard(gExceptProcsMutex);
  gExceptProcs.Get().push_back({Owner, Proc, ExceptProc.exchange(Proc)});
}

void WithdrawModuleExceptProc(HMODULE Owner) {
  std::lock_guard guard(gExceptProcsMutex);
  std::vector<TExceptProcEntry>& list = gExceptProcs.Get();
  auto it = std::find_if(list.begin(), list.end(),
                         [Owner](const TExceptProcEntry& E) { return E.Owner == Owner; });
  if (it == list.end()) return;
  if (std::next(it) == list.end()) {
    TExceptProc expected = it->Proc;
    ExceptProc.compare_exchange_strong(expected, it->Replaced);
  } else if (std::next(it)->Replaced == it->Proc) {
    std::next(it)->Replaced = it->Replaced;
  }
  list.erase(it);
}

// ErrorAddr is set first so that the hook can read it. The hook is loaded once, so clearing it
// between the test and the call can't lead to a null call.
void HandleUnhandledException(TObject* ExceptObject, void* ExceptAddr) {
  ErrorAddr = ExceptAddr;
  if (TExceptProc p = ExceptProc.load()) p(ExceptObject, ExceptAddr);
}

}  // namespace kmrtl
