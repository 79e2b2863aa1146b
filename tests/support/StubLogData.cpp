/*
 * Builds stub records with a fixed time and thread id, so that output made from them does not
 * change between runs.
 */
#include "tests/support/StubLogData.h"

#include "platform/rtl/RtlSysUtils.h"

TStubLogData::~TStubLogData() = default;

TClass TStubLogData::StaticClass() {
  static const TClassInfo info =
      TClassBuilder<TStubLogData>("TStubLogData", TKMInterfacedObject::StaticClass(), "")
          .Implements<ILogData>()
          .Implements<ILogDataException>()
          .Build();
  return &info;
}

TIntfPtr<ILogData> MakeStubRecord(TLogLevel Level, std::string Message, TStubLogData** Stub) {
  TStubLogData* record = NewObject<TStubLogData>();
  TIntfPtr<ILogData> ref(static_cast<ILogData*>(record));
  record->Level = Level;
  record->Message = std::move(Message);
  record->LogTime = EncodeDateTime(2026, 12, 22, 18, 52, 32, 123);
  record->ThreadID = 4242;
  // Stub is a plain pointer without a reference of its own: use it only while the returned one is
  // held.
  if (Stub) *Stub = record;
  return ref;
}
