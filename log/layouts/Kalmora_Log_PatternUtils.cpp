#include "log/layouts/Kalmora_Log_PatternUtils.h"

#include "platform/rtl/RtlDateTimeCache.h"
#include "platform/rtl/RtlSysUtils.h"
#include "utils/Kalmora_Utils_Strings.h"

namespace {

bool IsDigit(char C) {
  return C >= '0' && C <= '9';
}

char LowerByte(char C) {
  return C >= 'A' && C <= 'Z' ? char(C + ('a' - 'A')) : C;
}

// The width suffix that starts at the 1-based Position, without removing it: the width (0
// when there is none or it does not fit 32 bits, capped otherwise) and the suffix's length.
int PadWidthAt(const std::string& Text, int Position, int& SuffixLength) {
  SuffixLength = 0;
  const int length = int(Text.size());
  if (Position < 1 || Position >= length) return 0;
  if (Text[size_t(Position - 1)] != '-' || !IsDigit(Text[size_t(Position)])) return 0;
  int end = Position + 1;  // 1-based position of the first byte behind the digits
  while (end <= length && IsDigit(Text[size_t(end - 1)])) ++end;
  SuffixLength = end - Position;
  int width =
      StrToIntDef(std::string_view(Text).substr(size_t(Position), size_t(SuffixLength - 1)), 0);
  return width > kMaxPadWidth ? kMaxPadWidth : width;
}

// Replaces Count bytes at the 1-based Position of Text and of its lower-case copy by Value,
// filled with blanks to Width; returns the length inserted.
size_t ReplaceAt(std::string& Text, std::string& LowerText, int Position, int Count,
                 std::string_view Value, int Width) {
  const size_t at = size_t(Position - 1);
  const size_t fill = Width > 0 && size_t(Width) > Value.size() ? size_t(Width) - Value.size() : 0;
  Text.replace(at, size_t(Count), Value);
  LowerText.replace(at, size_t(Count), Value);
  if (fill) {
    Text.insert(at + Value.size(), fill, ' ');
    LowerText.insert(at + Value.size(), fill, ' ');
  }
  for (size_t i = at, end = at + Value.size(); i < end; ++i) LowerText[i] = LowerByte(LowerText[i]);
  return Value.size() + fill;
}

bool HasUpperCase(std::string_view S) {
  for (char c : S)
    if (c >= 'A' && c <= 'Z') return true;
  return false;
}

}  // namespace

std::string AsciiLowerCase(std::string_view Text) {
  std::string r(Text);
  for (char& c : r) c = LowerByte(c);
  return r;
}

int ReadPadWidth(std::string& Text, int Position) {
  int suffix = 0;
  int width = PadWidthAt(Text, Position, suffix);
  if (suffix) Text.erase(size_t(Position - 1), size_t(suffix));
  return width;
}

void ExpandToken(std::string& Text, std::string_view Token, std::string_view Value) {
  if (Text.empty() || Token.empty()) return;
  std::string lower = AsciiLowerCase(Text);
  ExpandToken(Text, lower, Token, Value);
}

// Removing the token and then reading the suffix at its position reads exactly the suffix
// that follows the token in place, so both go in one replacement.
void ExpandToken(std::string& Text, std::string& LowerText, std::string_view Token,
                 std::string_view Value) {
  if (Text.empty() || Token.empty()) return;
  std::string folded;
  if (HasUpperCase(Token)) {
    folded = AsciiLowerCase(Token);
    Token = folded;
  }
  const int tokenLength = int(Token.size());
  int p = PosStr(Token, LowerText);
  while (p > 0) {
    int suffix = 0;
    const int width = PadWidthAt(Text, p + tokenLength, suffix);
    // An empty value takes no room, whatever the width.
    size_t inserted =
        ReplaceAt(Text, LowerText, p, tokenLength + suffix, Value, Value.empty() ? 0 : width);
    p = PosStrFrom(Token, LowerText, p + int(inserted));
  }
}

void ExpandDateTime(std::string& Text, TDateTime Time) {
  if (Text.empty()) return;
  std::string lower = AsciiLowerCase(Text);
  ExpandDateTime(Text, lower, Time);
}

void ExpandDateTime(std::string& Text, std::string& LowerText, TDateTime Time) {
  if (Text.empty()) return;
  int p = PosStr("%d", LowerText);
  while (p > 0) {
    const int brace = p + 2;
    int close = 0;
    if (int(Text.size()) > brace && Text[size_t(brace - 1)] == '{')
      close = CharPosFrom('}', Text, brace);
    int suffix = 0;
    size_t inserted;
    if (close > 0) {
      std::string format = TrimBlank(CopyStr(Text, brace + 1, close - brace - 1));
      std::string value = FormatDateTimeCached(format, Time);
      const int width = PadWidthAt(Text, close + 1, suffix);
      inserted = ReplaceAt(Text, LowerText, p, close - p + 1 + suffix, value, width);
    } else {
      const int width = PadWidthAt(Text, p + 2, suffix);
      inserted = ReplaceAt(Text, LowerText, p, 2 + suffix, DateTimeToStr(Time), width);
    }
    p = PosStrFrom("%d", LowerText, p + int(inserted));
  }
}
