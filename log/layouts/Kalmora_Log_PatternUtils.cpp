#include "log/layouts/Kalmora_Log_PatternUtils.h"

#include <cstring>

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

// A pass's result, built front to back together with its lower-case copy: each pass copies
// the text once instead of inserting into the middle of it per occurrence.
struct TPassOutput {
  std::string Text;
  std::string Lower;
  TValueMarks Marks;

  TPassOutput(size_t Capacity, const TValueMarks& ValueMarks) : Marks(ValueMarks) {
    Text.reserve(Capacity);
    Lower.reserve(Capacity);
  }
  void Copy(const std::string& From, const std::string& FromLower, size_t Begin, size_t End) {
    Text.append(From, Begin, End - Begin);
    Lower.append(FromLower, Begin, End - Begin);
  }
  // Value filled with blanks to Width.
  void Insert(std::string_view Value, int Width) {
    Mark(Marks.Open);
    Text += Value;
    for (char c : Value) Lower += LowerByte(c);
    if (Width > 0 && size_t(Width) > Value.size()) {
      Text.append(size_t(Width) - Value.size(), ' ');
      Lower.append(size_t(Width) - Value.size(), ' ');
    }
    Mark(Marks.Close);
  }
  void Mark(std::string_view Bytes) {
    Text += Bytes;
    Lower += Bytes;
  }
  void Finish(std::string& From, std::string& FromLower, size_t Begin) {
    Copy(From, FromLower, Begin, From.size());
    From.swap(Text);
    FromLower.swap(Lower);
  }
};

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

int PeekPadWidth(std::string_view Text, size_t Index, size_t& Length) {
  Length = 0;
  if (Index + 1 >= Text.size() || Text[Index] != '-' || !IsDigit(Text[Index + 1])) return 0;
  size_t end = Index + 1;
  while (end < Text.size() && IsDigit(Text[end])) ++end;
  Length = end - Index;
  const int width = StrToIntDef(Text.substr(Index + 1, Length - 1), 0);
  return width > kMaxPadWidth ? kMaxPadWidth : width;
}

int ReadPadWidth(std::string& Text, int Position) {
  if (Position < 1) return 0;
  size_t suffix = 0;
  const int width = PeekPadWidth(Text, size_t(Position - 1), suffix);
  if (suffix) Text.erase(size_t(Position - 1), suffix);
  return width;
}

void ExpandToken(std::string& Text, std::string_view Token, std::string_view Value) {
  if (Text.empty() || Token.empty()) return;
  std::string lower = AsciiLowerCase(Text);
  ExpandToken(Text, lower, Token, Value);
}

// Removing the token and then reading the suffix at its position reads exactly the suffix
// that follows the token in place, and the search goes on behind the inserted value, that is
// behind the suffix in the text as it was: so one scan of that text gives the pass's result.
void ExpandToken(std::string& Text, std::string& LowerText, std::string_view Token,
                 std::string_view Value, const TValueMarks& Marks) {
  if (Text.empty() || Token.empty()) return;
  std::string folded;
  if (HasUpperCase(Token)) {
    folded = AsciiLowerCase(Token);
    Token = folded;
  }
  size_t p = LowerText.find(Token);
  if (p == std::string::npos) return;
  TPassOutput out(Text.size() + Value.size(), Marks);
  size_t copied = 0;
  while (p != std::string::npos) {
    out.Copy(Text, LowerText, copied, p);
    size_t suffix = 0;
    const int width = PeekPadWidth(Text, p + Token.size(), suffix);
    // An empty value takes no room, whatever the width.
    out.Insert(Value, Value.empty() ? 0 : width);
    copied = p + Token.size() + suffix;
    p = LowerText.find(Token, copied);
  }
  out.Finish(Text, LowerText, copied);
}

void ExpandDateTime(std::string& Text, TDateTime Time) {
  if (Text.empty()) return;
  std::string lower = AsciiLowerCase(Text);
  ExpandDateTime(Text, lower, Time);
}

// The first "}" from a brace on is remembered: the braces come in increasing order, so the
// text is searched for closing braces once in all.
void ExpandDateTime(std::string& Text, std::string& LowerText, TDateTime Time,
                    const TValueMarks& Marks) {
  if (Text.empty()) return;
  size_t p = LowerText.find("%d");
  if (p == std::string::npos) return;
  TPassOutput out(Text.size() + 32, Marks);
  size_t copied = 0;
  size_t close = 0;  // the first "}" at or behind the last brace asked about, or npos
  bool closeKnown = false;
  while (p != std::string::npos) {
    out.Copy(Text, LowerText, copied, p);
    const size_t brace = p + 2;
    bool braceForm = false;
    if (Text.size() > brace + 1 && Text[brace] == '{') {
      if (!closeKnown || (close != std::string::npos && close < brace)) {
        close = Text.find('}', brace);
        closeKnown = true;
      }
      braceForm = close != std::string::npos;
    }
    size_t suffix = 0;
    if (braceForm) {
      const std::string format = TrimBlank(Text.substr(brace + 1, close - brace - 1));
      const int width = PeekPadWidth(Text, close + 1, suffix);
      out.Insert(FormatDateTimeCached(format, Time), width);
      copied = close + 1 + suffix;
    } else {
      const int width = PeekPadWidth(Text, brace, suffix);
      out.Insert(DateTimeToStr(Time), width);
      copied = brace + suffix;
    }
    p = LowerText.find("%d", copied);
  }
  out.Finish(Text, LowerText, copied);
}

std::string UnmarkFileName(std::string_view Name) {
  size_t start = 0;
  while (start < Name.size() && static_cast<unsigned char>(Name[start]) <= ' ' &&
         !IsFileNameMark(Name[start]))
    ++start;
  std::string_view head = Name.substr(start, 2);
  const bool absolute =
      head.starts_with('/') ||
      (head.size() == 2 && head[0] == kFileNameVariableMarks.Open[0] && head[1] == '/');
  std::string out;
  out.reserve(Name.size());
  for (char c : Name)
    if (!IsFileNameMark(c)) out += c;
  if (absolute) return out;
  size_t lead = 0;
  while (lead < out.size() &&
         (static_cast<unsigned char>(out[lead]) <= ' ' || out[lead] == '/' || out[lead] == '\\'))
    ++lead;
  return out.erase(0, lead);
}

// Not std::to_string: its digit table is a unique symbol in libstdc++, which would export from
// the module and keep it from unloading.
void AppendUnsigned(std::string& Out, uint32_t Value) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char digits[10];
  size_t n = sizeof digits;
  for (; Value >= 100; Value /= 100) {
    n -= 2;
    std::memcpy(digits + n, kPairs + Value % 100 * 2, 2);
  }
  if (Value >= 10) {
    n -= 2;
    std::memcpy(digits + n, kPairs + Value * 2, 2);
  } else {
    digits[--n] = char('0' + Value);
  }
  Out.append(digits + n, sizeof digits - n);
}
