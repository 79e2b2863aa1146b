// RtlSystem: the root of the run time that every module of the process shares: interface ids,
// the base interface and its counted pointer, the root object with its class descriptor, the
// memory-manager hook, the module list, the process flags and the registry of classes by name.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

inline namespace kmrtl {

// ---------------------------------------------------------------------------------------------
// Unit state that outlives the C++ run time's destructors

// A global whose value the C++ run time never destroys: made on first use and ended by its
// owner's shutdown step (Reset). At process exit the static destructors of a module run
// before its unload hook, and at dlclose after it; what the unload steps use must survive
// both orders. Constant-initialised, so no start-up code runs for it either. Not for use by
// several threads at once.
template <class T>
class TUnitStatic {
 public:
  constexpr TUnitStatic() : FNone() {}
  // Made at once, for a type with a constant default (a counted pointer): live from the start,
  // so threads may read it while its owner's steps write it.
  constexpr explicit TUnitStatic(std::in_place_t) : FValue(), FLive(true) {}
  ~TUnitStatic() {}  // on purpose: the owner's shutdown step ends the value
  TUnitStatic(const TUnitStatic&) = delete;
  TUnitStatic& operator=(const TUnitStatic&) = delete;

  T& Get() {
    if (!FLive) {
      std::construct_at(&FValue);
      FLive = true;
    }
    return FValue;
  }
  bool IsLive() const { return FLive; }
  void Reset() {
    if (!FLive) return;
    FLive = false;
    std::destroy_at(&FValue);
  }

 private:
  union {
    char FNone;  // the member a constant initialiser can make
    T FValue;
  };
  bool FLive = false;
};

// A thread-local object's address, computed once for the caller: in a shared object GCC
// otherwise calls __tls_get_addr again at every use of the object within a function.
template <class T>
inline T& ThreadLocalOnce(T& Object) {
  T* address = &Object;
  asm("" : "+r"(address));
  return *address;
}

// ---------------------------------------------------------------------------------------------
// Interface ids

struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  uint8_t D4[8] = {};
  friend constexpr bool operator==(const TGUID& A, const TGUID& B) {
    if (A.D1 != B.D1 || A.D2 != B.D2 || A.D3 != B.D3) return false;
    for (int i = 0; i < 8; ++i)
      if (A.D4[i] != B.D4[i]) return false;
    return true;
  }
};

namespace rtl_detail {
constexpr uint32_t HexDigit(char C) {
  return C >= '0' && C <= '9'   ? uint32_t(C - '0')
         : C >= 'a' && C <= 'f' ? uint32_t(C - 'a' + 10)
         : C >= 'A' && C <= 'F' ? uint32_t(C - 'A' + 10)
                                : throw "bad hex digit in GUID";
}
constexpr uint32_t HexRun(std::string_view S, size_t Pos, size_t Len) {
  uint32_t v = 0;
  for (size_t i = 0; i < Len; ++i) v = v * 16 + HexDigit(S[Pos + i]);
  return v;
}
}  // namespace rtl_detail

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" at compile time.
constexpr TGUID MakeGUID(std::string_view S) {
  if (S.size() != 38 || S[0] != '{' || S[37] != '}' || S[9] != '-' || S[14] != '-' ||
      S[19] != '-' || S[24] != '-')
    throw "malformed GUID";
  TGUID g;
  g.D1 = rtl_detail::HexRun(S, 1, 8);
  g.D2 = uint16_t(rtl_detail::HexRun(S, 10, 4));
  g.D3 = uint16_t(rtl_detail::HexRun(S, 15, 4));
  g.D4[0] = uint8_t(rtl_detail::HexRun(S, 20, 2));
  g.D4[1] = uint8_t(rtl_detail::HexRun(S, 22, 2));
  for (int i = 0; i < 6; ++i) g.D4[2 + i] = uint8_t(rtl_detail::HexRun(S, 25 + 2 * i, 2));
  return g;
}

// Braced, upper-case text form, as the factory's service names use it.
std::string GUIDToString(const TGUID& Guid);
// Parses the text form; false when it is malformed.
bool TryStringToGUID(std::string_view S, TGUID& Guid);

// ---------------------------------------------------------------------------------------------
// The base interface (laid out like COM's IUnknown: slots 0 to 2)

using HRESULT = int32_t;
constexpr HRESULT S_OK = 0;
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);

struct IInterface {
  static constexpr TGUID IID = MakeGUID("{00000000-0000-0000-C000-000000000046}");
  static constexpr const char* InterfaceName = "IInterface";
  virtual HRESULT QueryInterface(const TGUID& IID, void** Obj) = 0;  // slot 0
  virtual int32_t AddRef() = 0;                                      // slot 1
  virtual int32_t Release() = 0;                                     // slot 2
};

