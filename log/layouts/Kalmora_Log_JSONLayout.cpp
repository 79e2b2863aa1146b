/*
 * Turns a log record into a JSON object and holds the settings that shape it. Format and
 * FormatInto lead to AppendObject, which takes one snapshot of the settings and has them append
 * the members, each with a comma in front. A change by the host goes through ChangeSettings, which
 * edits a copy, runs Prepare to build the text that stays the same between records, and publishes
 * the result. Names and texts pass through the escaping code, which first looks for the plain
 * start of a text and copies wholly plain ones in one go.
 */
#include "log/layouts/Kalmora_Log_JSONLayout.h"

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <typeinfo>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "application/Kalmora_Application_ModuleInitializer.h"
#include "log/Kalmora_Log_LogDataImpl.h"
#include "log/layouts/Kalmora_Log_PatternUtils.h"
#include "log/layouts/Kalmora_Log_SimpleLayout.h"
#include "platform/rtl/RtlDateTimeCache.h"
#include "platform/rtl/RtlEncoding.h"
#include "platform/rtl/RtlOS.h"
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
  // An empty Key stands for a name that Prepare could not write ahead because it holds a byte to
  // escape.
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

bool IsPlainJson(std::string_view Text, bool EscapeSlash);

// A text that Write puts straight into Out, as a string; the rare one with bytes to escape is
// written again. Write may tell that the text is plain.
template <class F>
void AppendWrittenString(std::string& Out, F&& Write) {
  Out += '"';
  const size_t start = Out.size();
  const bool plain = Write();
  const std::string_view text = std::string_view(Out).substr(start);
  // The copy is needed because text views Out itself, which the resize and the append then
  // overwrite.
  if (!plain && !IsPlainJson(text, slRaw)) {
    const std::string raw(text);
    Out.resize(start);
    AppendJsonEscaped(Out, raw, slRaw);
  }
  Out += '"';
}

// The name of the class's module, or null for none or a module without a name.
void AppendModuleName(std::string& Out, TClass Owner) {
  const size_t start = Out.size();
  if (Owner)
    AppendWrittenString(Out, [&] {
      AppendClassModuleFileName(Out, Owner);
      return false;
    });
  // Two quotes with nothing between them take 2 bytes, so a longer result holds a name. An empty
  // name is taken back and becomes null, as a missing class does.
  if (Out.size() > start + 2) return;
  Out.resize(start);
  Out += "null";
}

bool HasHighByte(std::string_view Text) {
  const char* p = Text.data();
  size_t n = Text.size();
  for (; n >= 8; p += 8, n -= 8) {
    // memcpy allows a read at any alignment. The mask keeps the top bit of the eight bytes, so one
    // test covers them whatever the byte order.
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

// Whether a byte goes into a JSON string as it is, without and with "/" escaped.
struct TPlainBytes {
  bool Raw[256] = {}, Slashed[256] = {};
  constexpr TPlainBytes() {
    // Bytes from 0x80 up stay false although they need no escape as such: they send the text to
    // the code page check in AppendJsonEscaped.
    for (int b = 0x20; b < 0x80; ++b) Raw[b] = Slashed[b] = b != '"' && b != '\\';
    Slashed[int('/')] = false;
  }
};
constexpr TPlainBytes kPlainBytes;

size_t PlainBytes(const char* P, size_t Size, bool EscapeSlash) {
  const bool* plain = EscapeSlash ? kPlainBytes.Slashed : kPlainBytes.Raw;
  size_t n = 0;
  while (n < Size && plain[static_cast<unsigned char>(P[n])]) ++n;
  return n;
}

#ifdef __SSE2__
// Where the bytes of W need an escape, one bit a byte: below 0x20 or of 0x80 and above (both
// below 0x20 as signed bytes), the quote, the backslash and perhaps the slash.
unsigned EscapeMask(__m128i W, __m128i Slash) {
  // In the signed comparison 0xE9 counts as -23 and is caught with the control bytes, while 0x41
  // stays 65 and leaves its bit at 0.
  const __m128i bad = _mm_or_si128(
      _mm_or_si128(_mm_cmplt_epi8(W, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(W, _mm_set1_epi8('"'))),
      _mm_or_si128(_mm_cmpeq_epi8(W, _mm_set1_epi8('\\')), _mm_cmpeq_epi8(W, Slash)));
  return unsigned(_mm_movemask_epi8(bad));
}

unsigned EscapeMask16(const char* P, __m128i Slash) {
  return EscapeMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(P)), Slash);
}

// Eight bytes at P and eight at Q, the latter in the high half of the mask.
unsigned EscapeMask8(const char* P, const char* Q, __m128i Slash) {
  const __m128i w = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(P)),
                                       _mm_loadl_epi64(reinterpret_cast<const __m128i*>(Q)));
  return EscapeMask(w, Slash);
}
#endif

