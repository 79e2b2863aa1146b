#include "log/layouts/Kalmora_Log_JSONLayout.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "application/Kalmora_Application_ModuleInitializer.h"
#include "log/layouts/Kalmora_Log_PatternUtils.h"
#include "platform/rtl/RtlDateTimeCache.h"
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

// The member's name as prepared with the settings, or escaped now.
void AppendKey(std::string& Out, const std::string& Key, const std::string& Name) {
  if (Key.empty())
    AppendName(Out, Name);
  else
    Out += Key;
}

void AppendString(std::string& Out, std::string_view Text, TSlash Slash = slEscaped) {
  Out += '"';
  AppendJsonEscaped(Out, Text, Slash);
  Out += '"';
}

// The date goes straight into the text; the rare one with bytes to escape is written again.
void AppendDateString(std::string& Out, const std::string& Format, TDateTime Time) {
  Out += '"';
  const size_t start = Out.size();
  AppendDateTimeCached(Out, Format, Time);
  const std::string_view date = std::string_view(Out).substr(start);
  for (char c : date) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x80 || c == '"' || c == '\\') {
      const std::string raw(date);
      Out.resize(start);
      AppendJsonEscaped(Out, raw, slRaw);
      break;
    }
  }
  Out += '"';
}

void AppendStringOrNull(std::string& Out, std::string_view Text) {
  if (Text.empty())
    Out += "null";
  else
    AppendString(Out, Text, slRaw);
}

bool HasHighByte(std::string_view Text) {
  const char* p = Text.data();
  size_t n = Text.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    if (word & 0x8080808080808080) return true;
  }
  for (; n; ++p, --n)
    if (static_cast<unsigned char>(*p) >= 0x80) return true;
  return false;
}

}  // namespace

namespace {

// Whether every byte stays as it is: printable ASCII other than the quote, the backslash and
// (when it is escaped) the slash. Most texts are, and go in whole after eight bytes a step.
bool IsPlainJson(std::string_view Text, bool EscapeSlash) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHighs = kOnes * 0x80;
  auto hasByte = [](uint64_t W, char C) {
    const uint64_t x = W ^ (kOnes * uint8_t(C));
    return ((x - kOnes) & ~x & kHighs) != 0;
  };
  const char* p = Text.data();
  size_t n = Text.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    // A byte below 0x20 or of 0x80 and above, then the three escaped characters.
    if (((w - kOnes * 0x20) | w) & kHighs) return false;
    if (hasByte(w, '"') || hasByte(w, '\\') || (EscapeSlash && hasByte(w, '/'))) return false;
  }
  for (; n; ++p, --n) {
    const auto b = static_cast<unsigned char>(*p);
    if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || (EscapeSlash && b == '/')) return false;
  }
  return true;
}

}  // namespace

