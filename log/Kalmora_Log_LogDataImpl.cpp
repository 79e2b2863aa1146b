/*
 * Builds log records whose variable-sized data sits in the same pool block, straight after the
 * object: the message, or a deferred text still to be rendered, and then any captured exception.
 * Both Create overloads size that room, fill it, capture the exception last and hand out the
 * finished record through Published. A deferred message is rendered by its first reader, in the
 * space its packed arguments occupied. Every later step, up to freeing the block, finds its way by
 * FLength and FHasException, so these must keep describing the layout the block was allocated
 * with.
 */
#include "log/Kalmora_Log_LogDataImpl.h"

#include <cstring>
#include <mutex>
#include <new>

#include "platform/rtl/RtlBlockPool.h"
#include "platform/rtl/RtlOS.h"

namespace {

// The slot table of a record's ILogData, taken from the first record built: a record handed
// to a layout was built (and so this set) before the layout could see it.
std::atomic<const void*> gRecordSlots{nullptr};

// Reads the pointer at the start of the interface, which identifies its implementation; Intf must
// not be null.
const void* SlotTableOf(const ILogData* Intf) {
  const void* slots;
  std::memcpy(&slots, static_cast<const void*>(Intf), sizeof slots);
  return slots;
}

// Packed arguments start on a multiple of this within the record, and RoundUp pads their size to
// it: 20 bytes take (20 + 15) / 16 * 16 = 32.
constexpr size_t kPackedAlign = 16;
size_t RoundUp(size_t N, size_t Align) {
  return (N + Align - 1) / Align * Align;
}

// The state only moves forward, and Made may be read only at dsMade.
enum TDeferredState : uint8_t { dsPending, dsMaking, dsMade };

}  // namespace

struct TLogData::TDeferredText {
  TDeferredMessage::TRender Render;
  std::string_view Format;
  size_t Room;  // packed arguments and format copy, free for the text once it is made
  std::string_view Made;
  char* Owned;  // the text's own block when it did not fit the room
  std::atomic<uint8_t> State;

  char* RoomStart() { return reinterpret_cast<char*>(this + 1); }

  // Render's output callback. The text may overwrite the packed arguments and the format copy, so
  // Render must be done with both when it calls this.
  static void Put(void* Out, const char* Text, size_t Size) noexcept {
    auto& d = *static_cast<TDeferredText*>(Out);
    char* to = d.RoomStart();
    // With 20 packed bytes and a copied format of 10, Room is 32 + 10 = 42: a text of 40 bytes is
    // written in place, one of 50 gets its own block.
    if (Size > d.Room) {
      try {
        to = d.Owned = static_cast<char*>(GetMem(Size));
      } catch (...) {
        Size = d.Room;  // out of memory: as much of the text as the record holds
      }
    }
    std::memcpy(to, Text, Size);
    d.Made = {to, Size};
  }
};
static_assert(sizeof(TLogData) % kPackedAlign == 0);

void* TLogData::operator new(size_t Size, TRoom Room) {
  return PoolGetMem(Size + Room.Bytes);
}

void TLogData::operator delete(void* P, TRoom Room) noexcept {
  PoolFreeMem(P, sizeof(TLogData) + Room.Bytes);
}

void TLogData::operator delete(TLogData* Record, std::destroying_delete_t) noexcept {
  // The size has to be worked out before the destructor runs, because it comes from the record's
  // own fields.
  const size_t size = sizeof(TLogData) + RoomFor(Record->FLength, Record->FHasException);
  Record->~TLogData();
  PoolFreeMem(Record, size);
}

size_t TLogData::RoomFor(size_t Length, bool HasException) {
  return HasException ? CaptureOffset(Length) + sizeof(TCapturedException) : Length;
}

// Rounds up to where the capture may start: with an alignment of 8, a length of 13 gives 16.
size_t TLogData::CaptureOffset(size_t Length) {
  constexpr size_t align = alignof(TCapturedException);
  return (Length + align - 1) / align * align;
}

namespace {
TIntfPtr<ILogData> Published(ILogData* Intf) {
  // Racing first records store the same value, so relaxed order is enough.
  if (!gRecordSlots.load(std::memory_order_relaxed))
    gRecordSlots.store(SlotTableOf(Intf), std::memory_order_relaxed);
  return TIntfPtr<ILogData>::Adopt(Intf);
}
}  // namespace

