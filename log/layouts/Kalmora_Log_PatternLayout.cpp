#include "log/layouts/Kalmora_Log_PatternLayout.h"

#include <atomic>
#include <cstring>
#include <string_view>
#include <vector>

#include "application/Kalmora_Application_ModuleInitializer.h"
#include "log/Kalmora_Log_LogDataImpl.h"
#include "log/layouts/Kalmora_Log_PatternUtils.h"
#include "platform/rtl/RtlDateTimeCache.h"
#include "platform/rtl/RtlOS.h"
#include "platform/rtl/RtlSysUtils.h"
#include "utils/Kalmora_Utils_DebugTrace.h"
#include "utils/Kalmora_Utils_Strings.h"

namespace {

// Written once before the class is registered, read by any formatting thread.
std::atomic<uint32_t> gStartTick{0};

inline constexpr const char* kDisposedClass = "Exception(Disposed)";
inline constexpr const char* kDisposedMessage = "Exception message(Disposed).";

std::string ClassNameOf(TClass Class) {
  return Class ? Class->Name : std::string();
}

// The token passes' letters, in pass order (1 to 10; the date pass is 0).
constexpr std::string_view kTokenLetters = "ucxelmnprt";
constexpr int kTokenCount = int(kTokenLetters.size());

enum TPieceKind : uint8_t { pkLiteral, pkPlainDate, pkBraceDate, pkToken };

// What the neighbour before a conversion lets its value start a new one with (see Interacts).
enum TJoinFlag : uint8_t {
  jfEmptyJoins = 1,    // an empty value joins its neighbours
  jfAfterPercent = 2,  // a letter behind it completes a conversion
  jfBeforeWidth = 4,   // a hyphen or digit in front would read as a later conversion's width
};

struct TPatternPiece {
  TPieceKind Kind = pkLiteral;
  uint8_t Order = 0;  // the pass that expands it
  uint8_t Joins = 0;  // TJoinFlag bits, for conversions
  int Width = 0;
  std::string Text;  // the literal text, or the trimmed date format
};

bool IsDigit(char C) {
  return C >= '0' && C <= '9';
}

bool IsLetter(char C) {
  return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z');
}

void AddLiteral(std::vector<TPatternPiece>& Pieces, std::string_view Text) {
  if (Text.empty()) return;
  if (!Pieces.empty() && Pieces.back().Kind == pkLiteral)
    Pieces.back().Text += Text;
  else
    Pieces.push_back({pkLiteral, 0, 0, 0, std::string(Text)});
}

// Token conversions of a stretch of the pattern that no date conversion covers.
void AddTokens(std::vector<TPatternPiece>& Pieces, const std::string& Pattern, size_t Begin,
               size_t End) {
  size_t literal = Begin;
  for (size_t i = Begin; i + 1 < End; ++i) {
    if (Pattern[i] != '%') continue;
    size_t order =
        kTokenLetters.find(AsciiLowerCase(std::string_view(Pattern).substr(i + 1, 1))[0]);
    if (order == std::string_view::npos) continue;
    AddLiteral(Pieces, std::string_view(Pattern).substr(literal, i - literal));
    size_t suffix = 0;
    int width = PeekPadWidth(Pattern, i + 2, suffix);
    Pieces.push_back({pkToken, uint8_t(order + 1), 0, width, {}});
    i += 1 + suffix;
    literal = i + 1;
  }
  if (literal < End) AddLiteral(Pieces, std::string_view(Pattern).substr(literal, End - literal));
}

}  // namespace

struct TPatternLayout::TPrepared {
  std::string Pattern;
  std::vector<TPatternPiece> Pieces;
  bool Uses[kTokenCount] = {};
  bool HasDate = false;
  // Without one, a single search of the finished line finds any value's percent sign.
  bool PercentInLiterals = false;
};

