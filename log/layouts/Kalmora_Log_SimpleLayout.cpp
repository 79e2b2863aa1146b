/*
 * Renders a record as one line: level name, time of day and message, closed by CR LF. Format
 * builds a new string and FormatInto extends the caller's, yet for a plain TSimpleLayout both end
 * in AppendSimple, so their bytes cannot differ. No state is kept between calls; Initialization
 * hands the class to the factory.
 */
#include "log/layouts/Kalmora_Log_SimpleLayout.h"

#include "application/Kalmora_Application_ModuleInitializer.h"
#include "log/Kalmora_Log_LogDataImpl.h"
#include "platform/rtl/RtlDateTimeCache.h"
#include "platform/rtl/RtlSysUtils.h"

// Tries the two ways that avoid a copy first. The returned view may point into Copy, so the caller
// must keep both Copy and the record alive while reading it.
std::string_view MessageOf(ILogData* LogData, std::string& Copy) {
  if (TLogData* own = TLogData::OwnRecord(LogData)) return own->Text();
  // The caller holds the record, so its text outlives this reference.
  if (TIntfPtr<ILogDataText> text = Supports<ILogDataText>(LogData)) return text->GetMessageText();
  Copy = LogData->GetMessage();
  return Copy;
}

TSimpleLayout::~TSimpleLayout() = default;

TClass TSimpleLayout::StaticClass() {
  static const TParamInfo logData{"LogData",
                                  MakeInterfaceTypeInfo(ILogData::InterfaceName, ILogData::IID)};
  // Built on the first call and kept, so every call returns the same address.
  static const TClassInfo info =
      TClassBuilder<TSimpleLayout>("TSimpleLayout", TKMInvokableInterfacedObject::StaticClass(),
                                   "Kalmora_Log_SimpleLayout")
          .Creatable()
          .Implements<ILayout>()
          .Implements<ILayoutWriter>()
          .Method("Format", {logData}, TypeInfoString())
          .Method("GetContentType", {}, TypeInfoString())
          .Method("GetHeader", {}, TypeInfoString())
          .Method("GetFooter", {}, TypeInfoString())
          .Method("IgnoresException", {}, TypeInfoBoolean())
          .Build();
  return &info;
}

std::string TSimpleLayout::Format(ILogData* LogData) {
  std::string text;
  AppendSimple(LogData, text);
  return text;
}

void TSimpleLayout::FormatInto(ILogData* LogData, std::string& Text) {
  // Naming TSimpleLayout here lets FormatIntoAs tell a descendant apart and use its Format
  // instead.
  FormatIntoAs(&TSimpleLayout::AppendSimple, LogData, Text);
}

void TSimpleLayout::AppendSimple(ILogData* LogData, std::string& Text) {
  // A null record adds nothing, not even the line end.
  if (!LogData) return;
  Text += '[';
  Text += LogData->GetLogLevelName();
  Text += '#';
  AppendDateTimeCached(Text, "hh:mm:ss.zzz", LogData->GetLogTime());
  Text += "]->";
  // Declared outside the append because the view may refer to it.
  std::string copy;
  Text += MessageOf(LogData, copy);
  Text += "\r\n";
}

std::string TSimpleLayout::GetContentType() {
  return "text/plain";
}

std::string TSimpleLayout::GetHeader() {
  return {};
}

std::string TSimpleLayout::GetFooter() {
  return {};
}

bool TSimpleLayout::IgnoresException() {
  return false;
}

namespace Kalmora_Log_SimpleLayout {

void Initialization() {
  RegisterClass(TSimpleLayout::StaticClass(), TSimpleLayout::StaticClass()->Create);
}

void Finalization() {}

}  // namespace Kalmora_Log_SimpleLayout
