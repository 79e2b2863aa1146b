// Kalmora_Log_LogDataImpl: the log record a logger builds for each message. Immutable once
// built, so any thread may read it; it does not own its exception.
#pragma once
#include <atomic>
#include <memory>
#include <string>

#include "common/Kalmora_Common_Object.h"
#include "log/Kalmora_Log_LogData.h"

// The exception's class name and message are captured at construction together with its
// liveness token: a record formatted later on a pool thread never touches an exception that
// the logging code has already destroyed.
class TLogData : public TKMImplements<TLogData, TKMInterfacedObject, ILogData, ILogDataException> {
 public:
  TLogData(TClass OwnerClass, TLogLevel Level, std::string Message);
  TLogData(TClass OwnerClass, TLogLevel Level, std::string Message, Exception* E);
  ~TLogData() override;
  static TClass StaticClass();

  TClass GetOwnerClass() override;
  TLogLevel GetLogLevel() override;
  std::string GetLogLevelName() override;
  std::string GetMessage() override;
  TDateTime GetLogTime() override;
  Exception* GetException() override;  // none once the exception is gone
  uint32_t GetThreadID() override;
  TExceptionState GetExceptionInfo(std::string& ClassName, std::string& Message) override;

 private:
  TClass FOwnerClass;
  TLogLevel FLevel;
  std::string FMessage;
  TDateTime FLogTime;
  Exception* FException = nullptr;
  uint32_t FThreadID;
  std::shared_ptr<const std::atomic<bool>> FExceptionAlive;
  std::string FExceptionClassName;
  std::string FExceptionMessage;
};
