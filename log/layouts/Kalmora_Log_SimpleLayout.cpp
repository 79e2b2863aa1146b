#include "log/layouts/Kalmora_Log_SimpleLayout.h"

#include "application/Kalmora_Application_ModuleInitializer.h"
#include "platform/rtl/RtlDateTimeCache.h"
#include "platform/rtl/RtlSysUtils.h"

TSimpleLayout::~TSimpleLayout() = default;

TClass TSimpleLayout::StaticClass() {
  static const TParamInfo logData{"LogData",
                                  MakeInterfaceTypeInfo(ILogData::InterfaceName, ILogData::IID)};
  static const TClassInfo info =
      TClassBuilder<TSimpleLayout>("TSimpleLayout", TKMInvokableInterfacedObject::StaticClass(),
                                   "Kalmora_Log_SimpleLayout")
          .Creatable()
          .Implements<ILayout>()
          .Method("Format", {logData}, TypeInfoString())
          .Method("GetContentType", {}, TypeInfoString())
          .Method("GetHeader", {}, TypeInfoString())
          .Method("GetFooter", {}, TypeInfoString())
          .Method("IgnoresException", {}, TypeInfoBoolean())
          .Build();
  return &info;
}

std::string TSimpleLayout::Format(ILogData* LogData) {
  if (!LogData) return {};
  std::string text = "[";
  text += LogData->GetLogLevelName();
  text += '#';
  text += FormatDateTimeCached("hh:mm:ss.zzz", LogData->GetLogTime());
  text += "]->";
  text += LogData->GetMessage();
  text += "\r\n";
  return text;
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