// The one counted smart pointer for interface references: AddRef on copy, Release on drop.
template <class T>
class TIntfPtr {
 public:
  TIntfPtr() = default;
  TIntfPtr(std::nullptr_t) {}
  TIntfPtr(T* P) : FPtr(P) {
    if (FPtr) FPtr->AddRef();
  }
  TIntfPtr(const TIntfPtr& Other) : TIntfPtr(Other.FPtr) {}
  TIntfPtr(TIntfPtr&& Other) noexcept : FPtr(std::exchange(Other.FPtr, nullptr)) {}
  template <class U>
  requires std::is_convertible_v<U*, T*> TIntfPtr(const TIntfPtr<U>& Other)
      : TIntfPtr(static_cast<T*>(Other.Get())) {}
  ~TIntfPtr() { Reset(); }

  TIntfPtr& operator=(const TIntfPtr& Other) {
    TIntfPtr(Other).Swap(*this);
    return *this;
  }
  TIntfPtr& operator=(TIntfPtr&& Other) noexcept {
    TIntfPtr(std::move(Other)).Swap(*this);
    return *this;
  }
  TIntfPtr& operator=(T* P) {
    TIntfPtr(P).Swap(*this);
    return *this;
  }
  TIntfPtr& operator=(std::nullptr_t) {
    Reset();
    return *this;
  }

  // Takes over a reference that the caller already holds (an out parameter's result).
  static TIntfPtr Adopt(T* P) {
    TIntfPtr r;
    r.FPtr = P;
    return r;
  }
  // Gives up the reference without releasing it.
  T* Detach() { return std::exchange(FPtr, nullptr); }
  // The slot to pass as an out parameter; whatever was held is released first.
  T** Put() {
    Reset();
    return &FPtr;
  }
  void Reset() {
    if (T* p = std::exchange(FPtr, nullptr)) p->Release();
  }
  void Swap(TIntfPtr& Other) noexcept { std::swap(FPtr, Other.FPtr); }

  T* Get() const { return FPtr; }
  T* operator->() const { return FPtr; }
  T& operator*() const { return *FPtr; }
  explicit operator bool() const { return FPtr != nullptr; }
  friend bool operator==(const TIntfPtr& A, const TIntfPtr& B) { return A.FPtr == B.FPtr; }
  friend bool operator==(const TIntfPtr& A, std::nullptr_t) { return A.FPtr == nullptr; }
  friend bool operator==(const TIntfPtr& A, const T* B) { return A.FPtr == B; }

 private:
  T* FPtr = nullptr;
};

// QueryInterface into a counted pointer; empty when Source is none or lacks the interface.
template <class I, class S>
TIntfPtr<I> Supports(S* Source) {
  TIntfPtr<I> r;
  if (Source) Source->QueryInterface(I::IID, reinterpret_cast<void**>(r.Put()));
  return r;
}
template <class I, class S>
TIntfPtr<I> Supports(const TIntfPtr<S>& Source) {
  return Supports<I>(Source.Get());
}

// ---------------------------------------------------------------------------------------------
// Root object and class references

class TObject;
struct TClassInfo;
using TClass = const TClassInfo*;
using TObjectConstructor = TObject* (*)();

class TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = default;
  TObject& operator=(const TObject&) = default;
  virtual ~TObject();

  static TClass StaticClass();
  virtual TClass ClassType() const;
  std::string ClassName() const;
  bool InheritsFrom(TClass Class) const;

  // Runs after the most derived constructor and before the destructor, like the run time's
  // AfterConstruction and BeforeDestruction.
  virtual void AfterConstruction() {}
  virtual void BeforeDestruction() {}
  // Destroys an object created with NewObject; nothing for none.
  void Free();

  // Instances live in zeroed blocks of the process's memory manager; each block is freed by
  // the manager that allocated it.
  static void* operator new(size_t Size);
  static void operator delete(void* P) noexcept;
};

// Allocates through the object model: constructs, then runs AfterConstruction.
template <class T, class... A>
T* NewObject(A&&... Args) {
  T* obj = new T(std::forward<A>(Args)...);
  try {
    obj->AfterConstruction();
  } catch (...) {
    delete obj;
    throw;
  }
  return obj;
}

// Gives the run-time class to a C++ class without a macro: class TFoo : public TClassOf<TFoo,
// TBar> { public: static TClass StaticClass(); ... };
template <class Self, class Base>
class TClassOf : public Base {
 public:
  using Base::Base;
  TClass ClassType() const override { return Self::StaticClass(); }
};

// True when Class is Base or descends from it (descriptor identity, then name: the host and
// the module each hold their own copies of the shared base classes).
bool ClassInheritsFrom(TClass Class, TClass Base);
bool ClassInheritsFrom(TClass Class, std::string_view BaseName);