namespace {

bool IsWidthStart(char C) {
  return C == '-' || IsDigit(C);
}

// Which of its neighbours' characters a conversion's value could join into something the
// pattern does not show: a hyphen or digits behind a conversion expanded later (a width), a
// letter behind a literal percent sign, or an empty value between them.
uint8_t JoinsOf(const std::vector<TPatternPiece>& Pieces, size_t Index) {
  const TPatternPiece& piece = Pieces[Index];
  if (piece.Kind == pkLiteral || Index == 0) return 0;
  const TPatternPiece& prev = Pieces[Index - 1];
  auto laterConversion = [&](const TPatternPiece& P) {
    return P.Kind != pkLiteral && P.Order > piece.Order;
  };
  if (prev.Kind != pkLiteral) return jfEmptyJoins | (laterConversion(prev) ? jfBeforeWidth : 0);
  const char last = prev.Text.back();
  uint8_t joins = 0;
  if (last == '%' || IsWidthStart(last)) joins |= jfEmptyJoins;
  if (last == '%') joins |= jfAfterPercent;
  if (prev.Text == "-" && Index >= 2 && laterConversion(Pieces[Index - 2])) joins |= jfBeforeWidth;
  return joins;
}

// Cuts the pattern the way the date pass and then the token passes would find its
// conversions: the date pass first claims its conversions (braces and suffixes included),
// the token passes find theirs in the text between.
std::shared_ptr<const TPatternLayout::TPrepared> Prepare(const std::string& Pattern) {
  auto prepared = std::make_shared<TPatternLayout::TPrepared>();
  prepared->Pattern = Pattern;
  std::vector<TPatternPiece>& pieces = prepared->Pieces;
  const std::string lower = AsciiLowerCase(Pattern);
  size_t stretch = 0;
  size_t nextClose = 0;  // the first "}" behind the last brace asked about, as ExpandDateTime
  bool closeKnown = false;
  for (size_t p = lower.find("%d"); p != std::string::npos; p = lower.find("%d", p)) {
    size_t close = std::string::npos;
    if (Pattern.size() > p + 3 && Pattern[p + 2] == '{') {
      if (!closeKnown || (nextClose != std::string::npos && nextClose < p + 2)) {
        nextClose = Pattern.find('}', p + 2);
        closeKnown = true;
      }
      close = nextClose;
    }
    AddTokens(pieces, Pattern, stretch, p);
    TPatternPiece date;
    size_t suffix = 0;
    if (close != std::string::npos) {
      date.Kind = pkBraceDate;
      date.Text = TrimBlank(Pattern.substr(p + 3, close - p - 3));
      date.Width = PeekPadWidth(Pattern, close + 1, suffix);
      p = close + 1 + suffix;
    } else {
      date.Kind = pkPlainDate;
      date.Width = PeekPadWidth(Pattern, p + 2, suffix);
      p += 2 + suffix;
    }
    pieces.push_back(std::move(date));
    stretch = p;
  }
  AddTokens(pieces, Pattern, stretch, Pattern.size());
  for (size_t i = 0; i < pieces.size(); ++i) pieces[i].Joins = JoinsOf(pieces, i);
  for (const TPatternPiece& piece : pieces)
    if (piece.Kind == pkToken)
      prepared->Uses[piece.Order - 1] = true;
    else if (piece.Kind != pkLiteral)
      prepared->HasDate = true;
    else if (piece.Text.find('%') != std::string::npos)
      prepared->PercentInLiterals = true;
  return prepared;
}

// Most values are a few bytes, where eight at a time beats a call to memchr; the last eight
// may overlap the ones before.
bool HasPercent(std::string_view Value) {
  const size_t n = Value.size();
  if (n > 32) return std::memchr(Value.data(), '%', n) != nullptr;
  if (n < 8) {
    for (char c : Value)
      if (c == '%') return true;
    return false;
  }
  constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  auto percentAt = [&](size_t At) {
    uint64_t word;
    std::memcpy(&word, Value.data() + At, 8);
    word ^= kOnes * '%';
    return ((word - kOnes) & ~word & kHighs) != 0;
  };
  for (size_t at = 0; at + 8 < n; at += 8)
    if (percentAt(at)) return true;
  return percentAt(n - 8);
}

// Digits, and a message already searched, hold no percent sign.
enum TValueKind : bool { vkNoPercent = false, vkText = true };

// Whether an inserted text next to its neighbours could give a later pass something that the
// pattern does not show: a percent sign (a new conversion), or what JoinsOf tells.
bool Interacts(const TPatternPiece& Piece, std::string_view Value, size_t InsertedLength,
               TValueKind Kind = vkText) {
  if (Kind == vkText && HasPercent(Value)) return true;
  if (!Piece.Joins) return false;
  if (InsertedLength == 0) return Piece.Joins & jfEmptyJoins;
  const char first = Value.empty() ? ' ' : Value.front();  // or the first fill blank
  return ((Piece.Joins & jfAfterPercent) && IsLetter(first)) ||
         ((Piece.Joins & jfBeforeWidth) && IsWidthStart(first));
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

std::string TPatternLayout::GetConversionPattern() const {
  const auto hold = FPrepared.Load();
  return *hold ? (*hold)->Pattern : std::string();
}

void TPatternLayout::SetConversionPattern(const std::string& Value) {
  FPrepared.Store(Prepare(Value));
}

std::string TPatternLayout::Format(ILogData* LogData) {
  std::string text;
  AppendFormatted(LogData, text);
  return text;
}

void TPatternLayout::FormatInto(ILogData* LogData, std::string& Text) {
  FormatIntoAs(&TPatternLayout::AppendFormatted, LogData, Text);
}

// The text Format returns, appended; what the pieces gave up on is cut off before the passes.
void TPatternLayout::AppendFormatted(ILogData* LogData, std::string& Text) {
  if (!LogData) return;
  const auto hold = FPrepared.Load();
  const TPrepared* prepared = hold->get();
  if (!prepared) {
    Text += FormatByPasses({}, LogData);
    return;
  }
  const size_t begin = Text.size();
  if (FormatPieces(*prepared, LogData, Text)) return;
  Text.resize(begin);
  Text += FormatByPasses(prepared->Pattern, LogData);
}

// Every value goes straight into the text; false when one of them could interact with the
// pattern, and only the passes then tell the result.
bool TPatternLayout::FormatPieces(const TPrepared& Prepared, ILogData* LogData, std::string& Text) {
  const bool* uses = Prepared.Uses;
  const TClass owner = LogData->GetOwnerClass();
  std::string exceptionClass, exceptionMessage, messageCopy;
  std::string_view message;
  if (uses[2] || uses[3]) {
    if (GetExceptionInfo(LogData, exceptionClass, exceptionMessage) == esDisposed) {
      exceptionClass = kDisposedClass;
      exceptionMessage = kDisposedMessage;
    }
  }
  // The module's own records are read in place; any other through its slots, once each.
  TLogData* own = TLogData::OwnRecord(LogData);
  std::string levelCopy;
  std::string_view level;
  if (uses[7]) {
    if (own) {
      level = LogLevelName(own->Level());
    } else {
      levelCopy = LogData->GetLogLevelName();
      level = levelCopy;
    }
  }
  if (uses[5]) message = MessageOf(LogData, messageCopy);
  // A percent sign in the message always leaves the result to the passes: no copy into a line.
  if (uses[5] && HasPercent(message)) return false;
  const TDateTime time = Prepared.HasDate ? LogData->GetLogTime() : 0;
  // One reading for every "%r", as its pass inserts one value.
  const uint32_t elapsed = uses[8] ? uint32_t(GetTickCount() - PatternLayoutStartTick()) : 0;
  const size_t begin = Text.size();
  Text.reserve(begin + Prepared.Pattern.size() + message.size() + 64);
  // Searched one by one only where the literal text may hold a percent sign itself.
  const bool searchEach = Prepared.PercentInLiterals;
  // Where the last message went: searched already, so the last search skips it.
  size_t messageAt = begin, messageEnd = begin;
  for (const TPatternPiece& piece : Prepared.Pieces) {
    const size_t start = Text.size();
    TValueKind kind = vkText;
    switch (piece.Kind) {
      case pkLiteral:
        Text += piece.Text;
        continue;
      case pkBraceDate:
        AppendDateTimeCached(Text, piece.Text, time);
        break;
      case pkPlainDate:
        Text += DateTimeToStr(time);
        break;
      case pkToken:
        switch (piece.Order) {
          case 1:
            if (owner) Text += owner->UnitName;
            break;
          case 2:
            if (owner) Text += owner->Name;
            break;
          case 3:
            Text += exceptionClass;
            break;
          case 4:
            Text += exceptionMessage;
            break;
          case 5:
            if (owner) Text += ClassModuleFileName(owner);
            break;
          case 6:
            messageAt = Text.size();
            Text += message;
            messageEnd = Text.size();
            kind = vkNoPercent;
            break;
          case 7:
            Text += "\r\n";
            break;
          case 8:
            Text += level;
            break;
          case 9:
            AppendUnsigned(Text, elapsed);
            kind = vkNoPercent;
            break;
          default:
            AppendUnsigned(Text, LogData->GetThreadID());
            kind = vkNoPercent;
            break;
        }
        break;
    }
    const size_t length = Text.size() - start;
    // An empty token value takes no room, whatever the width.
    size_t fill = 0;
    if (piece.Width > 0 && size_t(piece.Width) > length && !(piece.Kind == pkToken && length == 0))
      fill = size_t(piece.Width) - length;
    if (!searchEach) kind = vkNoPercent;  // the finished line is searched once instead
    if ((piece.Joins || kind == vkText) &&
        Interacts(piece, std::string_view(Text.data() + start, length), length + fill, kind))
      return false;
    if (fill) Text.append(fill, ' ');
  }
  if (!searchEach) {
    const std::string_view line(Text);
    if (HasPercent(line.substr(begin, messageAt - begin)) || HasPercent(line.substr(messageEnd)))
      return false;
  }
  Text += "\r\n";
  return true;
}

// Each pass runs over the whole current text, so values inserted by an earlier pass meet the
// later ones; values are computed only for conversions that occur.
std::string TPatternLayout::FormatByPasses(const std::string& Pattern, ILogData* LogData) {
  std::string text = Pattern;
  std::string lower = AsciiLowerCase(text);
  ExpandDateTime(text, lower, LogData->GetLogTime());
  auto pass = [&](std::string_view Token, auto&& Value) {
    if (text.empty() || lower.find(Token) == std::string::npos) return;
    ExpandToken(text, lower, Token, Value());
  };
  const TClass owner = LogData->GetOwnerClass();
  std::string exceptionClass, exceptionMessage;
  const TExceptionState state = GetExceptionInfo(LogData, exceptionClass, exceptionMessage);
  if (state == esDisposed) {
    exceptionClass = kDisposedClass;
    exceptionMessage = kDisposedMessage;
  }
  pass("%u", [&] { return ClassUnitName(owner); });
  pass("%c", [&] { return ClassNameOf(owner); });
  pass("%x", [&] { return exceptionClass; });
  pass("%e", [&] { return exceptionMessage; });
  pass("%l", [&] { return owner ? ClassModuleFileName(owner) : std::string(); });
  std::string messageCopy;
  pass("%m", [&] { return MessageOf(LogData, messageCopy); });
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
