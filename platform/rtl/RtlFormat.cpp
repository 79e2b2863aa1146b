// Format over an argument list, and the float-to-text engine behind %e %f %g %n %m and
// FloatToStr. Floats are rounded from their exact binary value, half away from zero: 2.5
// gives "3", and 1.005 (really 1.00499999999999989...) gives "1.00".
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <type_traits>

#include "platform/rtl/RtlSysUtils.h"

inline namespace kmrtl {

namespace {

// ---------------------------------------------------------------------------------------------
// Decimal digits of a double

// Value = 0.Digits * 10^Exponent; Digits is empty for zero.
struct TFloatDigits {
  bool Negative = false;
  std::string Digits;
  int Exponent = 0;
};

// Enough digits to decide nearly every rounding; the exact expansion of any double has at
// most 767 significant digits.
constexpr int kQuickDigits = 40;
constexpr int kExactDigits = 800;

TFloatDigits PrintDigits(double Value, int Count) {
  TFloatDigits r;
  r.Negative = std::signbit(Value);
  if (Value == 0) return r;
  std::string buf(size_t(Count) + 16, '\0');
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(Value),
                           std::chars_format::scientific, Count - 1);
  buf.resize(size_t(res.ptr - buf.data()));
  size_t e = buf.find('e');
  r.Digits.reserve(size_t(Count));
  for (size_t i = 0; i < e; ++i)
    if (buf[i] != '.') r.Digits += buf[i];
  r.Exponent = std::atoi(buf.c_str() + e + 1) + 1;
  return r;
}

// True when the digits from Pos on read "5000...": the quick digits may have rounded a value
// just below the halfway point up to it, so only the exact expansion can tell.
bool NearHalf(const std::string& Digits, int Pos) {
  if (Pos < 0 || Pos >= int(Digits.size()) || Digits[size_t(Pos)] != '5') return false;
  return Digits.find_first_not_of('0', size_t(Pos) + 1) == std::string::npos;
}

void StripZeros(TFloatDigits& D) {
  while (!D.Digits.empty() && D.Digits.back() == '0') D.Digits.pop_back();
  if (D.Digits.empty()) {
    D.Negative = false;
    D.Exponent = 0;
  }
}

// Cuts D to Count digits (Count >= 0), rounding half away from zero.
void CutDigits(TFloatDigits& D, int Count) {
  if (int(D.Digits.size()) > Count) {
    bool up = D.Digits[size_t(Count)] >= '5';
    D.Digits.resize(size_t(Count));
    if (up) {
      int i = Count - 1;
      while (i >= 0 && D.Digits[size_t(i)] == '9') D.Digits[size_t(i--)] = '0';
      if (i >= 0) {
        ++D.Digits[size_t(i)];
      } else {
        D.Digits.insert(D.Digits.begin(), '1');
        ++D.Exponent;
      }
    }
  }
  StripZeros(D);
}

// Value rounded to Count significant digits.
TFloatDigits RoundedDigits(double Value, int Count) {
  TFloatDigits d = PrintDigits(Value, kQuickDigits);
  if (NearHalf(d.Digits, Count)) d = PrintDigits(Value, kExactDigits);
  CutDigits(d, Count);
  return d;
}

// Value rounded to Decimals digits after the decimal point.
TFloatDigits RoundedDecimals(double Value, int Decimals) {
  TFloatDigits d = PrintDigits(Value, kQuickDigits);
  if (d.Digits.empty()) {
    StripZeros(d);  // -0.0 prints as 0, as a value that rounds to zero does
    return d;
  }
  int count = d.Exponent + Decimals;
  if (count >= kQuickDigits || NearHalf(d.Digits, count)) d = PrintDigits(Value, kExactDigits);
  if (count < 0) {
    d.Digits.clear();
  } else if (count == 0) {
    // Only the rounding digit is left: from half on it becomes one unit of the last decimal.
    bool up = d.Digits[0] >= '5';
    d.Digits = up ? "1" : "";
    d.Exponent = 1 - Decimals;
  } else {
    CutDigits(d, count);
  }
  StripZeros(d);
  return d;
}

char DigitAt(const TFloatDigits& D, int I) {
  return I >= 0 && I < int(D.Digits.size()) ? D.Digits[size_t(I)] : '0';
}

std::string GroupThousands(std::string Int, char Separator) {
  if (!Separator) return Int;
  for (int i = int(Int.size()) - 3; i > 0; i -= 3) Int.insert(size_t(i), 1, Separator);
  return Int;
}

// The unsigned fixed-point text of D, already rounded to Decimals.
std::string FixedText(const TFloatDigits& D, int Decimals, char DecimalSep, char ThousandSep) {
  std::string whole;
  if (D.Exponent <= 0 || D.Digits.empty()) {
    whole = "0";
  } else {
    for (int i = 0; i < D.Exponent; ++i) whole += DigitAt(D, i);
  }
  std::string r = GroupThousands(std::move(whole), ThousandSep);
  if (Decimals > 0) {
    r += DecimalSep;
    for (int i = 0; i < Decimals; ++i) r += D.Digits.empty() ? '0' : DigitAt(D, D.Exponent + i);
  }
  return r;
}

const char* SpecialText(double Value) {
  if (std::isnan(Value)) return "NAN";
  if (std::isinf(Value)) return Value < 0 ? "-INF" : "INF";
  return nullptr;
}

std::string Signed(const TFloatDigits& D, std::string Text) {
  return D.Negative ? "-" + Text : Text;
}

std::string FloatFixed(double Value, int Decimals, char DecimalSep, char ThousandSep) {
  if (const char* s = SpecialText(Value)) return s;
  TFloatDigits d = RoundedDecimals(Value, Decimals);
  return Signed(d, FixedText(d, Decimals, DecimalSep, ThousandSep));
}

// d.ddddE+ddd with Precision digits in all.
std::string FloatExponent(double Value, int Precision, char DecimalSep) {
  if (const char* s = SpecialText(Value)) return s;
  TFloatDigits d = RoundedDigits(Value, Precision);
  std::string r(1, DigitAt(d, 0));
  if (Precision > 1) r += DecimalSep;
  for (int i = 1; i < Precision; ++i) r += DigitAt(d, i);
  int exp = d.Digits.empty() ? 0 : d.Exponent - 1;
  std::string digits = std::to_string(std::abs(exp));
  while (digits.size() < 3) digits.insert(digits.begin(), '0');
  r += exp < 0 ? "E-" : "E+";
  return Signed(d, r + digits);
}

// The shortest of fixed and exponent form with Precision significant digits: exponent form
// when the decimal exponent exceeds the precision or the value is below 1E-4.
std::string FloatGeneral(double Value, int Precision, char DecimalSep) {
  if (const char* s = SpecialText(Value)) return s;
  TFloatDigits d = RoundedDigits(Value, Precision);
  if (d.Digits.empty()) return "0";
  const int n = int(d.Digits.size());
  std::string r;
  if (d.Exponent > Precision || d.Exponent < -3) {
    r = d.Digits.substr(0, 1);
    if (n > 1) r += DecimalSep + d.Digits.substr(1);
    r += "E" + std::to_string(d.Exponent - 1);
  } else if (d.Exponent <= 0) {
    r = "0";
    r += DecimalSep;
    r += std::string(size_t(-d.Exponent), '0') + d.Digits;
  } else {
    for (int i = 0; i < d.Exponent; ++i) r += DigitAt(d, i);
    if (n > d.Exponent) r += DecimalSep + d.Digits.substr(size_t(d.Exponent));
  }
  return Signed(d, r);
}

std::string CurrencyText(double Value, int Decimals, const TFormatSettings& S) {
  if (const char* s = SpecialText(Value)) return s;
  TFloatDigits d = RoundedDecimals(Value, Decimals);
  const std::string n = FixedText(d, Decimals, S.DecimalSeparator, S.ThousandSeparator);
  const std::string& c = S.CurrencyString;
  if (!d.Negative) {
    switch (S.CurrencyFormat) {
      case 1:
        return n + c;
      case 2:
        return c + " " + n;
      case 3:
        return n + " " + c;
      default:
        return c + n;
    }
  }
  switch (S.NegCurrFormat) {
    case 1:
      return "-" + c + n;
    case 2:
      return c + "-" + n;
    case 3:
      return c + n + "-";
    case 4:
      return "(" + n + c + ")";
    case 5:
      return "-" + n + c;
    case 6:
      return n + "-" + c;
    case 7:
      return n + c + "-";
    case 8:
      return "-" + n + " " + c;
    case 9:
      return "-" + c + " " + n;
    case 10:
      return n + " " + c + "-";
    case 11:
      return c + " " + n + "-";
    case 12:
      return c + " " + "-" + n;
    case 13:
      return n + "-" + " " + c;
    case 14:
      return "(" + c + " " + n + ")";
    case 15:
      return "(" + n + " " + c + ")";
    default:
      return "(" + c + n + ")";
  }
}

// ---------------------------------------------------------------------------------------------
// Format

constexpr int kNoPrecision = -1;
constexpr int kMaxSignificant = 17;  // all a double holds
constexpr int kMaxDecimals = 18;
// Widths, and precisions of the integer directives, beyond this are refused rather than
// filled: a format from outside must not make a single call allocate gigabytes. The other
// precisions only cut or round, so they are capped instead.
constexpr int kMaxWidth = 1 << 20;

class TFormatter {
 public:
  TFormatter(std::string& Result, std::string_view Fmt, TVarRecs Args,
             const TFormatSettings& Settings)
      : FFmt(Fmt), FArgs(Args), FSettings(Settings), FResult(Result) {}

  void Run() {
    // Room for the usual few short values: one allocation for most results.
    FResult.reserve(FResult.size() + FFmt.size() + 32);
    while (FPos < FFmt.size()) {
      size_t next = FFmt.find('%', FPos);
      if (next == std::string_view::npos) next = FFmt.size();
      FResult.append(FFmt.substr(FPos, next - FPos));
      FPos = next;
      if (FPos < FFmt.size()) Directive();
    }
  }

 private:
  [[noreturn]] void Invalid() const { throw EConvertError(SInvalidFormat, {std::string(FFmt)}); }

  char Peek() const { return FPos < FFmt.size() ? FFmt[FPos] : '\0'; }
  static bool IsDigit(char C) { return C >= '0' && C <= '9'; }

  const TVarRec& NextArg() {
    if (FArg >= FArgs.size()) Invalid();
    return FArgs[FArg++];
  }

  // Digits (saturating at the largest integer), or "*" taking the value from the next
  // argument.
  int ReadNumber() {
    if (Peek() == '*') {
      ++FPos;
      const TVarRec& v = NextArg();
      if (v.VType != vtInteger) Invalid();
      return v.VInteger;
    }
    int64_t n = 0;
    while (IsDigit(Peek())) n = std::min<int64_t>(n * 10 + (FFmt[FPos++] - '0'), INT32_MAX);
    return int(n);
  }

  static bool IsHuge(int N) { return N > kMaxWidth || N < -kMaxWidth; }

  int Width(int N) const {
    if (IsHuge(N)) Invalid();
    return N;
  }

  void Directive() {
    ++FPos;  // the '%'
    if (Peek() == '%') {
      ++FPos;
      FResult += '%';
      return;
    }
    bool left = false, haveWidth = false;
    int width = 0, precision = kNoPrecision;
    if (IsDigit(Peek()) || Peek() == '*') {
      int n = ReadNumber();
      if (Peek() == ':') {
        ++FPos;
        if (n < 0) Invalid();
        FArg = size_t(n);
      } else {
        width = Width(n);
        haveWidth = true;
      }
    }
    if (!haveWidth) {
      if (Peek() == '-') {
        left = true;
        ++FPos;
      }
      if (IsDigit(Peek()) || Peek() == '*') width = Width(ReadNumber());
    }
    bool hugePrecision = false;
    if (Peek() == '.') {
      ++FPos;
      precision = IsDigit(Peek()) || Peek() == '*' ? ReadNumber() : 0;
      hugePrecision = IsHuge(precision);
      if (precision < 0) precision = kNoPrecision;
    }
    if (FPos >= FFmt.size()) Invalid();
    char type = FFmt[FPos++];
    // The integer directives pad to their precision.
    if (hugePrecision && std::string_view("dDuUxX").find(type) != std::string_view::npos) Invalid();
    // The usual "%d" goes straight into the result.
    if ((type | 0x20) == 'd' && width == 0 && precision == kNoPrecision) {
      AppendDecimal(NextArg());
      return;
    }
    std::string text = type == '%' ? "%" : Convert(type, precision);
    Pad(std::move(text), width < 0 ? -int64_t(width) : width, left);
  }

  void Pad(std::string Text, int64_t Width, bool Left) {
    size_t fill = int64_t(Text.size()) < Width ? size_t(Width) - Text.size() : 0;
    if (!Left) FResult.append(fill, ' ');
    FResult += Text;
    if (Left) FResult.append(fill, ' ');
  }

  std::string Convert(char Type, int Precision) {
    switch (Type | 0x20) {
      case 'd':
        return Decimal(NextArg(), Precision);
      case 'u':
        return Unsigned(NextArg(), Precision);
      case 'x':
        return Hex(NextArg(), Precision);
      case 'e':
        return FloatExponent(Float(), Clamp(Precision, 15, 2, kMaxSignificant),
                             FSettings.DecimalSeparator);
      case 'f':
        return FloatFixed(Float(), Clamp(Precision, 2, 0, kMaxDecimals), FSettings.DecimalSeparator,
                          0);
      case 'g':
        return FloatGeneral(Float(), Clamp(Precision, 15, 1, kMaxSignificant),
                            FSettings.DecimalSeparator);
      case 'n':
        return FloatFixed(Float(), Clamp(Precision, 2, 0, kMaxDecimals), FSettings.DecimalSeparator,
                          FSettings.ThousandSeparator);
      case 'm':
        return CurrencyText(Float(), Clamp(Precision, FSettings.CurrencyDecimals, 0, kMaxDecimals),
                            FSettings);
      case 'p':
        return Pointer(NextArg());
      case 's':
        return String(NextArg(), Precision);
      default:
        Invalid();
    }
  }

  static int Clamp(int Precision, int Default, int Low, int High) {
    if (Precision == kNoPrecision) return Default;
    return Precision < Low ? Low : Precision > High ? High : Precision;
  }

  static std::string MinDigits(std::string Digits, int Precision) {
    if (int(Digits.size()) < Precision) Digits.insert(0, size_t(Precision) - Digits.size(), '0');
    return Digits;
  }

  int64_t SignedValue(const TVarRec& V) {
    if (V.VType == vtInteger) return V.VInteger;
    if (V.VType == vtInt64) return V.VInt64;
    Invalid();
  }

  std::string Decimal(const TVarRec& V, int Precision) {
    const int64_t value = SignedValue(V);
    uint64_t magnitude = value < 0 ? 0 - uint64_t(value) : uint64_t(value);
    std::string digits = MinDigits(std::to_string(magnitude), Precision);
    return value < 0 ? "-" + digits : digits;
  }

  void AppendDecimal(const TVarRec& V) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, SignedValue(V)).ptr;
    FResult.append(digits, size_t(end - digits));
  }

  uint64_t UnsignedValue(const TVarRec& V) {
    if (V.VType == vtInteger) return uint32_t(V.VInteger);
    if (V.VType == vtInt64) return uint64_t(V.VInt64);
    Invalid();
  }

  std::string Unsigned(const TVarRec& V, int Precision) {
    return MinDigits(std::to_string(UnsignedValue(V)), Precision);
  }

  std::string Hex(const TVarRec& V, int Precision) {
    return MinDigits(IntToHex(int64_t(UnsignedValue(V)), 1), Precision);
  }

  double Float() {
    const TVarRec& v = NextArg();
    if (v.VType != vtExtended) Invalid();
    return v.VExtended;
  }

  std::string Pointer(const TVarRec& V) {
    if (V.VType != vtPointer) Invalid();
    return IntToHex(int64_t(reinterpret_cast<uintptr_t>(V.VPointer)), 2 * int(sizeof(void*)));
  }

  std::string String(const TVarRec& V, int Precision) {
    std::string s;
    switch (V.VType) {
      case vtAnsiString:
        s = *V.VAnsiString;
        break;
      case vtPChar:
        s = V.VPChar ? V.VPChar : "";
        break;
      case vtChar:
        s = std::string(1, V.VChar);
        break;
      case vtVariant:
        s = VarToStr(*V.VVariant);
        break;
      default:
        Invalid();
    }
    if (Precision != kNoPrecision && size_t(Precision) < s.size()) s.resize(size_t(Precision));
    return s;
  }

  std::string_view FFmt;
  TVarRecs FArgs;
  const TFormatSettings& FSettings;
  size_t FPos = 0;
  size_t FArg = 0;
  std::string& FResult;
};

