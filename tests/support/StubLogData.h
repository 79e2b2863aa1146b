// A log record whose every field the test sets, for golden output with the clock, the thread
// id and the exception state frozen.
#pragma once
#include <string>

#include "common/Kalmora_Common_Object.h"
#include "log/Kalmora_Log_LogData.h"
#include "platform/rtl/RtlSysUtils.h"

class TStubLogData : public TKMImplements<TStubLogData, TKMInterfacedObject, ILogData, ILogDataException> {
 public:
  TStubLogData() = default;
  ~TStubLogData() override;
  static TClass StaticClass();

  TClass GetOwnerClass() override { return OwnerClass; }
  TLogLevel GetLogLevel() override { return Level; }
  std::string GetLogLevelName() override { return LogLevelName(Level); }
  std::string GetMessage() override {
    if (ThrowOnMessage) throw Exception("message unavailable");
    return Message;
  }
  TDateTime GetLogTime() override { return LogTime; }
  Exception* GetException() override { return nullptr; }
  uint32_t GetThreadID() override { return ThreadID; }
  TExceptionState GetExceptionInfo(std::string& ClassName, std::string& Msg) override {
    ClassName = ExceptionState == esAvailable ? ExceptionClassName : std::string();
    Msg = ExceptionState == esAvailable ? ExceptionMessage : std::string();
    return ExceptionState;
  }

  TClass OwnerClass = nullptr;
  TLogLevel Level = lgInfo;
  std::string Message;
  TDateTime LogTime = 0;
  uint32_t ThreadID = 0;
  TExceptionState ExceptionState = esNone;
  std::string ExceptionClassName;
  std::string ExceptionMessage;
  bool ThrowOnMessage = false;
};

// A record at Level with Message, the time 2026-12-22 18:52:32.123 and thread 4242.
TIntfPtr<ILogData> MakeStubRecord(TLogLevel Level, std::string Message,
                                  TStubLogData** Stub = nullptr);