// The process-wide registry of classes known by name.
void RegisterClass(TClass Class);
void UnRegisterClass(TClass Class);
TClass GetClass(std::string_view Name);   // none when unknown
TClass FindClass(std::string_view Name);  // raises EClassNotFound when unknown

// ---------------------------------------------------------------------------------------------
// Memory manager

struct TMemoryManager {
  void* (*GetMem)(size_t Size) = nullptr;
  int (*FreeMem)(void* P) = nullptr;
  void* (*ReallocMem)(void* P, size_t Size) = nullptr;
};

void GetMemoryManager(TMemoryManager& MemMgr);
void SetMemoryManager(const TMemoryManager& MemMgr);
// True once the manager is no longer the run time's default one.
bool IsMemoryManagerSet();
// Blocks carry the manager that allocated them, so FreeMem and ReallocMem use that one even
// after the process-wide manager has changed.
void* GetMem(size_t Size);
void FreeMem(void* P);
// True when P (from GetMem) was allocated by the manager now current.
bool IsCurrentManagersBlock(const void* P);
void* ReallocMem(void* P, size_t Size);
void* AllocMem(size_t Size);  // zeroed

// ---------------------------------------------------------------------------------------------
// Module list and process flags

using HMODULE = void*;  // the load address of a shared object

struct TLibModule {
  HMODULE Instance = nullptr;
  std::string FileName;
};
void RegisterModule(HMODULE Instance, const std::string& FileName);
void UnregisterModule(HMODULE Instance);
// Calls Visit for each registered module, newest first; Visit returns false to stop.
void EnumModules(bool (*Visit)(const TLibModule& Module, void* Data), void* Data);

// Live component objects per module (a module's copy of the invokable base counts its own),
// so that a host unloads a module only once none of its objects is left.
void ModuleObjectAdded(HMODULE Module);
void ModuleObjectRemoved(HMODULE Module);
int64_t ModuleObjectCount(HMODULE Module);
void ForgetModuleObjects(HMODULE Module);  // its slot, once the module is gone

// The stop deadline of the host: once it has passed, a drain drops what still waits instead of
// delivering it and counts what it dropped: each waiting pair (a record for one appender), and
// each record, once, at the last of its pairs.
struct TDroppedRecords {
  uint64_t Records = 0;
  uint64_t Pairs = 0;
};
void SetDrainDeadlinePassed(bool Passed);
bool DrainDeadlinePassed();
void AddDroppedPair(bool LastOfRecord);
TDroppedRecords TakeDroppedRecords();
// Once lifted, a caller of a logger with a queue limit queues at once instead of waiting for
// room: a stop that a signal asked for must not wait behind a slow appender.
void SetQueueBoundsLifted(bool Lifted);
bool QueueBoundsLifted();

// The crash flush of the host. From the moment a fatal signal's handler starts, log calls are
// refused at their level test (one lock-free store, which a signal handler may make). The
// host's flush thread then runs every registered procedure: each has its queue deliver the
// pairs it holds, until they are written or until Deadline (CLOCK_MONOTONIC nanoseconds),
// and adds how many it has delivered and how many it has left.
extern std::atomic<bool> LogCallsRefused;
// The counts move while a flush runs, so that a handler whose deadline passed reads them too.
using TCrashFlushProc = void (*)(int64_t Deadline, std::atomic<uint64_t>& Delivered,
                                 std::atomic<uint64_t>& Left);
void AddCrashFlush(TCrashFlushProc Proc);
void RemoveCrashFlush(TCrashFlushProc Proc);
void RunCrashFlushes(int64_t Deadline, std::atomic<uint64_t>& Delivered,
                     std::atomic<uint64_t>& Left);

using TExceptProc = void (*)(TObject* ExceptObject, void* ExceptAddr);

extern std::atomic<bool> IsMultiThread;
extern std::atomic<bool> NoErrMsg;
extern std::atomic<TExceptProc> ExceptProc;
extern std::atomic<void*> ErrorAddr;
extern uint32_t MainThreadID;

// A module that puts its procedure into ExceptProc at start-up takes it out at shutdown through
// these, so that modules may go in any order: withdrawing hands on what Owner's procedure
// replaced, to ExceptProc when Owner's is still the one in force (one installed since by
// someone else stays) or to the module installed next, whose replaced procedure was Owner's.
void InstallModuleExceptProc(HMODULE Owner, TExceptProc Proc);
void WithdrawModuleExceptProc(HMODULE Owner);

// Hands an exception that nobody caught to ExceptProc (the host's top level calls it).
void HandleUnhandledException(TObject* ExceptObject, void* ExceptAddr);

}  // namespace kmrtl
