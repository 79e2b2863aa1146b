/*
 * Supplies the run-time basics: exception classes with their class records, integer and text
 * conversion, ASCII-only case handling, raw memory helpers and file-name splitting. Conversions
 * share one parser, ParseInteger, whose failures become false, a default or an EConvertError
 * depending on the wrapper called. Case-insensitive functions share one upper-casing rule that
 * leaves bytes outside a to z alone and so keeps string lengths. The path functions work on text
 * without touching the disk, and take both slash and backslash as delimiters.
 */
#include "platform/rtl/RtlSysUtils.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/rtl/RtlTypInfo.h"

inline namespace kmrtl {

TFormatSettings FormatSettings;

// ---------------------------------------------------------------------------------------------
// Exceptions

Exception::Exception(std::string Msg)
    : FMessage(std::move(Msg)), FAlive(std::make_shared<std::atomic<bool>>(true)) {}

Exception::Exception(std::string_view Fmt, TVarRecs Args) : Exception(Format(Fmt, Args)) {}

// The copy gets a flag of its own; sharing the pointer would make the copy look dead as soon as
// the original is destroyed.
Exception::Exception(const Exception& Other)
    : TObject(Other),
      std::exception(Other),
      FMessage(Other.FMessage),
      FAlive(std::make_shared<std::atomic<bool>>(true)) {}

// FAlive stays as it is, since assignment changes the message and not the lifetime of this object.
Exception& Exception::operator=(const Exception& Other) {
  FMessage = Other.FMessage;
  return *this;
}

// Whoever shares the flag can still read it after the object is gone, because the shared pointer
// keeps it allocated. The release store pairs with an acquire load on the reading side.
Exception::~Exception() {
  FAlive->store(false, std::memory_order_release);
}

TClass Exception::StaticClass() {
  static const TClassInfo info{"Exception", TObject::StaticClass(), "", nullptr, {}, {}, {}};
  return &info;
}

TClass Exception::ClassType() const {
  return StaticClass();
}

namespace {
// One static record per pair of E and Base, so a class can be identified by the address of its
// record. Name counts only on the first call for a pair. Evaluating Base::StaticClass() in the
// initializer builds the parent's record first.
template <class E, class Base>
TClass ExceptionClass(const char* Name) {
  static const TClassInfo info{Name, Base::StaticClass(), "", nullptr, {}, {}, {}};
  return &info;
}
}  // namespace

TClass EConvertError::StaticClass() {
  return ExceptionClass<EConvertError, Exception>("EConvertError");
}
TClass EListError::StaticClass() {
  return ExceptionClass<EListError, Exception>("EListError");
}
TClass EStreamError::StaticClass() {
  return ExceptionClass<EStreamError, Exception>("EStreamError");
}
TClass EFCreateError::StaticClass() {
  return ExceptionClass<EFCreateError, EStreamError>("EFCreateError");
}
TClass EFOpenError::StaticClass() {
  return ExceptionClass<EFOpenError, EStreamError>("EFOpenError");
}
TClass EWriteError::StaticClass() {
  return ExceptionClass<EWriteError, EStreamError>("EWriteError");
}
TClass EReadError::StaticClass() {
  return ExceptionClass<EReadError, EStreamError>("EReadError");
}
TClass EFilerError::StaticClass() {
  return ExceptionClass<EFilerError, EStreamError>("EFilerError");
}
TClass EClassNotFound::StaticClass() {
  return ExceptionClass<EClassNotFound, EFilerError>("EClassNotFound");
}
TClass ERegistryException::StaticClass() {
  return ExceptionClass<ERegistryException, Exception>("ERegistryException");
}
TClass EVariantError::StaticClass() {
  return ExceptionClass<EVariantError, Exception>("EVariantError");
}
TClass EPropertyError::StaticClass() {
  return ExceptionClass<EPropertyError, Exception>("EPropertyError");
}
TClass EOSError::StaticClass() {
  return ExceptionClass<EOSError, Exception>("EOSError");
}
TClass EAbstractError::StaticClass() {
  return ExceptionClass<EAbstractError, Exception>("EAbstractError");
}
TClass EInvalidOperation::StaticClass() {
  return ExceptionClass<EInvalidOperation, Exception>("EInvalidOperation");
}
TClass ECapturedException::StaticClass() {
  return ExceptionClass<ECapturedException, Exception>("ECapturedException");
}

ECapturedException::ECapturedException(std::string TypeName, std::string Msg)
    : TClassOf<ECapturedException, Exception>(std::move(Msg)), FTypeName(std::move(TypeName)) {}

TClass EInOutError::StaticClass() {
  return ExceptionClass<EInOutError, Exception>("EInOutError");
}

// The code is kept twice: formatted into the message and as a number in ErrorCode.
EInOutError::EInOutError(int Code)
    : TClassOf<EInOutError, Exception>(SInOutError, {Code}), ErrorCode(Code) {}

// ---------------------------------------------------------------------------------------------
// Integers

std::string IntToStr(int64_t Value) {
  return std::to_string(Value);
}
std::string UIntToStr(uint64_t Value) {
  return std::to_string(Value);
}

// Digits is a minimum width: 255 with 4 gives "00FF", while a longer result is not cut. Negative
// values show their 64-bit two's complement, so -1 gives sixteen F digits whatever Digits says.
std::string IntToHex(int64_t Value, int Digits) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string r;
  uint64_t v = uint64_t(Value);
  // The body runs before the test so that zero still yields one digit.
  do {
    r.insert(r.begin(), kHex[v & 15]);
    v >>= 4;
  } while (v);
  while (int(r.size()) < Digits) r.insert(r.begin(), '0');
  return r;
}

