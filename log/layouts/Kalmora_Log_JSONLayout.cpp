#include "log/layouts/Kalmora_Log_JSONLayout.h"

#include "application/Kalmora_Application_ModuleInitializer.h"
#include "platform/rtl/RtlEncoding.h"
#include "platform/rtl/RtlSysUtils.h"
#include "utils/Kalmora_Utils_DebugTrace.h"

namespace {

constexpr std::string_view kDisposedClassName = "Exception(Disposed)";
constexpr std::string_view kDisposedMessage = "Exception message(Disposed).";

char ShortEscape(unsigned char C) {
  switch (C) {
    case 8:
      return 'b';
    case 9:
      return 't';
    case 10:
      return 'n';
    case 12:
      return 'f';
    case 13:
      return 'r';
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    default:
      return 0;
  }
}

// The texts that were once written raw keep "/" as it is: escaping it is optional in JSON,
// and every output that was valid stays byte for byte the same.
enum TSlash : bool { slRaw = false, slEscaped = true };

void AppendName(std::string& Out, const std::string& Name) {
  Out += ",\"";
  AppendJsonEscaped(Out, Name, slRaw);
  Out += "\":";
}

void AppendString(std::string& Out, std::string_view Text, TSlash Slash = slEscaped) {
  Out += '"';
  AppendJsonEscaped(Out, Text, Slash);
  Out += '"';
}

// Not std::to_string: its digit table is a unique symbol in libstdc++, which would export
// from the module and keep it from unloading.
void AppendUnsigned(std::string& Out, uint32_t Value) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = char('0' + Value % 10);
    Value /= 10;
  } while (Value);
  while (n) Out += digits[--n];
}

void AppendStringOrNull(std::string& Out, std::string_view Text) {
  if (Text.empty())
    Out += "null";
  else
    AppendString(Out, Text, slRaw);
}

bool HasHighByte(std::string_view Text) {
  for (char c : Text)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

}  // namespace

void AppendJsonEscaped(std::string& Out, std::string_view Text, bool EscapeSlash) {
  static constexpr char kHex[] = "0123456789abcdef";
  // A collector rejects the whole record for one invalid sequence.
  std::string valid;
  if (HasHighByte(Text) && SystemCodePageIsUtf8()) {
    valid = AnsiToUtf8(Text);
    Text = valid;
  }
  for (char c : Text) {
    auto b = static_cast<unsigned char>(c);
    if (char e = ShortEscape(b); e && (EscapeSlash || e != '/')) {
      Out += '\\';
      Out += e;
    } else if (b < 0x20) {
      // No short escape: raw control bytes would make the object invalid JSON.
      Out += "\\u00";
      Out += kHex[b >> 4];
      Out += kHex[b & 15];
    } else {
      Out += c;
    }
  }
}

// ---------------------------------------------------------------------------------------------

TCustomizePrototypeItem::~TCustomizePrototypeItem() = default;

TClass TCustomizePrototypeItem::StaticClass() {
  static const TClassInfo info =
      TClassBuilder<TCustomizePrototypeItem>(
          "TCustomizePrototypeItem", TCollectionItem::StaticClass(), "Kalmora_Log_JSONLayout")
          .Creatable()
          .Property("PrototypeName", &TCustomizePrototypeItem::FPrototypeName,
                    &TCustomizePrototypeItem::FPrototypeName)
          .Property("PrototypeValue", &TCustomizePrototypeItem::FPrototypeValue,
                    &TCustomizePrototypeItem::FPrototypeValue)
          .Build();
  return &info;
}

// ---------------------------------------------------------------------------------------------

TJSONLayout::TJSONLayout()
    : FCustomizePrototypes(NewObject<TCollection>(TCustomizePrototypeItem::StaticClass())) {}

TJSONLayout::~TJSONLayout() {
  FCustomizePrototypes->Free();
}