// The thread's texts for TFormatText, one for each use. Gone is set once the thread's objects
// are destroyed (a thread may still log from a later destructor), and it lives in storage that
// stays. The hot path reads this one object only: each thread-local object costs a shared
// library a lookup call.
struct TFormatTextState {
  bool InUse[TFormatText::kUses] = {};
  bool Gone = false;
  std::string* Texts = nullptr;  // the thread's TThreadFormatText, once a holder took it
};
static_assert(std::is_trivially_destructible_v<TFormatTextState>);
thread_local TFormatTextState tFormatTextState;

struct TThreadFormatText {
  std::string Text[TFormatText::kUses];
  ~TThreadFormatText() {
    tFormatTextState.Gone = true;
    tFormatTextState.Texts = nullptr;
  }
};
thread_local TThreadFormatText tFormatText;

// A text grown past this by one long message is given back rather than kept for the thread.
constexpr size_t kKeptFormatText = 4096;

}  // namespace

void AppendFormat(std::string& Text, std::string_view Fmt, TVarRecs Args,
                  const TFormatSettings& Settings) {
  const size_t begin = Text.size();
  try {
    TFormatter(Text, Fmt, Args, Settings).Run();
  } catch (...) {
    Text.resize(begin);
    throw;
  }
}

void AppendFormat(std::string& Text, std::string_view Fmt, TVarRecs Args) {
  AppendFormat(Text, Fmt, Args, FormatSettings);
}

