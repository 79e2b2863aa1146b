#include "utils/Kalmora_Utils_DebugTrace.h"

#include <atomic>
#include <cstdint>

#include "application/Kalmora_Application_ModuleInitializer.h"
#include "fastcode/Kalmora_FastCode_Common.h"
#include "platform/rtl/RtlOS.h"
#include "platform/rtl/RtlSysUtils.h"
#include "platform/rtl/RtlTypInfo.h"

namespace {
constexpr const char* kClosingLine = "<<================================================>>";

constinit bool gTraceEnabled = false;
constinit bool gFileOpened = false;  // stays set when the open failed: no retry
constinit int gFile = -1;
constinit uint32_t gUIThreadID = 0;
// The cache outlives the static destructors: the closing line needs it at process exit.
constinit TUnitStatic<std::string> gModuleDirectory;
constinit TUnitStatic<std::string> gModuleFileName;

std::string ThisModulePath() {
  return ModulePath(ModuleHandle());
}

std::string StartLine() {
  return "Process begin;Name: " + EscapedControls(ExtractFileName(ExecutablePath())) +
         "; handle: " + UIntToStr(GetCurrentProcessId()) +
         "; UIThreadID: " + UIntToStr(gUIThreadID) +
         "; CommandLine: " + EscapedControls(CmdLine()) + ";";
}

// Settings of its own: at process exit the run time's global ones may already be destroyed.
std::string TraceLine(const std::string& Message) {
  const TFormatSettings settings;
  return "[" + FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", Now(), settings) + "]  " + Message +
         "\r\n";
}
}  // namespace

std::string EscapedControls(const std::string& Text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string r;
  r.reserve(Text.size());
  for (unsigned char c : Text) {
    if (c >= 0x20 && c != 0x7F) {
      r += char(c);
    } else if (c == '\r') {
      r += "\\r";
    } else if (c == '\n') {
      r += "\\n";
    } else if (c == '\t') {
      r += "\\t";
    } else {
      r += "\\x";
      r += kHex[c >> 4];
      r += kHex[c & 15];
    }
  }
  return r;
}

namespace Kalmora_Utils_DebugTrace {
void Initialization() {
  gUIThreadID = MainThreadID;
  gTraceEnabled = HasCmdLineSwitch("DEBUG");
  if (gTraceEnabled) DebugTrace(StartLine());
}

void Finalization() {
  if (gTraceEnabled) DebugTrace(kClosingLine);
  if (gFileOpened) FileClose(gFile);
  gFileOpened = false;
  gFile = -1;
  gModuleDirectory.Reset();
  gModuleFileName.Reset();
}
}  // namespace Kalmora_Utils_DebugTrace

bool TraceEnabled() {
  return gTraceEnabled;
}
uint32_t UIThreadID() {
  return gUIThreadID;
}

std::string TraceFileName() {
  return ThisModuleDirectory() + ThisModuleFileName() + "_" + UIntToStr(GetCurrentProcessId()) +
         ".log";
}

void DebugTrace(const std::string& Message) {
  if (!gTraceEnabled || Message.empty()) return;
  try {
    if (!gFileOpened) {
      gFile = FileOpenAppendOrCreate(TraceFileName());
      gFileOpened = true;
    }
    if (gFile < 0) return;
    std::string line = TraceLine(Message);
    (void)FileWriteAll(gFile, line.data(), line.size());
  } catch (...) {
    // the trace never disturbs the module
  }
}

void FreeObjectAndClear(TObject*& Obj) {
  FreeObjectAndClear<TObject>(Obj);
}

std::string ClassUnitName(TClass Class) {
  return Class ? Class->UnitName : std::string();
}

std::string QualifiedClassName(TClass Class) {
  if (!Class) return "";
  if (Class->UnitName.empty()) return Class->Name;
  return Class->UnitName + "." + Class->Name;
}

std::string ModulePath(HMODULE Module) {
  return GetModuleFileName(Module);
}

std::string ModuleFileName(HMODULE Module) {
  return ExtractFileName(ModulePath(Module));
}

std::string ThisModuleDirectory() {
  std::string& cached = gModuleDirectory.Get();
  if (cached.empty()) cached = ExtractFilePath(ThisModulePath());
  return cached;
}

