#include "platform/host/KMHost_Json.h"

#include <cmath>
#include <cstdlib>

namespace {

class TJsonReader {
 public:
  explicit TJsonReader(const std::string& Text) : FText(Text) {}

  TJsonValue ReadDocument() {
    SkipBlanks();
    TJsonValue v = ReadValue(0);
    SkipBlanks();
    if (FPos < FText.size()) Fail("unexpected text after the JSON value");
    return v;
  }

 private:
  static constexpr int kMaxDepth = 64;

  [[noreturn]] void Fail(const std::string& Msg) const { throw EJsonError(Msg, FLine, FColumn); }

  bool AtEnd() const { return FPos >= FText.size(); }
  char Peek() const { return AtEnd() ? '\0' : FText[FPos]; }

  char Next() {
    char c = FText[FPos++];
    if (c == '\n') {
      ++FLine;
      FColumn = 1;
    } else {
      ++FColumn;
    }
    return c;
  }

  void SkipBlanks() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r'))
      Next();
  }

  void Expect(char C) {
    if (Peek() != C) Fail(std::string("expected '") + C + "'");
    Next();
  }

  TJsonValue Start(TJsonKind Kind) const {
    TJsonValue v;
    v.Kind = Kind;
    v.Line = FLine;
    v.Column = FColumn;
    return v;
  }

  TJsonValue ReadValue(int Depth) {
    if (Depth > kMaxDepth) Fail("nesting too deep");
    if (AtEnd()) Fail("unexpected end of text");
    switch (Peek()) {
      case '{':
        return ReadObject(Depth);
      case '[':
        return ReadArray(Depth);
      case '"': {
        TJsonValue v = Start(TJsonKind::String);
        v.String = ReadString();
        return v;
      }
      case 't':
        return ReadWord("true", TJsonKind::Bool, true);
      case 'f':
        return ReadWord("false", TJsonKind::Bool, false);
      case 'n':
        return ReadWord("null", TJsonKind::Null, false);
      default:
        return ReadNumber();
    }
  }

  TJsonValue ReadWord(const char* Word, TJsonKind Kind, bool Value) {
    TJsonValue v = Start(Kind);
    for (const char* p = Word; *p; ++p) {
      if (Peek() != *p) Fail("invalid literal");
      Next();
    }
    v.Bool = Value;
    return v;
  }

  TJsonValue ReadNumber() {
    TJsonValue v = Start(TJsonKind::Number);
    size_t start = FPos;
    bool integer = true;
    if (Peek() == '-') Next();
    if (!isdigit(uint8_t(Peek()))) Fail("invalid value");
    while (isdigit(uint8_t(Peek()))) Next();
    if (Peek() == '.') {
      integer = false;
      Next();
      if (!isdigit(uint8_t(Peek()))) Fail("invalid number");
      while (isdigit(uint8_t(Peek()))) Next();
    }
    if (Peek() == 'e' || Peek() == 'E') {
      integer = false;
      Next();
      if (Peek() == '+' || Peek() == '-') Next();
      if (!isdigit(uint8_t(Peek()))) Fail("invalid number");
      while (isdigit(uint8_t(Peek()))) Next();
    }
    v.String = FText.substr(start, FPos - start);
    v.Number = std::strtod(v.String.c_str(), nullptr);
    if (integer) {
      errno = 0;
      long long i = std::strtoll(v.String.c_str(), nullptr, 10);
      v.IsInteger = errno == 0;
      v.Integer = i;
    }
    return v;
  }

  void AppendUtf8(std::string& Out, uint32_t Cp) {
    if (Cp < 0x80) {
      Out += char(Cp);
    } else if (Cp < 0x800) {
      Out += char(0xC0 | (Cp >> 6));
      Out += char(0x80 | (Cp & 0x3F));
    } else if (Cp < 0x10000) {
      Out += char(0xE0 | (Cp >> 12));
      Out += char(0x80 | ((Cp >> 6) & 0x3F));
      Out += char(0x80 | (Cp & 0x3F));
    } else {
      Out += char(0xF0 | (Cp >> 18));
      Out += char(0x80 | ((Cp >> 12) & 0x3F));
      Out += char(0x80 | ((Cp >> 6) & 0x3F));
      Out += char(0x80 | (Cp & 0x3F));
    }
  }

  uint32_t ReadHex4() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = AtEnd() ? '\0' : Next();
      int d = isdigit(uint8_t(c))      ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) Fail("invalid \\u escape");
      v = v * 16 + uint32_t(d);
    }
    return v;
  }

  std::string ReadString() {
    Expect('"');
    std::string out;
    while (true) {
      if (AtEnd()) Fail("unterminated string");
      char c = Next();
      if (c == '"') return out;
      if (uint8_t(c) < 0x20) Fail("control character in string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (AtEnd()) Fail("unterminated string");
      char e = Next();
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp = ReadHex4();
          if (cp >= 0xD800 && cp < 0xDC00 && Peek() == '\\') {
            Next();
            Expect('u');
            uint32_t lo = ReadHex4();
            if (lo < 0xDC00 || lo > 0xDFFF) Fail("invalid surrogate pair");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          AppendUtf8(out, cp);
          break;
        }
        default:
          Fail("invalid escape");
      }
    }
  }

  TJsonValue ReadArray(int Depth) {
    TJsonValue v = Start(TJsonKind::Array);
    Expect('[');
    SkipBlanks();
    if (Peek() == ']') {
      Next();
      return v;
    }
    while (true) {
      SkipBlanks();
      v.Items.push_back(ReadValue(Depth + 1));
      SkipBlanks();
      if (Peek() == ']') {
        Next();
        return v;
      }
      Expect(',');
    }
  }

  TJsonValue ReadObject(int Depth) {
    TJsonValue v = Start(TJsonKind::Object);
    Expect('{');
    SkipBlanks();
    if (Peek() == '}') {
      Next();
      return v;
    }
    while (true) {
      SkipBlanks();
      if (Peek() != '"') Fail("expected a member name");
      std::string key = ReadString();
      SkipBlanks();
      Expect(':');
      SkipBlanks();
      v.Members.emplace_back(std::move(key), ReadValue(Depth + 1));
      SkipBlanks();
      if (Peek() == '}') {
        Next();
        return v;
      }
      Expect(',');
    }
  }

  const std::string& FText;
  size_t FPos = 0;
  int FLine = 1;
  int FColumn = 1;
};

}  // namespace

TJsonValue::TJsonValue() = default;
TJsonValue::TJsonValue(const TJsonValue&) = default;
TJsonValue::TJsonValue(TJsonValue&&) noexcept = default;
TJsonValue& TJsonValue::operator=(const TJsonValue&) = default;
TJsonValue& TJsonValue::operator=(TJsonValue&&) noexcept = default;
TJsonValue::~TJsonValue() = default;

const TJsonValue* TJsonValue::Find(const std::string& Key) const {
  for (const auto& m : Members)
    if (m.first == Key) return &m.second;
  return nullptr;
}

const char* TJsonValue::KindName() const {
  switch (Kind) {
    case TJsonKind::Null:
      return "null";
    case TJsonKind::Bool:
      return "a Boolean";
    case TJsonKind::Number:
      return "a number";
    case TJsonKind::String:
      return "a string";
    case TJsonKind::Array:
      return "an array";
    case TJsonKind::Object:
      return "an object";
  }
  return "a value";
}

TJsonValue ParseJson(const std::string& Text) {
  return TJsonReader(Text).ReadDocument();
}