std::string Format(std::string_view Fmt, TVarRecs Args, const TFormatSettings& Settings) {
  std::string text;
  AppendFormat(text, Fmt, Args, Settings);
  return text;
}

std::string Format(std::string_view Fmt, TVarRecs Args) {
  return Format(Fmt, Args, FormatSettings);
}

TFormatText::TFormatText(TUse Use) {
  TFormatTextState& state = ThreadLocalOnce(tFormatTextState);
  if (state.InUse[Use] || state.Gone) return;
  if (!state.Texts) state.Texts = tFormatText.Text;  // made, and its destructor registered
  state.InUse[Use] = true;
  FInUse = &state.InUse[Use];
  FText = &state.Texts[Use];
  FText->clear();
}

TFormatText::~TFormatText() {
  if (!FInUse) return;
  if (FText->capacity() > kKeptFormatText) std::string().swap(*FText);
  *FInUse = false;
}

std::string FloatToStr(double Value) {
  return FloatToStr(Value, FormatSettings);
}

std::string FloatToStr(double Value, const TFormatSettings& Settings) {
  return FloatGeneral(Value, 15, Settings.DecimalSeparator);
}

std::string FloatToStrF(double Value, TFloatFormat Fmt, int Precision, int Digits,
                        const TFormatSettings& Settings) {
  switch (Fmt) {
    case ffExponent:
      return FloatExponent(Value, Precision < 2 ? 2 : Precision, Settings.DecimalSeparator);
    case ffFixed:
      return FloatFixed(Value, Digits, Settings.DecimalSeparator, 0);
    case ffNumber:
      return FloatFixed(Value, Digits, Settings.DecimalSeparator, Settings.ThousandSeparator);
    case ffCurrency:
      return CurrencyText(Value, Digits, Settings);
    default:
      return FloatGeneral(Value, Precision < 1 ? 1 : Precision, Settings.DecimalSeparator);
  }
}

