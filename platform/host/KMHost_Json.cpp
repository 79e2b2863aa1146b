/*
 * Turns JSON text into a tree of TJsonValue in one forward pass. ParseJson sets a TJsonReader over
 * the caller's text; ReadDocument enters ReadValue, which picks a reader by the next character and
 * is called again by ReadArray and ReadObject for nested values. The readers share one cursor
 * (FPos, FLine, FColumn), so each must leave it just past what it consumed. Memory for the tree is
 * charged to FUsed against a limit derived from the text's size. A fault throws EJsonError, so a
 * caller gets a whole tree or none.
 */
#include "platform/host/KMHost_Json.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

inline namespace kmhost {

namespace {

class TJsonReader {
 public:
  explicit TJsonReader(const std::string& Text)
      : FText(Text), FBudget(kBudgetPerByte * Text.size() + kBudgetBase) {}

  TJsonValue ReadDocument() {
    if (FText.compare(0, 3, "\xEF\xBB\xBF") == 0) FPos = 3;  // a BOM is not a column
    SkipBlanks();
    TJsonValue v = ReadValue(0);
    SkipBlanks();
    if (FPos < FText.size()) Fail("unexpected text after the JSON value");
    return v;
  }

 private:
  // The outermost value has depth 0, so 65 nested arrays are accepted and a value inside the 65th
  // is refused. The limit bounds the recursion of ReadValue.
  static constexpr int kMaxDepth = 64;
  // What the values of a text may take, counted as they are read: a short text of many small
  // values would otherwise take dozens of times its size.
  static constexpr size_t kBudgetPerByte = 6;
  // Added whatever the length, so short texts are not held to the ratio: a text of 1 MiB may use 6
  // + 16 = 22 MiB.
  static constexpr size_t kBudgetBase = size_t(16) << 20;

  // FUsed only grows: blocks given up when a vector moves stay counted. Call it before allocating
  // where the size is known, so that the limit stops the allocation itself.
  void Charge(size_t Bytes) {
    FUsed += Bytes;
    if (FUsed > FBudget)
      Fail("too many values for the text's size: reading them would take more than " +
           std::to_string(FBudget >> 20) + " MiB");
  }
  // Room for one more element, grown as the vector would grow it and charged in full (the old
  // block is still there while the elements move).
  template <class T>
  void MakeRoom(std::vector<T>& V) {
    if (V.size() < V.capacity()) return;
    // Capacities run 4, 8, 16 and so on; a fifth element therefore brings the total charged to 4 +
    // 8 = 12 elements.
    const size_t next = V.capacity() ? V.capacity() * 2 : 4;
    Charge(next * sizeof(T));
    V.reserve(next);
  }
  void ChargeText(const std::string& S) {
    // An empty string's capacity is the buffer inside the object, already paid for with the
    // element that holds it; only text on the heap costs extra.
    if (S.capacity() > std::string().capacity()) Charge(S.capacity());
  }

  [[noreturn]] void Fail(const std::string& Msg) const { throw EJsonError(Msg, FLine, FColumn); }
  // For a fault in a character or escape that began at Column of the current line.
  [[noreturn]] void FailAt(int Column, const std::string& Msg) const {
    throw EJsonError(Msg, FLine, Column);
  }

  bool AtEnd() const { return FPos >= FText.size(); }
  // The '\0' at the end matches no JSON syntax, so callers can compare without a bounds check. A
  // real NUL byte looks the same, which is why code that must tell them apart asks AtEnd.
  char Peek() const { return AtEnd() ? '\0' : FText[FPos]; }

  // Columns count characters: UTF-8 continuation bytes do not move the column.
  char Next() {
    // Advances without a bounds check: callers first make sure, through AtEnd or a matching Peek,
    // that a character is left.
    char c = FText[FPos++];
    if (c == '\n') {
      ++FLine;
      FColumn = 1;
    } else if ((uint8_t(c) & 0xC0) != 0x80) {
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

  // Creates the block at the first element, so an empty array or object keeps a null Children,
  // which Items and Members answer with an empty list.
  TJsonChildren& Children(TJsonValue& V) {
    if (!V.Children) {
      Charge(sizeof(TJsonChildren));
      V.Children = std::make_unique<TJsonChildren>();
    }
    return *V.Children;
  }

  // Stamps the cursor's position on the value, so it has to be called before the value's first
  // character is consumed.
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
        ChargeText(v.String);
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
      // The position reported is that of the first character that differs: "trux" fails at column
      // 4. Letters after a complete word are left for the caller, which refuses them as a missing
      // separator or as trailing text.
      if (Peek() != *p) Fail("invalid literal");
      Next();
    }
    v.Bool = Value;
    return v;
  }

  // ReadValue sends every character that starts no other value here, so a stray one such as ']'
  // after a comma ends as "invalid value".
  TJsonValue ReadNumber() {
    TJsonValue v = Start(TJsonKind::Number);
    size_t start = FPos;
    bool integer = true;
    if (Peek() == '-') Next();
    if (!isdigit(uint8_t(Peek()))) Fail("invalid value");
    if (Next() == '0' && isdigit(uint8_t(Peek()))) Fail("leading zero in a number");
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
    ChargeText(v.String);
    if (integer) {
      // strtoll reports overflow through errno and does not clear it on success, so an old error
      // would otherwise make a good integer look too large.
      errno = 0;
      long long i = std::strtoll(v.String.c_str(), nullptr, 10);
      // 9223372036854775807 still fits; 9223372036854775808 sets errno and is kept as a double,
      // with its exact digits in String.
      v.IsInteger = errno == 0;
      if (v.IsInteger) v.Integer = i;
    }
    // Number and Integer share storage, so just one of them may be written, and IsInteger tells
    // which.
    if (!v.IsInteger) v.Number = std::strtod(v.String.c_str(), nullptr);
    return v;
  }

  // Cp must be at most 0x10FFFF and no surrogate, which ReadString has checked. U+20AC takes the
  // third branch: 0xE0 | 2, 0x80 | 2, 0x80 | 0x2C, giving E2 82 AC.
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
      // Reaching the end of the text arrives here too, as '\0' is no hex digit.
      if (d < 0) Fail("invalid \\u escape");
      v = v * 16 + uint32_t(d);
    }
    return v;
  }

  // The rest of a multi-byte UTF-8 sequence whose lead byte was taken: shortest form only,
  // no encoded surrogates, nothing above U+10FFFF.
  void ReadUtf8Tail(std::string& Out, uint8_t Lead) {
    int more = Lead >= 0xF0 ? 3 : Lead >= 0xE0 ? 2 : Lead >= 0xC0 ? 1 : 0;
    // Keeps the payload bits of the lead byte: 5, 4 or 3 of them for 1, 2 or 3 bytes to follow.
    uint32_t cp = Lead & (0x3F >> more);
    const int column = FColumn - 1;  // the lead byte's
    // No bytes to follow means a continuation byte without a lead. Leads above 0xF4 could only
    // encode values beyond U+10FFFF.
    if (more == 0 || Lead > 0xF4) FailAt(column, "invalid UTF-8");
    Out += char(Lead);
    for (int i = 0; i < more; ++i) {
      if (AtEnd() || (uint8_t(Peek()) & 0xC0) != 0x80) FailAt(column, "invalid UTF-8");
      char c = Next();
      cp = (cp << 6) | (uint8_t(c) & 0x3F);
      Out += c;
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // kMin is indexed by the number of following bytes and catches overlong forms: C0 80 decodes
    // to 0, below 0x80. ED A0 80 gives the surrogate 0xD800, and F4 90 80 80 gives 0x110000.
    if (cp < kMin[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      FailAt(column, "invalid UTF-8");
  }

  std::string ReadString() {
    Expect('"');
    std::string out;
    while (true) {
      if (AtEnd()) Fail("unterminated string");
      char c = Next();
      if (c == '"') return out;
      if (uint8_t(c) < 0x20) Fail("control character in string");
      if (uint8_t(c) >= 0x80) {
        ReadUtf8Tail(out, uint8_t(c));
        continue;
      }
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
          const int column = FColumn - 2;  // the backslash's
          uint32_t cp = ReadHex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) FailAt(column, "lone low surrogate in \\u escape");
          if (cp >= 0xD800 && cp < 0xDC00) {
            if (Peek() != '\\') FailAt(column, "lone high surrogate in \\u escape");
            Next();
            if (Peek() != 'u') FailAt(column, "lone high surrogate in \\u escape");
            Next();
            uint32_t lo = ReadHex4();
            if (lo < 0xDC00 || lo > 0xDFFF) FailAt(column, "lone high surrogate in \\u escape");
            // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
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
    // Tested once, before the loop: after a comma a value is required, so "[1,]" is refused.
    if (Peek() == ']') {
      Next();
      return v;
    }
    while (true) {
      SkipBlanks();
      // The reference survives the nested ReadValue, because nested values put their items in
      // blocks of their own.
      std::vector<TJsonValue>& items = Children(v).Items;
      MakeRoom(items);
      items.push_back(ReadValue(Depth + 1));
      SkipBlanks();
      if (Peek() == ']') {
        Next();
        return v;
      }
      Expect(',');
    }
  }

  // A name given twice would make one of the values silently lost, so it is refused.
  bool IsDuplicate(const TJsonValue& Object, const std::string& Key,
                   std::unordered_set<std::string>& Seen) {
    constexpr size_t kScanned = 16;
    // A set's node, its copy of the name and its share of the buckets.
    constexpr size_t kSeenEntry = 2 * sizeof(std::string) + 2 * sizeof(void*);
    // Few members are cheaper to scan than to hash. The seventeenth name finds 16 members, moves
    // the check to the set and copies those 16 into it first.
    if (Object.Members().size() < kScanned) {
      for (const auto& m : Object.Members())
        if (m.first == Key) return true;
      return false;
    }
    if (Seen.empty())
      for (const auto& m : Object.Members()) {
        Charge(kSeenEntry + m.first.size());
        Seen.insert(m.first);
      }
    Charge(kSeenEntry + Key.size());
    // Inserting also records the name for later calls, so Seen stays in step with the members only
    // if the caller then adds this one.
    return !Seen.insert(Key).second;
  }

  TJsonValue ReadObject(int Depth) {
    TJsonValue v = Start(TJsonKind::Object);
    std::unordered_set<std::string> seen;  // filled only for objects with many members
    Expect('{');
    SkipBlanks();
    if (Peek() == '}') {
      Next();
      return v;
    }
    while (true) {
      SkipBlanks();
      if (Peek() != '"') Fail("expected a member name");
      int line = FLine, column = FColumn;
      std::string key = ReadString();
      if (IsDuplicate(v, key, seen)) {
        // The cursor already stands after the name; it is put back so that the error points at the
        // repeated name. Parsing ends here, so FPos may stay.
        FLine = line;
        FColumn = column;
        Fail("duplicate member name '" + key + "'");
      }
      SkipBlanks();
      Expect(':');
      SkipBlanks();
      ChargeText(key);
      auto& members = Children(v).Members;
      MakeRoom(members);
      // std::move is only a cast here: the key is taken inside emplace_back, after ReadValue has
      // returned.
      members.emplace_back(std::move(key), ReadValue(Depth + 1));
      SkipBlanks();
      if (Peek() == '}') {
        Next();
        return v;
      }
      Expect(',');
    }
  }

  // Held by reference, so the text must outlive the reader.
  const std::string& FText;
  const size_t FBudget;
  size_t FUsed = 0;
  size_t FPos = 0;
  int FLine = 1;
  int FColumn = 1;
};

}  // namespace

// Defaulted here rather than in the class because destroying or moving the unique_ptr needs
// TJsonChildren complete, and the header defines it after TJsonValue.
TJsonValue::TJsonValue() = default;
TJsonValue::~TJsonValue() = default;
TJsonValue::TJsonValue(TJsonValue&&) noexcept = default;
TJsonValue& TJsonValue::operator=(TJsonValue&&) noexcept = default;

// Can be asked of a value of any kind; without children it returns a shared empty list, so callers
// need no null check.
const std::vector<TJsonValue>& TJsonValue::Items() const {
  static const std::vector<TJsonValue> kNone;
  return Children ? Children->Items : kNone;
}

const std::vector<std::pair<std::string, TJsonValue>>& TJsonValue::Members() const {
  static const std::vector<std::pair<std::string, TJsonValue>> kNone;
  return Children ? Children->Members : kNone;
}

// Scans in order and returns null for a missing name or a value that is no object. The pointer
// leads into this value's members and is good only while they exist.
const TJsonValue* TJsonValue::Find(const std::string& Key) const {
  for (const auto& m : Members())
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

}  // namespace kmhost
