#include "log/Kalmora_Log_LogDataImpl.h"

#include <cstring>
#include <mutex>
#include <new>

#include "platform/rtl/RtlOS.h"

namespace {

// Freed on the drain's thread, a record's block goes back to the arena of the thread that
// logged it, under that arena's lock, while that thread allocates from it: the callers then
// wait on the drain. Instead the drain leaves the blocks here and each new record frees two.
struct TReturnedBlock {
  TReturnedBlock* Next;
};
constexpr int32_t kMaxReturned = 4096;
constexpr int kFreedPerRecord = 2;
std::atomic<TReturnedBlock*> gReturned{nullptr};  // pushed by the drain, newest first
std::atomic<int32_t> gReturnedCount{0};           // returned and not yet freed
std::atomic<uint32_t> gReturningThread{0};
// Guards the blocks taken off gReturned, which the takers free a few at a time. Taking the
// list whole leaves nothing for another taker to race for.
std::mutex gTakeReturned;
std::atomic<TReturnedBlock*> gTaken{nullptr};  // written under gTakeReturned only

// The slot table of a record's ILogData, taken from the first record built: a record handed
// to a layout was built (and so this set) before the layout could see it.
std::atomic<const void*> gRecordSlots{nullptr};

const void* SlotTableOf(const ILogData* Intf) {
  const void* slots;
  std::memcpy(&slots, static_cast<const void*>(Intf), sizeof slots);
  return slots;
}

// Under gTakeReturned.
int FreeTaken(int Most) {
  TReturnedBlock* block = gTaken.load(std::memory_order_relaxed);
  int freed = 0;
  for (; freed < Most; ++freed) {
    if (!block) block = gReturned.exchange(nullptr, std::memory_order_acquire);
    if (!block) break;
    TReturnedBlock* next = block->Next;
    FreeMem(block);
    block = next;
  }
  gTaken.store(block, std::memory_order_relaxed);
  if (freed) gReturnedCount.fetch_sub(freed, std::memory_order_relaxed);
  return freed;
}

void FreeSomeReturned() {
  if (!gTaken.load(std::memory_order_relaxed) && !gReturned.load(std::memory_order_relaxed)) return;
  std::unique_lock lock(gTakeReturned, std::try_to_lock);
  if (lock) FreeTaken(kFreedPerRecord);  // else another thread is at it
}

}  // namespace

void* TLogData::operator new(size_t Size, TRoom Room) {
  FreeSomeReturned();
  return GetMem(Size + Room.Bytes);
}

void TLogData::operator delete(void* P, TRoom) noexcept {
  FreeMem(P);
}

void TLogData::operator delete(void* P) noexcept {
  if (gReturningThread.load(std::memory_order_relaxed) != GetCurrentThreadId() ||
      gReturnedCount.load(std::memory_order_relaxed) >= kMaxReturned) {
    FreeMem(P);
    return;
  }
  gReturnedCount.fetch_add(1, std::memory_order_relaxed);
  auto* block = new (P) TReturnedBlock{gReturned.load(std::memory_order_relaxed)};
  while (!gReturned.compare_exchange_weak(block->Next, block, std::memory_order_release))
    ;
}

void TLogData::ReturnBlocksFrom(uint32_t ThreadID) {
  gReturningThread.store(ThreadID, std::memory_order_relaxed);
}

void TLogData::FreeReturned() {
  std::lock_guard guard(gTakeReturned);
  while (FreeTaken(kMaxReturned) != 0) {
  }
}

size_t TLogData::CaptureOffset(size_t Length) {
  constexpr size_t align = alignof(TCapturedException);
  return (Length + align - 1) / align * align;
}

TIntfPtr<ILogData> TLogData::Create(TClass OwnerClass, TLogLevel Level, std::string_view Message,
                                    Exception* E) {
  static_assert(sizeof(TLogData) % alignof(TCapturedException) == 0);
  size_t room = E ? CaptureOffset(Message.size()) + sizeof(TCapturedException) : Message.size();
  auto* record = new (TRoom{room}) TLogData(OwnerClass, Level, Message, E);
  record->EndConstructionKeepingReference();
  ILogData* intf = record;
  if (!gRecordSlots.load(std::memory_order_relaxed))
    gRecordSlots.store(SlotTableOf(intf), std::memory_order_relaxed);
  return TIntfPtr<ILogData>::Adopt(intf);
}

TLogData* TLogData::OwnRecord(ILogData* LogData) {
  if (!LogData || SlotTableOf(LogData) != gRecordSlots.load(std::memory_order_relaxed))
    return nullptr;
  return static_cast<TLogData*>(LogData);
}

TLogData::TLogData(TClass OwnerClass, TLogLevel Level, std::string_view Message, Exception* E)
    : FOwnerClass(OwnerClass),
      FLogTime(Now()),
      FSequence(NextRecordSequence()),
      FLength(Message.size()),
      FThreadID(GetCurrentThreadId()),
      FLevel(Level),
      FHasException(E != nullptr) {
  Message.copy(TextStart(), Message.size());
  if (!E) return;
  // The run time's own class only: a class of another module may carry the same name but not
  // the stand-in's fields.
  if (E->ClassType() == ECapturedException::StaticClass())
    new (TextStart() + CaptureOffset(FLength)) TCapturedException{
        E, E->AliveToken(), static_cast<ECapturedException*>(E)->TypeName(), E->Message(), true};
  else
    new (TextStart() + CaptureOffset(FLength))
        TCapturedException{E, E->AliveToken(), E->ClassName(), E->Message(), false};
}

TLogData::~TLogData() {
  if (const TCapturedException* captured = Captured()) captured->~TCapturedException();
}

const TLogData::TCapturedException* TLogData::Captured() const {
  if (!FHasException) return nullptr;
  return std::launder(
      reinterpret_cast<const TCapturedException*>(TextStart() + CaptureOffset(FLength)));
}

TClass TLogData::StaticClass() {
  static const TClassInfo info =
      TClassBuilder<TLogData>("TLogData", TKMInterfacedObject::StaticClass(),
                              "Kalmora_Log_LogDataImpl")
          .Implements<ILogData>()
          .Implements<ILogDataException>()
          .Build();
  return &info;
}

TClass TLogData::GetOwnerClass() {
  return FOwnerClass;
}

TLogLevel TLogData::GetLogLevel() {
  return FLevel;
}

std::string TLogData::GetLogLevelName() {
  return LogLevelName(FLevel);
}

std::string TLogData::GetMessage() {
  return std::string(Text());
}

TDateTime TLogData::GetLogTime() {
  return FLogTime;
}

Exception* TLogData::GetException() {
  const TCapturedException* captured = Captured();
  if (!captured) return nullptr;
  // Without a token the exception cannot be vouched for.
  if (!captured->Alive || !captured->Alive->load(std::memory_order_acquire)) return nullptr;
  return captured->E;
}

uint32_t TLogData::GetThreadID() {
  return FThreadID;
}

TExceptionState TLogData::GetExceptionInfo(std::string& ClassName, std::string& Message) {
  const TCapturedException* captured = Captured();
  if (!captured) {
    ClassName.clear();
    Message.clear();
    return esNone;
  }
  ClassName = captured->ClassName;
  Message = captured->Message;
  return captured->Kept || GetException() ? esAvailable : esDisposed;
}
