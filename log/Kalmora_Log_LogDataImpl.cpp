#include "log/Kalmora_Log_LogDataImpl.h"

#include "platform/rtl/RtlOS.h"

TLogData::TLogData(TClass OwnerClass, TLogLevel Level, std::string Message)
    : FOwnerClass(OwnerClass),
      FLevel(Level),
      FThreadID(GetCurrentThreadId()),
      FMessage(std::move(Message)),
      FLogTime(Now()) {}

TLogData::TLogData(TClass OwnerClass, TLogLevel Level, std::string Message, Exception* E)
    : TLogData(OwnerClass, Level, std::move(Message)) {
  if (E)
    FException = std::make_unique<const TCapturedException>(
        TCapturedException{E, E->AliveToken(), E->ClassName(), E->Message()});
}

TLogData::~TLogData() = default;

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
  return FMessage;
}

TDateTime TLogData::GetLogTime() {
  return FLogTime;
}

Exception* TLogData::GetException() {
  if (!FException) return nullptr;
  // Without a token the exception cannot be vouched for.
  if (!FException->Alive || !FException->Alive->load(std::memory_order_acquire)) return nullptr;
  return FException->E;
}

uint32_t TLogData::GetThreadID() {
  return FThreadID;
}

TExceptionState TLogData::GetExceptionInfo(std::string& ClassName, std::string& Message) {
  if (!FException) {
    ClassName.clear();
    Message.clear();
    return esNone;
  }
  ClassName = FException->ClassName;
  Message = FException->Message;
  return GetException() ? esAvailable : esDisposed;
}
