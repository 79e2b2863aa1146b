#include "log/layouts/Kalmora_Log_PatternLayout.h"

#include <atomic>

#include "application/Kalmora_Application_ModuleInitializer.h"
#include "log/layouts/Kalmora_Log_PatternUtils.h"
#include "platform/rtl/RtlOS.h"
#include "platform/rtl/RtlSysUtils.h"
#include "utils/Kalmora_Utils_DebugTrace.h"

namespace {

// Written once before the class is registered, read by any formatting thread.
std::atomic<uint32_t> gStartTick{0};

inline constexpr const char* kDisposedClass = "Exception(Disposed)";
inline constexpr const char* kDisposedMessage = "Exception message(Disposed).";

std::string ClassNameOf(TClass Class) {
  return Class ? Class->Name : std::string();
}

}  // namespace

TPatternLayout::~TPatternLayout() = default;

TClass TPatternLayout::StaticClass() {
  static const TParamInfo logData{"LogData",
                                  MakeInterfaceTypeInfo(ILogData::InterfaceName, ILogData::IID)};
  static const TClassInfo info =
      TClassBuilder<TPatternLayout>("TPatternLayout", TSimpleLayout::StaticClass(),
                                    "Kalmora_Log_PatternLayout")
          .Creatable()
          .Property("ConversionPattern", &TPatternLayout::GetConversionPattern,
                    &TPatternLayout::SetConversionPattern)
          .Method("Format", {logData}, TypeInfoString())
          .Build();
  return &info;
}

// Each pass runs over the whole current text, so values inserted by an earlier pass meet the
// later ones; values are computed only for conversions that occur.
std::string TPatternLayout::Format(ILogData* LogData) {
  if (!LogData) return {};
  std::string text = FConversionPattern;
  std::string lower = AsciiLowerCase(text);
  ExpandDateTime(text, lower, LogData->GetLogTime());
  auto pass = [&](std::string_view Token, auto&& Value) {
    if (text.empty() || lower.find(Token) == std::string::npos) return;
    ExpandToken(text, lower, Token, Value());
  };
  const TClass owner = LogData->GetOwnerClass();
  std::string exceptionClass, exceptionMessage;
  const TExceptionState state = LogData->GetExceptionInfo(exceptionClass, exceptionMessage);
  if (state == esDisposed) {
    exceptionClass = kDisposedClass;
    exceptionMessage = kDisposedMessage;
  }
  pass("%u", [&] { return ClassUnitName(owner); });
  pass("%c", [&] { return ClassNameOf(owner); });
  pass("%x", [&] { return exceptionClass; });
  pass("%e", [&] { return exceptionMessage; });
  pass("%l", [&] { return owner ? ClassModuleFileName(owner) : std::string(); });
  pass("%m", [&] { return LogData->GetMessage(); });
  pass("%n", [] { return std::string("\r\n"); });
  pass("%p", [&] { return LogData->GetLogLevelName(); });
  pass("%r", [] { return UIntToStr(uint32_t(GetTickCount() - PatternLayoutStartTick())); });
  pass("%t", [&] { return UIntToStr(LogData->GetThreadID()); });
  text += "\r\n";
  return text;
}

uint32_t PatternLayoutStartTick() {
  return gStartTick.load(std::memory_order_acquire);
}

namespace Kalmora_Log_PatternLayout {

void Initialization() {
  gStartTick.store(GetTickCount(), std::memory_order_release);
  RegisterClass(TPatternLayout::StaticClass(), TPatternLayout::StaticClass()->Create);
}

void Finalization() {}

}  // namespace Kalmora_Log_PatternLayout