void AppendJsonEscaped(std::string& Out, std::string_view Text, bool EscapeSlash) {
  if (IsPlainJson(Text, EscapeSlash)) {
    Out += Text;
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // A collector rejects the whole record for one invalid sequence.
  std::string valid;
  if (HasHighByte(Text) && SystemCodePageIsUtf8()) {
    valid = AnsiToUtf8(Text);
    Text = valid;
  }
  // Runs of bytes that stay as they are go in whole.
  size_t run = 0;
  for (size_t i = 0; i < Text.size(); ++i) {
    const auto b = static_cast<unsigned char>(Text[i]);
    if (b >= 0x20 && b != '"' && b != '\\' && (b != '/' || !EscapeSlash)) continue;
    Out.append(Text, run, i - run);
    run = i + 1;
    if (char e = ShortEscape(b)) {
      Out += '\\';
      Out += e;
    } else {
      // No short escape: raw control bytes would make the object invalid JSON.
      Out += "\\u00";
      Out += kHex[b >> 4];
      Out += kHex[b & 15];
    }
  }
  Out.append(Text, run, Text.size() - run);
}

// ---------------------------------------------------------------------------------------------

TCustomizePrototypeItem::~TCustomizePrototypeItem() = default;

void TCustomizePrototypeItem::SetPrototypeName(std::string Value) {
  FPrototypeName = std::move(Value);
  Changed();
}

void TCustomizePrototypeItem::SetPrototypeValue(std::string Value) {
  FPrototypeValue = std::move(Value);
  Changed();
}

TClass TCustomizePrototypeItem::StaticClass() {
  static const TClassInfo info =
      TClassBuilder<TCustomizePrototypeItem>(
          "TCustomizePrototypeItem", TCollectionItem::StaticClass(), "Kalmora_Log_JSONLayout")
          .Creatable()
          .Property("PrototypeName", &TCustomizePrototypeItem::PrototypeName,
                    &TCustomizePrototypeItem::SetPrototypeName)
          .Property("PrototypeValue", &TCustomizePrototypeItem::PrototypeValue,
                    &TCustomizePrototypeItem::SetPrototypeValue)
          .Build();
  return &info;
}

// ---------------------------------------------------------------------------------------------

TCustomizePrototypeCollection::TCustomizePrototypeCollection(TJSONLayout* Owner)
    : TClassOf(TCustomizePrototypeItem::StaticClass()), FOwner(Owner) {}

TCustomizePrototypeCollection::~TCustomizePrototypeCollection() = default;

TClass TCustomizePrototypeCollection::StaticClass() {
  static const TClassInfo info =
      TClassBuilder<TCustomizePrototypeCollection>(
          "TCustomizePrototypeCollection", TCollection::StaticClass(), "Kalmora_Log_JSONLayout")
          .Build();
  return &info;
}

void TCustomizePrototypeCollection::Update(TCollectionItem*) {
  if (FOwner) FOwner->CustomizePrototypesChanged();
}

// ---------------------------------------------------------------------------------------------

TJSONLayout::TJSONLayout() : FCustomizePrototypes(NewObject<TCustomizePrototypeCollection>(this)) {}

TJSONLayout::~TJSONLayout() {
  FCustomizePrototypes->FOwner = nullptr;
  FCustomizePrototypes->Free();
}

template <std::string TJSONLayout::TSettings::*Field>
std::string TJSONLayout::GetSetting() const {
  return (*FSettings.Load()).*Field;
}

template <std::string TJSONLayout::TSettings::*Field>
void TJSONLayout::SetSetting(const std::string& Value) {
  ChangeSettings([&](TSettings& S) { S.*Field = Value; });
}

// Copy, edit, publish: a Format running meanwhile keeps the settings it took.
template <class F>
void TJSONLayout::ChangeSettings(F&& Edit) {
  std::lock_guard guard(FChangeLock);
  TSettings next = *FSettings.Load();
  Edit(next);
  next.Prepare();
  FSettings.Store(std::move(next));
}

void TJSONLayout::CustomizePrototypesChanged() {
  std::vector<std::pair<std::string, std::string>> members;
  for (int i = 0; i < FCustomizePrototypes->Count(); ++i) {
    auto* item = static_cast<TCustomizePrototypeItem*>(FCustomizePrototypes->GetItem(i));
    if (!item->PrototypeName().empty())
      members.emplace_back(item->PrototypeName(), item->PrototypeValue());
  }
  ChangeSettings([&](TSettings& S) { S.FCustomizePrototypes = std::move(members); });
}

TClass TJSONLayout::StaticClass() {
  static const TParamInfo logData{"LogData",
                                  MakeInterfaceTypeInfo(ILogData::InterfaceName, ILogData::IID)};
  using T = TJSONLayout;
  using TSettings = TJSONLayout::TSettings;
  static const TClassInfo info =
      TClassBuilder<T>("TJSONLayout", TKMInvokableInterfacedObject::StaticClass(),
                       "Kalmora_Log_JSONLayout")
          .Creatable()
          .Implements<ILayout>()
          .Property("ModulePrototypeName", &T::GetSetting<&TSettings::FModulePrototypeName>,
                    &T::SetSetting<&TSettings::FModulePrototypeName>)
          .Property("ClassNamePrototypeName", &T::GetSetting<&TSettings::FClassNamePrototypeName>,
                    &T::SetSetting<&TSettings::FClassNamePrototypeName>)
          .Property("ThreadIDPrototypeName", &T::GetSetting<&TSettings::FThreadIDPrototypeName>,
                    &T::SetSetting<&TSettings::FThreadIDPrototypeName>)
          .Property("MessagePrototypeName", &T::GetSetting<&TSettings::FMessagePrototypeName>,
                    &T::SetSetting<&TSettings::FMessagePrototypeName>)
          .Property("LogTimePrototypeName", &T::GetSetting<&TSettings::FLogTimePrototypeName>,
                    &T::SetSetting<&TSettings::FLogTimePrototypeName>)
          .Property("LogTimeFormater", &T::GetSetting<&TSettings::FLogTimeFormater>,
                    &T::SetSetting<&TSettings::FLogTimeFormater>)
          .Property("LogLevelPrototypeName", &T::GetSetting<&TSettings::FLogLevelPrototypeName>,
                    &T::SetSetting<&TSettings::FLogLevelPrototypeName>)
          .Property("ExceptionClassPrototypeName",
                    &T::GetSetting<&TSettings::FExceptionClassPrototypeName>,
                    &T::SetSetting<&TSettings::FExceptionClassPrototypeName>)
          .Property("ExceptionMessagePrototypeName",
                    &T::GetSetting<&TSettings::FExceptionMessagePrototypeName>,
                    &T::SetSetting<&TSettings::FExceptionMessagePrototypeName>)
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
    members = FSettings.Load()->FormatMembers(LogData);
  } catch (...) {
    return "{}";
  }
  if (members.empty()) return "{}";
  members[0] = '{';
  members += '}';
  return members;
}