// How many bytes from the start of Text stay as they are: printable ASCII other than the
// quote, the backslash and (when it is escaped) the slash. Most texts are plain throughout,
// so they are tested sixteen bytes at a time, the last ones in a window that overlaps bytes
// already known to be plain.
size_t PlainPrefix(std::string_view Text, bool EscapeSlash) {
  const char* p = Text.data();
  const size_t n = Text.size();
#ifdef __SSE2__
  // Without a slash to escape, the quote stands in for it.
  const __m128i slash = _mm_set1_epi8(EscapeSlash ? '/' : '"');
  auto first = [](unsigned Mask) { return size_t(__builtin_ctz(Mask)); };
  if (n >= 16) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16)
      if (unsigned m = EscapeMask16(p + i, slash)) return i + first(m);
    // With 20 bytes the loop covers 0 to 15 and this window starts at 4. Its bytes up to 15 are
    // known to be plain, so a bit can be set from 12 on; bit 13 means byte 4 + 13 = 17.
    if (i < n)
      if (unsigned m = EscapeMask16(p + n - 16, slash)) return n - 16 + first(m);
    return n;
  }
  if (n >= 8) {
    // The halves overlap for 8 to 15 bytes. With 10 bytes the second starts at 2, so a lowest bit
    // of 15 is byte 2 + (15 - 8) = 9. The low half is asked first because it holds the earlier
    // bytes.
    const unsigned m = EscapeMask8(p, p + n - 8, slash);
    if (!m) return n;
    return m & 0xFF ? first(m) : n - 8 + (first(m) - 8);
  }
#endif
  // Reached by texts under 8 bytes, and by all lengths in a build without SSE2.
  return PlainBytes(p, n, EscapeSlash);
}

bool IsPlainJson(std::string_view Text, bool EscapeSlash) {
  return PlainPrefix(Text, EscapeSlash) == Text.size();
}

// Writes the highest digit first and keeps leading zeros: 0x2a in 4 digits takes the shifts 12, 8,
// 4 and 0 and gives 002a.
void AppendHex(std::string& Out, uint64_t Value, int Digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = (Digits - 1) * 4; shift >= 0; shift -= 4) Out += kDigits[(Value >> shift) & 15];
}

// Fixed widths make the id 32 + 1 + 16 = 49 characters. Hex digits and a dash need no escape, so
// it goes straight into Out.
void AppendRecordId(std::string& Out, const TProcessRandomId& Process, uint64_t Sequence) {
  Out += '"';
  AppendHex(Out, Process.High, 16);
  AppendHex(Out, Process.Low, 16);
  Out += '-';
  AppendHex(Out, Sequence, 16);
  Out += '"';
}

}  // namespace