TClass TJSONLayout::StaticClass() {
  static const TParamInfo logData{"LogData",
                                  MakeInterfaceTypeInfo(ILogData::InterfaceName, ILogData::IID)};
  using T = TJSONLayout;
  static const TClassInfo info =
      TClassBuilder<T>("TJSONLayout", TKMInvokableInterfacedObject::StaticClass(),
                       "Kalmora_Log_JSONLayout")
          .Creatable()
          .Implements<ILayout>()
          .Property("ModulePrototypeName", &T::FModulePrototypeName, &T::FModulePrototypeName)
          .Property("ClassNamePrototypeName", &T::FClassNamePrototypeName,
                    &T::FClassNamePrototypeName)
          .Property("ThreadIDPrototypeName", &T::FThreadIDPrototypeName, &T::FThreadIDPrototypeName)
          .Property("MessagePrototypeName", &T::FMessagePrototypeName, &T::FMessagePrototypeName)
          .Property("LogTimePrototypeName", &T::FLogTimePrototypeName, &T::FLogTimePrototypeName)
          .Property("LogTimeFormater", &T::FLogTimeFormater, &T::FLogTimeFormater)
          .Property("LogLevelPrototypeName", &T::FLogLevelPrototypeName, &T::FLogLevelPrototypeName)
          .Property("ExceptionClassPrototypeName", &T::FExceptionClassPrototypeName,
                    &T::FExceptionClassPrototypeName)
          .Property("ExceptionMessagePrototypeName", &T::FExceptionMessagePrototypeName,
                    &T::FExceptionMessagePrototypeName)
          .Property("CustomizePrototypes", &T::GetCustomizePrototypes, nullptr)
          .Method("Format", {logData}, TypeInfoString())
          .Method("GetContentType", {}, TypeInfoString())
          .Method("GetHeader", {}, TypeInfoString())
          .Method("GetFooter", {}, TypeInfoString())
          .Method("IgnoresException", {}, TypeInfoBoolean())
          .Build();
  return &info;
}

std::string TJSONLayout::Format(ILogData* LogData) {
  if (!LogData) return {};
  std::string members;
  try {
    members = FormatMembers(LogData);
  } catch (...) {
    return "{}";
  }
  if (members.empty()) return "{}";
  members[0] = '{';
  members += '}';
  return members;
}

std::string TJSONLayout::FormatMembers(ILogData* LogData) const {
  std::string out;
  TClass owner = LogData->GetOwnerClass();
  if (!FModulePrototypeName.empty()) {
    AppendName(out, FModulePrototypeName);
    AppendStringOrNull(out, owner ? ClassModuleFileName(owner) : std::string());
  }
  if (!FClassNamePrototypeName.empty()) {
    AppendName(out, FClassNamePrototypeName);
    if (owner)
      AppendString(out, owner->Name, slRaw);
    else
      out += "null";
  }
  if (!FThreadIDPrototypeName.empty()) {
    AppendName(out, FThreadIDPrototypeName);
    AppendUnsigned(out, LogData->GetThreadID());
  }
  if (!FMessagePrototypeName.empty()) {
    AppendName(out, FMessagePrototypeName);
    AppendString(out, LogData->GetMessage());
  }
  if (!FLogTimePrototypeName.empty()) {
    AppendName(out, FLogTimePrototypeName);
    AppendString(out, FormatDateTime(FLogTimeFormater, LogData->GetLogTime()), slRaw);
  }
  if (!FLogLevelPrototypeName.empty()) {
    AppendName(out, FLogLevelPrototypeName);
    AppendUnsigned(out, LogData->GetLogLevel());
  }
  if (!FExceptionClassPrototypeName.empty() || !FExceptionMessagePrototypeName.empty()) {
    std::string className, message;
    TExceptionState state = LogData->GetExceptionInfo(className, message);
    if (state == esDisposed) {
      className = kDisposedClassName;
      message = kDisposedMessage;
    }
    if (!FExceptionClassPrototypeName.empty()) {
      AppendName(out, FExceptionClassPrototypeName);
      if (state == esNone)
        out += "null";
      else
        AppendString(out, className, slRaw);
    }
    if (!FExceptionMessagePrototypeName.empty()) {
      AppendName(out, FExceptionMessagePrototypeName);
      if (state == esNone)
        out += "null";
      else
        AppendString(out, message);
    }
  }
  for (int i = 0; i < FCustomizePrototypes->Count(); ++i) {
    auto* item = static_cast<TCustomizePrototypeItem*>(FCustomizePrototypes->GetItem(i));
    if (item->PrototypeName().empty()) continue;
    AppendName(out, item->PrototypeName());
    if (item->PrototypeValue().empty())
      out += "null";
    else
      AppendString(out, item->PrototypeValue());
  }
  return out;
}

std::string TJSONLayout::GetContentType() {
  return "application/json";
}

std::string TJSONLayout::GetHeader() {
  return {};
}

std::string TJSONLayout::GetFooter() {
  return {};
}

bool TJSONLayout::IgnoresException() {
  return false;
}

namespace Kalmora_Log_JSONLayout {

void Initialization() {
  RegisterClass(TJSONLayout::StaticClass(), TJSONLayout::StaticClass()->Create);
}

void Finalization() {}

}  // namespace Kalmora_Log_JSONLayout