std::string ThisModuleFileName() {
  std::string& cached = gModuleFileName.Get();
  if (cached.empty()) cached = ExtractFileName(ThisModulePath());
  return cached;
}

namespace {

// Layouts ask for every record, and finding the module costs a dladdr and a process-wide lock:
// each class's answer is kept in a fixed table, written once per slot and then only read, so
// a hit takes no lock. Plain storage without a destructor: records are formatted during exit.
struct TModuleNameSlot {
  static constexpr size_t kMaxName = 255;
  std::atomic<uint8_t> State{0};
  TClass Class = nullptr;
  // A size_t: from a byte, GCC copies the name with a slow "rep movs".
  size_t Size = 0;
  char Name[kMaxName] = {};
};
enum : uint8_t { msEmpty, msWriting, msReady, msStale };
constexpr size_t kModuleNameSlots = 128, kModuleNameProbes = 8;
constinit TModuleNameSlot gModuleNames[kModuleNameSlots];
// A module loaded at the address of one unloaded before may hold a class at the same address:
// every so many answers a thread checks the one it gives, and a slot found wrong is retired.
constexpr uint32_t kModuleNameCheckEvery = 256;
constinit thread_local uint32_t tModuleNameAnswers = 0;

// Only "/" separates directories in a module's path here: a backslash is part of the name.
std::string LookUpModuleFileName(TClass Class) {
  const std::string path = ClassModulePath(Class);
  return path.substr(path.find_last_of('/') + 1);
}

void AppendCheckedModuleFileName(std::string& Out, TModuleNameSlot& Slot) {
  const std::string_view kept(Slot.Name, Slot.Size);
  if (++tModuleNameAnswers % kModuleNameCheckEvery != 0) {
    Out += kept;
    return;
  }
  std::string now = LookUpModuleFileName(Slot.Class);
  if (now != kept) Slot.State.store(msStale, std::memory_order_release);
  Out += now;
}

// Fills a slot this thread has claimed; a name that does not fit leaves it empty.
void KeepModuleFileName(TModuleNameSlot& Slot, TClass Class, const std::string& Name) {
  if (Name.empty() || Name.size() > TModuleNameSlot::kMaxName) {
    Slot.State.store(msEmpty, std::memory_order_release);
    return;
  }
  Slot.Class = Class;
  Slot.Size = Name.size();
  Name.copy(Slot.Name, Name.size());
  Slot.State.store(msReady, std::memory_order_release);
}

}  // namespace

std::string ClassModuleFileName(TClass Class) {
  std::string name;
  AppendClassModuleFileName(name, Class);
  return name;
}

void AppendClassModuleFileName(std::string& Out, TClass Class) {
  if (!Class) return;
  const size_t home = (reinterpret_cast<uintptr_t>(Class) >> 4) % kModuleNameSlots;
  for (size_t probe = 0; probe < kModuleNameProbes;) {
    TModuleNameSlot& slot = gModuleNames[(home + probe) % kModuleNameSlots];
    uint8_t state = slot.State.load(std::memory_order_acquire);
    if (state == msWriting) break;  // perhaps this class: ask the loader this time
    if (state == msStale || (state == msReady && slot.Class != Class)) {
      ++probe;
      continue;
    }
    if (state == msReady) return AppendCheckedModuleFileName(Out, slot);
    if (!slot.State.compare_exchange_strong(state, msWriting, std::memory_order_acquire))
      continue;  // taken meanwhile: look at it again
    std::string name;
    try {
      name = LookUpModuleFileName(Class);
    } catch (...) {
      slot.State.store(msEmpty, std::memory_order_release);
      throw;
    }
    KeepModuleFileName(slot, Class, name);
    Out += name;
    return;
  }
  Out += LookUpModuleFileName(Class);
}

bool IsCmdLineSwitch(std::string_view Arg, std::string_view Switch) {
  if (Arg.size() < 2 || (Arg[0] != '-' && Arg[0] != '/')) return false;
  return FastCode::CompareText(Arg.substr(1), Switch) == 0;
}

bool HasCmdLineSwitch(std::string_view Switch) {
  for (int i = 1, n = ParamCount(); i <= n; ++i)
    if (IsCmdLineSwitch(ParamStr(i), Switch)) return true;
  return false;
}