namespace {
// Leading blanks, a sign, then decimal digits or a hex prefix ("$", "0x", "x") and hex digits.
// Decimal values must fit the signed range of Bits; hex ones may use every bit, so that
// "$FFFFFFFF" reads as -1, as the run time does.
bool ParseInteger(std::string_view S, int Bits, int64_t& Value) {
  size_t i = 0, n = S.size();
  while (i < n && S[i] == ' ') ++i;
  bool neg = false;
  if (i < n && (S[i] == '-' || S[i] == '+')) neg = S[i++] == '-';
  int base = 10;
  if (i < n && (S[i] == '$' || S[i] == 'x' || S[i] == 'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < n && S[i] == '0' && (S[i + 1] == 'x' || S[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Rejects text with no digits at all, such as "", "-" or "$".
  if (i >= n) return false;
  const uint64_t signBit = uint64_t(1) << (Bits - 1);
  // For 32 bits: hex up to 4294967295, decimal up to 2147483647, or 2147483648 after a minus sign,
  // so that the lowest value can be read. For 64-bit hex, signBit * 2 wraps to 0 and the
  // subtraction gives all bits set.
  const uint64_t limit = base == 16 ? signBit * 2 - 1 : neg ? signBit : signBit - 1;
  uint64_t v = 0;
  for (; i < n; ++i) {
    char c = S[i];
    int d = c >= '0' && c <= '9'                 ? c - '0'
            : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
            : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
    // Blanks are skipped at the front only, so a trailing one makes the whole text invalid.
    if (d < 0) return false;
    // Tests before multiplying, so v cannot wrap. For "2147483648" in 32 bits, v is 214748364 and
    // d is 8; (2147483647 - 8) / 10 is 214748363, which is less than v, and the text is refused.
    if (v > (limit - uint64_t(d)) / uint64_t(base)) return false;
    v = v * uint64_t(base) + uint64_t(d);
  }
  // Negating in unsigned arithmetic is defined even for the lowest value. The 32-bit path then
  // sign-extends: $FFFFFFFF becomes -1 there, but stays 4294967295 when read as 64 bits.
  const uint64_t r = neg ? 0 - v : v;
  Value = Bits == 32 ? int64_t(int32_t(uint32_t(r))) : int64_t(r);
  return true;
}
}  // namespace

bool TryStrToInt64(std::string_view S, int64_t& Value) {
  return ParseInteger(S, 64, Value);
}

// Value is left untouched on failure, as in TryStrToInt64.
bool TryStrToInt(std::string_view S, int32_t& Value) {
  int64_t v;
  if (!ParseInteger(S, 32, v)) return false;
  Value = int32_t(v);
  return true;
}

int32_t StrToInt(std::string_view S) {
  int32_t v;
  if (!TryStrToInt(S, v)) throw EConvertError(SInvalidInteger, {std::string(S)});
  return v;
}

int64_t StrToInt64(std::string_view S) {
  int64_t v;
  if (!TryStrToInt64(S, v)) throw EConvertError(SInvalidInteger, {std::string(S)});
  return v;
}

int32_t StrToIntDef(std::string_view S, int32_t Default) {
  int32_t v;
  return TryStrToInt(S, v) ? v : Default;
}

std::string BoolToStr(bool Value, bool UseBoolStrs) {
  if (UseBoolStrs) return Value ? "True" : "False";
  return Value ? "-1" : "0";
}

// ---------------------------------------------------------------------------------------------
// Strings

namespace {
// Bytes above 127 pass unchanged, so UTF-8 sequences stay intact, but accented letters are not
// folded.
inline char AsciiUpper(char C) {
  return C >= 'a' && C <= 'z' ? char(C - 32) : C;
}
inline char AsciiLower(char C) {
  return C >= 'A' && C <= 'Z' ? char(C + 32) : C;
}
}  // namespace

std::string UpperCase(std::string_view S) {
  std::string r(S);
  for (char& c : r) c = AsciiUpper(c);
  return r;
}

std::string LowerCase(std::string_view S) {
  std::string r(S);
  for (char& c : r) c = AsciiLower(c);
  return r;
}

// Bytes compare as unsigned, so non-ASCII text sorts after ASCII. When one string is a prefix of
// the other, the shorter comes first.
int CompareStr(std::string_view S1, std::string_view S2) {
  size_t n = std::min(S1.size(), S2.size());
  for (size_t i = 0; i < n; ++i)
    if (S1[i] != S2[i]) return int(uint8_t(S1[i])) - int(uint8_t(S2[i]));
  return int(S1.size()) - int(S2.size());
}

// Folding to upper case affects the order: "_" (95) sorts after "B" (66), where folding to lower
// case would put it before "b" (98).
int CompareText(std::string_view S1, std::string_view S2) {
  size_t n = std::min(S1.size(), S2.size());
  for (size_t i = 0; i < n; ++i) {
    char a = AsciiUpper(S1[i]), b = AsciiUpper(S2[i]);
    if (a != b) return int(uint8_t(a)) - int(uint8_t(b));
  }
  return int(S1.size()) - int(S2.size());
}

bool SameText(std::string_view S1, std::string_view S2) {
  return S1.size() == S2.size() && CompareText(S1, S2) == 0;
}

// Strips every byte up to and including the blank, thus tabs, line ends and other control
// characters too.
std::string Trim(std::string_view S) {
  size_t b = 0, e = S.size();
  while (b < e && uint8_t(S[b]) <= ' ') ++b;
  while (e > b && uint8_t(S[e - 1]) <= ' ') --e;
  return std::string(S.substr(b, e - b));
}

int Pos(std::string_view SubStr, std::string_view S) {
  return PosEx(SubStr, S, 1);
}

// Offsets and results count from 1, and 0 means not found. PosEx("a", "banana", 3) searches from
// index 2, finds index 3 and returns 4.
int PosEx(std::string_view SubStr, std::string_view S, int Offset) {
  if (SubStr.empty() || S.empty() || Offset < 1 || size_t(Offset) > S.size()) return 0;
  size_t p = S.find(SubStr, size_t(Offset - 1));
  return p == std::string_view::npos ? 0 : int(p) + 1;
}

std::string StringReplace(std::string_view S, std::string_view OldPattern,
                          std::string_view NewPattern, unsigned Flags) {
  // An empty pattern would match without advancing, and the loop below would not end under
  // rfReplaceAll.
  if (OldPattern.empty()) return std::string(S);
  // The search runs on folded copies while the output is taken from S. This relies on UpperCase
  // keeping the length, so that a position in hay is the same position in S.
  std::string hay = (Flags & rfIgnoreCase) ? UpperCase(S) : std::string(S);
  std::string pat = (Flags & rfIgnoreCase) ? UpperCase(OldPattern) : std::string(OldPattern);
  std::string r;
  size_t from = 0;
  while (true) {
    size_t p = hay.find(pat, from);
    if (p == std::string::npos) break;
    r.append(S.substr(from, p - from));
    r.append(NewPattern);
    // Continues behind the match in the source, so inserted text is not searched again: replacing
    // all "aa" in "aaa" by "b" gives "ba".
    from = p + pat.size();
    if (!(Flags & rfReplaceAll)) break;
  }
  r.append(S.substr(from));
  return r;
}

// The source comes first, unlike memmove, which is used because the two ranges may overlap. A
// count of zero or less does nothing.
void Move(const void* Source, void* Dest, int64_t Count) {
  if (Count > 0 && Source != Dest) std::memmove(Dest, Source, size_t(Count));
}

void FillChar(void* Dest, int64_t Count, uint8_t Value) {
  if (Count > 0) std::memset(Dest, Value, size_t(Count));
}

// A length of zero or less compares as equal without reading either pointer.
bool CompareMem(const void* P1, const void* P2, int64_t Length) {
  return Length <= 0 || std::memcmp(P1, P2, size_t(Length)) == 0;
}

// A null pointer counts as an empty string, here and in StrIComp.
int StrComp(const char* S1, const char* S2) {
  return CompareStr(S1 ? S1 : "", S2 ? S2 : "");
}

int StrIComp(const char* S1, const char* S2) {
  return CompareText(S1 ? S1 : "", S2 ? S2 : "");
}

char* StrCopy(char* Dest, const char* Source) {
  return std::strcpy(Dest, Source);
}

size_t StrLen(const char* S) {
  return S ? std::strlen(S) : 0;
}

// ---------------------------------------------------------------------------------------------
// File names

namespace {
inline bool IsDelim(char C) {
  return C == '/' || C == '\\';
}
}  // namespace

// An empty string also gets a delimiter; one that already ends in either slash is left as it is.
std::string IncludeTrailingPathDelimiter(std::string_view S) {
  std::string r(S);
  if (r.empty() || !IsDelim(r.back())) r += PathDelim;
  return r;
}

std::string ExcludeTrailingPathDelimiter(std::string_view S) {
  std::string r(S);
  // The size test keeps a lone "/" from turning into an empty string. One delimiter at most is
  // removed.
  if (r.size() > 1 && IsDelim(r.back())) r.pop_back();
  return r;
}

std::string ExtractFilePath(std::string_view FileName) {
  size_t p = FileName.find_last_of("/\\");
  return p == std::string_view::npos ? std::string() : std::string(FileName.substr(0, p + 1));
}

std::string ExtractFileDir(std::string_view FileName) {
  size_t p = FileName.find_last_of("/\\");
  if (p == std::string_view::npos) return "";
  // Keeps the root: "/etc" gives "/", whereas "/usr/lib" gives "/usr" without its trailing
  // delimiter.
  if (p == 0) return std::string(FileName.substr(0, 1));
  return std::string(FileName.substr(0, p));
}

std::string ExtractFileName(std::string_view FileName) {
  size_t p = FileName.find_last_of("/\\");
  return std::string(p == std::string_view::npos ? FileName : FileName.substr(p + 1));
}

// Looks at the last component only, so a dot in a directory name does not count: "a.b/c" has no
// extension. The result includes the dot, and ".profile" comes back whole.
std::string ExtractFileExt(std::string_view FileName) {
  std::string name = ExtractFileName(FileName);
  size_t p = name.find_last_of('.');
  return p == std::string::npos ? std::string() : name.substr(p);
}

std::string ExtractFileDrive(std::string_view FileName) {
  if (FileName.size() >= 2 && FileName[1] == ':') return std::string(FileName.substr(0, 2));
  if (FileName.size() >= 2 && IsDelim(FileName[0]) && IsDelim(FileName[1])) {
    // \\server\share
    size_t server = FileName.find_first_of("/\\", 2);
    // Without this return, server + 1 would wrap to 0 and the next search would start at the
    // front.
    if (server == std::string_view::npos) return std::string(FileName);
    size_t share = FileName.find_first_of("/\\", server + 1);
    // When nothing follows the share, share is npos and substr yields the whole text.
    return std::string(FileName.substr(0, share));
  }
  // Treating the root as a drive keeps absolute and relative paths apart in ExtractRelativePath.
  if (!FileName.empty() && FileName[0] == '/') return "/";
  return "";
}

// Both arguments are file names, so the part after the last delimiter does not count as a
// directory. From "/a/b/x" to "/a/c/y.txt" the directories are a, b and a, c; one is common, which
// gives "../c/y.txt". With different drives DestName is returned unchanged.
std::string ExtractRelativePath(std::string_view BaseName, std::string_view DestName) {
  std::string baseDrive = ExtractFileDrive(BaseName), destDrive = ExtractFileDrive(DestName);
  if (!SameText(baseDrive, destDrive)) return std::string(DestName);
  auto split = [](std::string_view S) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i <= S.size(); ++i)
      if (i == S.size() || IsDelim(S[i])) {
        // Empty parts are dropped, so doubled, leading and trailing delimiters make no difference
        // to the comparison.
        if (i > start) parts.emplace_back(S.substr(start, i - start));
        start = i + 1;
      }
    return parts;
  };
  std::vector<std::string> base = split(ExtractFilePath(BaseName).substr(baseDrive.size()));
  std::vector<std::string> dest = split(ExtractFilePath(DestName).substr(destDrive.size()));
  size_t common = 0;
  while (common < base.size() && common < dest.size() && SameText(base[common], dest[common]))
    ++common;
  std::string r;
  for (size_t i = common; i < base.size(); ++i) r += "../";
  for (size_t i = common; i < dest.size(); ++i) r += dest[i] + "/";
  return r + ExtractFileName(DestName);
}

std::string SysErrorMessage(int ErrorCode) {
  char buf[256];
  // The returned pointer is what counts: the GNU strerror_r may point to a fixed string and leave
  // buf unused. The text is copied into the result before buf goes away.
  return strerror_r(ErrorCode, buf, sizeof buf);
}

}  // namespace kmrtl