std::string TJSONLayout::TSettings::FormatMembers(ILogData* LogData) const {
  std::string out;
  const TClass owner = LogData->GetOwnerClass();
  std::string message;
  if (!FMessagePrototypeName.empty()) message = LogData->GetMessage();
  out.reserve(192 + message.size());
  if (!FModulePrototypeName.empty()) {
    AppendKey(out, FKeys[0], FModulePrototypeName);
    AppendStringOrNull(out, owner ? ClassModuleFileName(owner) : std::string());
  }
  if (!FClassNamePrototypeName.empty()) {
    AppendKey(out, FKeys[1], FClassNamePrototypeName);
    if (owner)
      AppendString(out, owner->Name, slRaw);
    else
      out += "null";
  }
  if (!FThreadIDPrototypeName.empty()) {
    AppendKey(out, FKeys[2], FThreadIDPrototypeName);
    AppendUnsigned(out, LogData->GetThreadID());
  }
  if (!FMessagePrototypeName.empty()) {
    AppendKey(out, FKeys[3], FMessagePrototypeName);
    AppendString(out, message);
  }
  if (!FLogTimePrototypeName.empty()) {
    AppendKey(out, FKeys[4], FLogTimePrototypeName);
    AppendDateString(out, FLogTimeFormater, LogData->GetLogTime());
  }
  if (!FLogLevelPrototypeName.empty()) {
    AppendKey(out, FKeys[5], FLogLevelPrototypeName);
    AppendUnsigned(out, LogData->GetLogLevel());
  }
  if (!FExceptionClassPrototypeName.empty() || !FExceptionMessagePrototypeName.empty()) {
    std::string className, message;
    TExceptionState state = GetExceptionInfo(LogData, className, message);
    if (state == esDisposed) {
      className = kDisposedClassName;
      message = kDisposedMessage;
    }
    if (!FExceptionClassPrototypeName.empty()) {
      AppendKey(out, FKeys[6], FExceptionClassPrototypeName);
      if (state == esNone)
        out += "null";
      else
        AppendString(out, className, slRaw);
    }
    if (!FExceptionMessagePrototypeName.empty()) {
      AppendKey(out, FKeys[7], FExceptionMessagePrototypeName);
      if (state == esNone)
        out += "null";
      else
        AppendString(out, message);
    }
  }
  if (FCustomPrepared) {
    out += FCustomMembers;
    return out;
  }
  for (const auto& [name, value] : FCustomizePrototypes) {
    AppendName(out, name);
    if (value.empty())
      out += "null";
    else
      AppendString(out, value);
  }
  return out;
}

void TJSONLayout::TSettings::Prepare() {
  const std::string* names[] = {&FModulePrototypeName,         &FClassNamePrototypeName,
                                &FThreadIDPrototypeName,       &FMessagePrototypeName,
                                &FLogTimePrototypeName,        &FLogLevelPrototypeName,
                                &FExceptionClassPrototypeName, &FExceptionMessagePrototypeName};
  static_assert(std::size(names) == std::extent_v<decltype(FKeys)>);
  auto key = [](const std::string& Name) { return ",\"" + Name + "\":"; };
  for (size_t i = 0; i < std::size(names); ++i)
    FKeys[i] = !names[i]->empty() && IsPlainJson(*names[i], slRaw) ? key(*names[i]) : "";
  FCustomMembers.clear();
  FCustomPrepared = true;
  for (const auto& [name, value] : FCustomizePrototypes) {
    if (!IsPlainJson(name, slRaw) || !IsPlainJson(value, slEscaped)) {
      FCustomMembers.clear();
      FCustomPrepared = false;
      return;
    }
    FCustomMembers += key(name);
    FCustomMembers += value.empty() ? "null" : '"' + value + '"';
  }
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