void AppendJsonEscaped(std::string& Out, std::string_view Text, bool EscapeSlash) {
  const size_t plain = PlainPrefix(Text, EscapeSlash);
  if (plain == Text.size()) {
    Out += Text;
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // A collector rejects the whole record for one invalid sequence. The plain start is ASCII,
  // which the repair keeps.
  std::string valid;
  // The whole text is converted, not just its tail, so the index plain still fits the result. The
  // string valid is declared outside the block because Text views it from here on.
  if (HasHighByte(Text.substr(plain)) && SystemCodePageIsUtf8()) {
    valid = AnsiToUtf8(Text);
    Text = valid;
  }
  // Runs of bytes that stay as they are go in whole.
  size_t run = 0;
  // run starts at 0, so the plain start goes out with the first run. For a"b, plain is 1: the
  // quote sends out a and then its escape, run becomes 2, and the append after the loop adds b.
  for (size_t i = plain; i < Text.size(); ++i) {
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

// The value is stored before Changed, because the layout answers a change by reading the items
// again through their getters.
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

// The item is ignored since the layout rebuilds its list from the whole collection. FOwner is null
// once the layout's destructor has begun.
void TCustomizePrototypeCollection::Update(TCollectionItem*) {
  if (FOwner) FOwner->CustomizePrototypesChanged();
}

// ---------------------------------------------------------------------------------------------

TJSONLayout::TJSONLayout() : FCustomizePrototypes(NewObject<TCustomizePrototypeCollection>(this)) {}

TJSONLayout::~TJSONLayout() {
  // Detached first, so that an Update during Free cannot reach ChangeSettings on a layout that is
  // being destroyed.
  FCustomizePrototypes->FOwner = nullptr;
  FCustomizePrototypes->Free();
}

// The field is a pointer to member fixed at compile time, so one getter and one setter serve the
// string properties registered in StaticClass.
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
  // The lock covers the copy as well as the store: two writers starting from the same old settings
  // would otherwise lose one of the edits.
  std::lock_guard guard(FChangeLock);
  TSettings next = *FSettings.Load();
  Edit(next);
  // Must run before the store, since readers use the published object without a lock.
  next.Prepare();
  FSettings.Store(std::move(next));
}

// Builds the complete list anew, in collection order. Names are not compared, so two items of one
// name give two members.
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
  // CustomizePrototypes has no setter: the host edits the collection itself, and its changes come
  // in through Update.
  static const TClassInfo info =
      TClassBuilder<T>("TJSONLayout", TKMInvokableInterfacedObject::StaticClass(),
                       "Kalmora_Log_JSONLayout")
          .Creatable()
          .Implements<ILayout>()
          .Implements<ILayoutWriter>()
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
          .Property("RecordSeparator", &T::GetSetting<&TSettings::FRecordSeparator>,
                    &T::SetSetting<&TSettings::FRecordSeparator>)
          .Property("RecordIdPrototypeName", &T::GetSetting<&TSettings::FRecordIdPrototypeName>,
                    &T::SetSetting<&TSettings::FRecordIdPrototypeName>)
          .Method("Format", {logData}, TypeInfoString())
          .Method("GetContentType", {}, TypeInfoString())
          .Method("GetHeader", {}, TypeInfoString())
          .Method("GetFooter", {}, TypeInfoString())
          .Method("IgnoresException", {}, TypeInfoBoolean())
          .Build();
  return &info;
}

std::string TJSONLayout::Format(ILogData* LogData) {
  std::string text;
  AppendObject(LogData, text);
  return text;
}

// A descendant that formats otherwise keeps its bytes; its Format may call this class's.
void TJSONLayout::FormatInto(ILogData* LogData, std::string& Text) {
  // The exact class skips the temporary string. A descendant goes through its virtual Format; if
  // that calls this class's Format, it lands in AppendObject and does not come back here.
  if (typeid(*this) == typeid(TJSONLayout))
    AppendObject(LogData, Text);
  else
    Text += Format(LogData);
}

void TJSONLayout::AppendObject(ILogData* LogData, std::string& Text) {
  // Without a record nothing is appended, not even the separator.
  if (!LogData) return;
  const size_t start = Text.size();
  const auto settings = FSettings.Load();
  try {
    settings->AppendMembers(LogData, Text);
  } catch (...) {
    // Takes back the members written before the failure, so the object becomes {} and earlier
    // records in Text stay as they were.
    Text.resize(start);
  }
  if (Text.size() == start) {
    Text += "{}";
  } else {
    // The first member's comma turns into the opening brace: ,"level":3 becomes {"level":3}.
    // Member code must therefore start with that comma.
    Text[start] = '{';
    Text += '}';
  }
  Text += settings->FRecordSeparator;
}

void TJSONLayout::TSettings::AppendMembers(ILogData* LogData, std::string& Out) const {
  AppendFixedMembers(LogData, Out);
  // The id is written here and not in AppendFixedMembers, whose early returns would skip it.
  if (FRecordIdPrototypeName.empty()) return;
  AppendName(Out, FRecordIdPrototypeName);
  if (TLogData* own = TLogData::OwnRecord(LogData))
    AppendRecordId(Out, ProcessRandomId(), own->Sequence());
  else
    Out += "null";
}

void TJSONLayout::TSettings::AppendFixedMembers(ILogData* LogData, std::string& Out) const {
  const TClass owner = LogData->GetOwnerClass();
  // The module's own records are read in place, without a QueryInterface.
  TLogData* own = TLogData::OwnRecord(LogData);
  std::string_view message;
  std::string copy;
  // Fetched ahead of its turn so that the reserve below knows its size. message is a view, so copy
  // must live as long as it is used.
  if (!FMessagePrototypeName.empty()) message = MessageOf(LogData, copy);
  Out.reserve(Out.size() + 192 + message.size());
  if (!FModulePrototypeName.empty()) {
    // The index into FKeys follows the order of names in Prepare; the two must stay in step.
    AppendKey(Out, FKeys[0], FModulePrototypeName);
    AppendModuleName(Out, owner);
  }
  if (!FClassNamePrototypeName.empty()) {
    AppendKey(Out, FKeys[1], FClassNamePrototypeName);
    if (owner)
      AppendString(Out, owner->Name, slRaw);
    else
      Out += "null";
  }
  if (!FThreadIDPrototypeName.empty()) {
    AppendKey(Out, FKeys[2], FThreadIDPrototypeName);
    AppendUnsigned(Out, LogData->GetThreadID());
  }
  if (!FMessagePrototypeName.empty()) {
    AppendKey(Out, FKeys[3], FMessagePrototypeName);
    AppendString(Out, message);
  }
  if (!FLogTimePrototypeName.empty()) {
    AppendKey(Out, FKeys[4], FLogTimePrototypeName);
    const TDateTime time = LogData->GetLogTime();
    // A true result spares the scan for bytes to escape; otherwise the text is checked, as the
    // host can put other characters into the format.
    AppendWrittenString(Out, [&] { return AppendDateTimeCached(Out, FLogTimeFormater, time); });
  }
  if (!FLogLevelPrototypeName.empty()) {
    AppendKey(Out, FKeys[5], FLogLevelPrototypeName);
    AppendUnsigned(Out, LogData->GetLogLevel());
  }
  if (!FExceptionClassPrototypeName.empty() || !FExceptionMessagePrototypeName.empty()) {
    // One query serves both members. This message is the exception's and hides the record's
    // message declared above.
    std::string className, message;
    TExceptionState state = own ? own->GetExceptionInfo(className, message)
                                : GetExceptionInfo(LogData, className, message);
    // The prepared tail already ends with the custom members, so going on to them would write them
    // twice.
    if (state == esNone && FQuietTailPrepared) {
      Out += FQuietTail;
      return;
    }
    if (state == esDisposed) {
      className = kDisposedClassName;
      message = kDisposedMessage;
    }
    if (!FExceptionClassPrototypeName.empty()) {
      AppendKey(Out, FKeys[6], FExceptionClassPrototypeName);
      if (state == esNone)
        Out += "null";
      else
        AppendString(Out, className, slRaw);
    }
    if (!FExceptionMessagePrototypeName.empty()) {
      AppendKey(Out, FKeys[7], FExceptionMessagePrototypeName);
      if (state == esNone)
        Out += "null";
      else
        AppendString(Out, message);
    }
  }
  // An empty collection counts as prepared and adds nothing. The loop below runs when a name or
  // value needs an escape, and then writes the whole list for the record.
  if (FCustomPrepared) {
    Out += FCustomMembers;
    return;
  }
  for (const auto& [name, value] : FCustomizePrototypes) {
    AppendName(Out, name);
    if (value.empty())
      Out += "null";
    else
      AppendString(Out, value);
  }
}

// Usually runs on a copy of earlier settings, so each result is cleared or overwritten before it
// is built again.
void TJSONLayout::TSettings::Prepare() {
  const std::string* names[] = {&FModulePrototypeName,         &FClassNamePrototypeName,
                                &FThreadIDPrototypeName,       &FMessagePrototypeName,
                                &FLogTimePrototypeName,        &FLogLevelPrototypeName,
                                &FExceptionClassPrototypeName, &FExceptionMessagePrototypeName};
  static_assert(std::size(names) == std::extent_v<decltype(FKeys)>);
  auto key = [](const std::string& Name) { return ",\"" + Name + "\":"; };
  // An empty key means that the member is switched off or that its name needs an escape;
  // AppendFixedMembers tells them apart by testing the name.
  for (size_t i = 0; i < std::size(names); ++i)
    FKeys[i] = !names[i]->empty() && IsPlainJson(*names[i], slRaw) ? key(*names[i]) : "";
  FCustomMembers.clear();
  FCustomPrepared = true;
  for (const auto& [name, value] : FCustomizePrototypes) {
    // The slash modes match AppendName and AppendString: a name with "/" can be prepared, a value
    // with one cannot.
    if (!IsPlainJson(name, slRaw) || !IsPlainJson(value, slEscaped)) {
      FCustomMembers.clear();
      FCustomPrepared = false;
      break;
    }
    // Name env with value prod adds ,"env":"prod" and with an empty value ,"env":null.
    FCustomMembers += key(name);
    FCustomMembers += value.empty() ? "null" : '"' + value + '"';
  }
  FQuietTail.clear();
  FQuietTailPrepared = FCustomPrepared;
  // 6 and 7 are the exception's class and message. With the default names the tail starts
  // ,"excp":null,"excpmsg":null. A member switched off is left out, while a name that needs an
  // escape rules out the whole tail.
  for (size_t i : {6, 7}) {
    if (names[i]->empty()) continue;
    FQuietTailPrepared = FQuietTailPrepared && !FKeys[i].empty();
    FQuietTail += FKeys[i] + "null";
  }
  FQuietTail += FCustomMembers;
}

std::string TJSONLayout::GetContentType() {
  return "application/json";
}

// With header and footer empty, the output is a row of separate objects, not a JSON array.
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

// Registers the class together with its Create; calling StaticClass also builds the class
// information if that has not happened yet.
void Initialization() {
  RegisterClass(TJSONLayout::StaticClass(), TJSONLayout::StaticClass()->Create);
}

void Finalization() {}

}  // namespace Kalmora_Log_JSONLayout