// Blanks around the number are allowed; the decimal separator is the settings' one; no hex,
// infinity or NaN texts.
bool TryStrToFloat(std::string_view S, double& Value, const TFormatSettings& Settings) {
  size_t b = 0, e = S.size();
  while (b < e && S[b] == ' ') ++b;
  while (e > b && S[e - 1] == ' ') --e;
  std::string text;
  bool digit = false;
  for (size_t i = b; i < e; ++i) {
    char c = S[i];
    if (c >= '0' && c <= '9') {
      digit = true;
      text += c;
    } else if (c == Settings.DecimalSeparator) {
      text += '.';
    } else if (c == 'e' || c == 'E' || c == '-' || c == '+') {
      text += c;
    } else {
      return false;
    }
  }
  if (!digit) return false;
  const char* first = text.data();
  if (*first == '+' && text.size() > 1 && text[1] != '-') ++first;
  double v;
  auto [end, ec] = std::from_chars(first, text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  Value = v;
  return true;
}

bool TryStrToFloat(std::string_view S, double& Value) {
  return TryStrToFloat(S, Value, FormatSettings);
}

double StrToFloat(std::string_view S) {
  double v;
  if (!TryStrToFloat(S, v)) throw EConvertError(SInvalidFloat, {std::string(S)});
  return v;
}

}  // namespace kmrtl