TIntfPtr<ILogData> TLogData::Create(TClass OwnerClass, TLogLevel Level, std::string_view Message,
                                    Exception* E) {
  static_assert(sizeof(TLogData) % alignof(TCapturedException) == 0);
  const size_t room = RoomFor(Message.size(), E != nullptr);
  auto* record = new (TRoom{room}) TLogData(OwnerClass, Level, Message.size(), E);
  Message.copy(record->TextStart(), Message.size());
  record->CaptureOrAbandon(E, room);
  return Published(record);
}

TIntfPtr<ILogData> TLogData::Create(TClass OwnerClass, TLogLevel Level,
                                    const TDeferredMessage& Message, Exception* E) {
  static_assert(sizeof(TDeferredText) % kPackedAlign == 0);
  const size_t packed = RoundUp(Message.PackedSize, kPackedAlign);
  // A format that stays is referenced in place and must outlive the record's rendering; any other
  // is copied behind the arguments.
  const size_t format = Message.FormatStays ? 0 : Message.Format.size();
  // For a deferred record FLength counts this whole block, not the characters of the message.
  const size_t length = sizeof(TDeferredText) + packed + format;
  const size_t room = RoomFor(length, E != nullptr);
  auto* record = new (TRoom{room}) TLogData(OwnerClass, Level, length, E);
  auto* d = new (record->TextStart())
      TDeferredText{Message.Render, Message.Format, packed + format, {}, nullptr, {dsPending}};
  std::memcpy(d->RoomStart(), Message.Packed, Message.PackedSize);
  if (format) {
    char* copy = d->RoomStart() + packed;
    Message.Format.copy(copy, format);
    d->Format = {copy, format};
  }
  // Set before the capture, so that a failed capture still has the deferred block destroyed.
  record->FDeferred = true;
  record->CaptureOrAbandon(E, room);
  return Published(record);
}

// The capture is the last step that can fail; a record it fails for never existed.
void TLogData::CaptureOrAbandon(Exception* E, size_t Room) {
  try {
    Capture(E);
  } catch (...) {
    // No capture was constructed, so the destructor must not look for one. RoomFor would now give
    // too small a size, which is why Room is passed in.
    FHasException = false;
    this->~TLogData();
    operator delete (this, TRoom{Room});
    throw;
  }
  EndConstructionKeepingReference();
}

TLogData::TDeferredText& TLogData::Deferred() const {
  return *std::launder(reinterpret_cast<TDeferredText*>(TextStart()));
}

// The first reader makes the text; a reader meanwhile waits for it rather than make it twice.
std::string_view TLogData::DeferredText() const noexcept {
  TDeferredText& d = Deferred();
  // Acquire pairs with the release store of dsMade, making Made and its bytes visible to this
  // reader.
  uint8_t state = d.State.load(std::memory_order_acquire);
  if (state == dsMade) return d.Made;
  // One thread wins the exchange and renders; the losers fall through to the wait below.
  if (state == dsPending &&
      d.State.compare_exchange_strong(state, dsMaking, std::memory_order_acquire)) {
    d.Render(d.RoomStart(), d.Format, &d, &TDeferredText::Put);
    d.State.store(dsMade, std::memory_order_release);
    d.State.notify_all();
    return d.Made;
  }
  while ((state = d.State.load(std::memory_order_acquire)) != dsMade) d.State.wait(state);
  return d.Made;
}

// Gives null for a null or foreign record, so callers can fall back to the interface. Before the
// first record is published nothing matches.
TLogData* TLogData::OwnRecord(ILogData* LogData) {
  if (!LogData || SlotTableOf(LogData) != gRecordSlots.load(std::memory_order_relaxed))
    return nullptr;
  return static_cast<TLogData*>(LogData);
}

// Time, sequence and thread are taken here, on the building thread, so a message rendered later
// elsewhere still carries its origin.
TLogData::TLogData(TClass OwnerClass, TLogLevel Level, size_t Length, Exception* E)
    : FOwnerClass(OwnerClass),
      FLogTime(Now()),
      FSequence(NextRecordSequence()),
      FLength(Length),
      FThreadID(GetCurrentThreadId()),
      FLevel(Level),
      FHasException(E != nullptr) {}

void TLogData::Capture(Exception* E) {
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
  // The capture is found through FLength and has to be destroyed by hand, since it lives outside
  // the members.
  if (const TCapturedException* captured = Captured()) captured->~TCapturedException();
  if (FDeferred) {
    TDeferredText& d = Deferred();
    FreeMem(d.Owned);
    d.~TDeferredText();
  }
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
  // The token is consulted instead of E, which may already be destroyed and must not be touched to
  // find out.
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
  // The copied name and message are returned even for esDisposed. A kept capture counts as
  // available without asking its token.
  return captured->Kept || GetException() ? esAvailable : esDisposed;
}
