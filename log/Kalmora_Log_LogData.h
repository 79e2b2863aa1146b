// Kalmora_Log_LogData: the immutable log record as loggers, queues, appenders and layouts
// see it.
#pragma once
#include <cstdint>
#include <string>

#include "common/Kalmora_Common_Interface.h"
#include "log/Kalmora_Log_Category.h"
#include "platform/rtl/RtlSysUtils.h"

// Whether a record's exception can still be read: esDisposed when the exception object was
// destroyed after the record was built (the layouts then write their fallback texts).
enum TExceptionState : uint8_t { esNone, esAvailable, esDisposed };

struct ILogData : IKMInterface {
  static constexpr TGUID IID = MakeGUID("{B9A9A0AB-4DE4-4181-9925-6F37397F4026}");
  static constexpr const char* InterfaceName = "ILogData";
  virtual TClass GetOwnerClass() = 0;         // 7
  virtual TLogLevel GetLogLevel() = 0;        // 8
  virtual std::string GetLogLevelName() = 0;  // 9
  virtual std::string GetMessage() = 0;       // 10
  virtual TDateTime GetLogTime() = 0;         // 11
  virtual Exception* GetException() = 0;      // 12: not owned; none once it is gone
  virtual uint32_t GetThreadID() = 0;         // 13
  // The class name and message captured when the record was built, and whether the
  // exception still exists.
  virtual TExceptionState GetExceptionInfo(std::string& ClassName, std::string& Message) = 0;  // 14
};
