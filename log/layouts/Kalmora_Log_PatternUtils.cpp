#include "log/layouts/Kalmora_Log_PatternUtils.h"

#include "platform/rtl/RtlSysUtils.h"
#include "utils/Kalmora_Utils_Strings.h"

namespace {

bool IsDigit(char C) {
  return C >= '0' && C <= '9';
}

std::string Padded(std::string_view Value, int Width) {
  std::string v(Value);
  if (Width > 0 && int(v.size()) < Width) v.append(size_t(Width) - v.size(), ' ');
  return v;
}

// Replaces Count bytes at the 1-based Position of both texts by Value.
void ReplaceAt(std::string& Text, std::string& LowerText, int Position, int Count,
               const std::string& Value) {
  Text.replace(size_t(Position - 1), size_t(Count), Value);
  LowerText.replace(size_t(Position - 1), size_t(Count), AsciiLowerCase(Value));
}

// ReadPadWidth on Text, repeated on LowerText (the suffix holds no letters).
int ReadPadWidthBoth(std::string& Text, std::string& LowerText, int Position) {
  size_t before = Text.size();
  int width = ReadPadWidth(Text, Position);
  if (size_t removed = before - Text.size()) LowerText.erase(size_t(Position - 1), removed);
  return width;
}

}  // namespace

std::string AsciiLowerCase(std::string_view Text) {
  std::string r(Text);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = char(c + ('a' - 'A'));
  return r;
}

int ReadPadWidth(std::string& Text, int Position) {
  const int length = int(Text.size());
  if (Position < 1 || Position >= length) return 0;
  if (Text[size_t(Position - 1)] != '-' || !IsDigit(Text[size_t(Position)])) return 0;
  int end = Position + 1;  // 1-based position of the first byte behind the digits
  while (end <= length && IsDigit(Text[size_t(end - 1)])) ++end;
  std::string digits = Text.substr(size_t(Position), size_t(end - Position - 1));
  Text.erase(size_t(Position - 1), size_t(end - Position));
  int width = StrToIntDef(digits, 0);
  return width > kMaxPadWidth ? kMaxPadWidth : width;
}

void ExpandToken(std::string& Text, std::string_view Token, std::string_view Value) {
  if (Text.empty() || Token.empty()) return;
  std::string lower = AsciiLowerCase(Text);
  ExpandToken(Text, lower, Token, Value);
}

void ExpandToken(std::string& Text, std::string& LowerText, std::string_view Token,
                 std::string_view Value) {
  if (Text.empty() || Token.empty()) return;
  const std::string token = AsciiLowerCase(Token);
  int p = PosStr(token, LowerText);
  while (p > 0) {
    Text.erase(size_t(p - 1), token.size());
    LowerText.erase(size_t(p - 1), token.size());
    const int width = ReadPadWidthBoth(Text, LowerText, p);
    // An empty value takes no room, whatever the width.
    std::string value = Value.empty() ? std::string() : Padded(Value, width);
    ReplaceAt(Text, LowerText, p, 0, value);
    p = PosStrFrom(token, LowerText, p + int(value.size()));
  }
}

void ExpandDateTime(std::string& Text, TDateTime Time) {
  if (Text.empty()) return;
  std::string lower = AsciiLowerCase(Text);
  int p = PosStr("%d", lower);
  while (p > 0) {
    const int brace = p + 2;
    int close = 0;
    if (int(Text.size()) > brace && Text[size_t(brace - 1)] == '{')
      close = CharPosFrom('}', Text, brace);
    std::string value;
    if (close > 0) {
      std::string format = TrimBlank(CopyStr(Text, brace + 1, close - brace - 1));
      value = FormatDateTime(format, Time);
      value = Padded(value, ReadPadWidthBoth(Text, lower, close + 1));
      ReplaceAt(Text, lower, p, close - p + 1, value);
    } else {
      Text.erase(size_t(p - 1), 2);
      lower.erase(size_t(p - 1), 2);
      value = Padded(DateTimeToStr(Time), ReadPadWidthBoth(Text, lower, p));
      ReplaceAt(Text, lower, p, 0, value);
    }
    p = PosStrFrom("%d", lower, p + int(value.size()));
  }
}
