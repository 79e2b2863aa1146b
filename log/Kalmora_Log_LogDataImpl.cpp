#include "log/Kalmora_Log_LogDataImpl.h"

#include <new>

#include "platform/rtl/RtlOS.h"

void* TLogData::operator new(size_t Size, TRoom Room) {
  return GetMem(Size + Room.Bytes);
}

void TLogData::operator delete(void* P, TRoom) noexcept {
  FreeMem(P);
}

void TLogData::operator delete(void* P) noexcept {
  FreeMem(P);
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
  try {
    record->AfterConstruction();
  } catch (...) {
    delete record;
    throw;
  }
  return TIntfPtr<ILogData>(static_cast<ILogData*>(record));
}

TLogData::TLogData(TClass OwnerClass, TLogLevel Level, std::string_view Message, Exception* E)
    : FOwnerClass(OwnerClass),
      FLogTime(Now()),
      FLength(Message.size()),
      FThreadID(GetCurrentThreadId()),
      FLevel(Level),
      FHasException(E != nullptr) {
  Message.copy(TextStart(), Message.size());
  if (E)
    new (TextStart() + CaptureOffset(FLength))
        TCapturedException{E, E->AliveToken(), E->ClassName(), E->Message()};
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
  return GetException() ? esAvailable : esDisposed;
}
