// Kalmora_Log_Layout: the layout contract: a record in, text out.
#pragma once
#include <string>

#include "log/Kalmora_Log_LogData.h"

struct ILayout : IKMInterface {
  static constexpr TGUID IID = MakeGUID("{E718D2C8-4350-46EB-B8A0-BE0D2893A258}");
  static constexpr const char* InterfaceName = "ILayout";
  virtual std::string Format(ILogData* LogData) = 0;  // 7
  virtual std::string GetContentType() = 0;           // 8
  virtual std::string GetHeader() = 0;                // 9
  virtual std::string GetFooter() = 0;                // 10
  virtual bool IgnoresException() = 0;                // 11
};

// Offered by the module's own layouts beside ILayout, asked for with QueryInterface: the text
// of Format appended to Text, so that an appender can reuse one buffer for every record.
struct ILayoutWriter : IKMInterface {
  static constexpr TGUID IID = MakeGUID("{4847A178-EFC6-4837-A58D-04C00CD17D56}");
  static constexpr const char* InterfaceName = "ILayoutWriter";
  virtual void FormatInto(ILogData* LogData, std::string& Text) = 0;  // 7
};
