// Kalmora_Log_LogData: the immutable log record as loggers, queues, appenders and layouts
// see it.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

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
};

// Offered by the module's own records beside ILogData: a record from elsewhere may end at slot
// 13, so this is asked for with QueryInterface, never assumed.
struct ILogDataException : IKMInterface {
  static constexpr TGUID IID = MakeGUID("{5C1E7A3D-8F42-4B6E-9D1A-2E7B4C9F0A63}");
  static constexpr const char* InterfaceName = "ILogDataException";
  // The class name and message captured when the record was built, and whether the
  // exception still exists.
  virtual TExceptionState GetExceptionInfo(std::string& ClassName, std::string& Message) = 0;  // 7
};

// Offered by the module's own records beside ILogData, asked for with QueryInterface: the
// message in place, where GetMessage copies it. The text lives as long as the record.
struct ILogDataText : IKMInterface {
  static constexpr TGUID IID = MakeGUID("{37568158-11C8-4FB7-BA19-6D32DD9F1813}");
  static constexpr const char* InterfaceName = "ILogDataText";
  virtual std::string_view GetMessageText() = 0;  // 7
};

// The exception of any record: what it captured where it offers ILogDataException, otherwise
// what GetException gives now (a record that cannot tell reports a live exception or none).
inline TExceptionState GetExceptionInfo(ILogData* LogData, std::string& ClassName,
                                        std::string& Message) {
  if (TIntfPtr<ILogDataException> info = Supports<ILogDataException>(LogData))
    return info->GetExceptionInfo(ClassName, Message);
  Exception* e = LogData->GetException();
  ClassName = e ? e->ClassName() : std::string();
  Message = e ? e->Message() : std::string();
  return e ? esAvailable : esNone;
}
