// RtlSysUtils: exceptions, Format over a list of mixed values, date and time, number and
// string conversions, with the semantics of the Object Pascal run time.
#pragma once
#include <atomic>
#include <concepts>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/RtlSystem.h"
#include "platform/rtl/RtlVariants.h"

inline namespace kmrtl {

// ---------------------------------------------------------------------------------------------
// Argument lists (the platform's "array of const")

enum TVarRecType : uint8_t {
  vtInteger = 0,
  vtBoolean = 1,
  vtChar = 2,
  vtExtended = 3,
  vtPointer = 5,
  vtPChar = 6,
  vtObject = 7,
  vtClass = 8,
  vtAnsiString = 11,
  vtVariant = 13,
  vtInt64 = 16,
};

// One value of an argument list. It refers to strings and variants without copying them, so
// a list lives no longer than the full expression that builds it (as a braced list does).
struct TVarRec {
  TVarRecType VType;
  union {
    int32_t VInteger;
    bool VBoolean;
    char VChar;
    double VExtended;
    const void* VPointer;
    const char* VPChar;
    TObject* VObject;
    TClass VClass;
    const std::string* VAnsiString;
    const TVariant* VVariant;
    int64_t VInt64;
  };

  template <std::integral I>
  requires(!std::is_same_v<I, bool> && !std::is_same_v<I, char>) TVarRec(I V) {
    if constexpr (sizeof(I) < 4 || (sizeof(I) == 4 && std::is_signed_v<I>)) {
      VType = vtInteger;
      VInteger = int32_t(V);
    } else {
      VType = vtInt64;
      VInt64 = int64_t(V);
    }
  }
  TVarRec(bool V) : VType(vtBoolean), VBoolean(V) {}
  TVarRec(char V) : VType(vtChar), VChar(V) {}
  TVarRec(double V) : VType(vtExtended), VExtended(V) {}
  TVarRec(float V) : VType(vtExtended), VExtended(V) {}
  TVarRec(const char* V) : VType(vtPChar), VPChar(V) {}
  TVarRec(const std::string& V) : VType(vtAnsiString), VAnsiString(&V) {}
  TVarRec(const void* V) : VType(vtPointer), VPointer(V) {}
  TVarRec(TObject* V) : VType(vtObject), VObject(V) {}
  TVarRec(TClass V) : VType(vtClass), VClass(V) {}
  TVarRec(const TVariant& V) : VType(vtVariant), VVariant(&V) {}
};

// A view of an argument list: a braced list, a vector or a pointer and a count.
class TVarRecs {
 public:
  TVarRecs() = default;
#pragma GCC diagnostic push
#ifndef __clang__  // a GCC warning clang does not know
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
#endif
  // The view is used within the full expression that holds the braced list.
  TVarRecs(std::initializer_list<TVarRec> L) : FData(L.begin()), FCount(L.size()) {}
#pragma GCC diagnostic pop
  TVarRecs(const std::vector<TVarRec>& V) : FData(V.data()), FCount(V.size()) {}
  TVarRecs(const TVarRec* Data, size_t Count) : FData(Data), FCount(Count) {}
  const TVarRec* begin() const {
    return FData;
  }
  const TVarRec* end() const {
    return FData + FCount;
  }
  const TVarRec& operator[](size_t I) const {
    return FData[I];
  }
  size_t size() const {
    return FCount;
  }
  bool empty() const {
    return FCount == 0;
  }

 private:
  const TVarRec* FData = nullptr;
  size_t FCount = 0;
};

// ---------------------------------------------------------------------------------------------
// Exceptions

// The root exception: a run-time object (class name, descriptor) and a std::exception.
// Each instance carries a liveness token that its destructor clears, so that a record that
// outlives the exception can tell that it is gone.
class Exception : public TObject, public std::exception {
 public:
  explicit Exception(std::string Msg);
  Exception(std::string_view Fmt, TVarRecs Args);
  Exception(const Exception& Other);
  Exception& operator=(const Exception& Other);
  ~Exception() override;

  static TClass StaticClass();
  TClass ClassType() const override;

  const std::string& Message() const { return FMessage; }
  void SetMessage(std::string Msg) { FMessage = std::move(Msg); }
  const char* what() const noexcept override { return FMessage.c_str(); }
  std::shared_ptr<const std::atomic<bool>> AliveToken() const { return FAlive; }

 private:
  std::string FMessage;
  std::shared_ptr<std::atomic<bool>> FAlive;
};

// Declares a run-time exception class: class EFoo : public TExceptionClass<EFoo, Exception>
// { public: using TExceptionClass::TExceptionClass; static TClass StaticClass(); };
template <class Self, class Base>
using TExceptionClass = TClassOf<Self, Base>;

#define KM_RTL_EXCEPTION(Name, Base)                    \
  class Name : public TExceptionClass<Name, Base> {     \
   public:                                              \
    using TExceptionClass<Name, Base>::TExceptionClass; \
    static TClass StaticClass();                        \
  }

KM_RTL_EXCEPTION(EConvertError, Exception);  // "Format '%s' invalid or incompatible with argument"
KM_RTL_EXCEPTION(EListError, Exception);     // "List index out of bounds (%d)" and friends
KM_RTL_EXCEPTION(EStreamError, Exception);
KM_RTL_EXCEPTION(EFCreateError, EStreamError);  // "Cannot create file \"%s\". %s"
KM_RTL_EXCEPTION(EFOpenError, EStreamError);    // "Cannot open file \"%s\". %s"
KM_RTL_EXCEPTION(EWriteError, EStreamError);
KM_RTL_EXCEPTION(EReadError, EStreamError);
KM_RTL_EXCEPTION(EFilerError, EStreamError);
KM_RTL_EXCEPTION(EClassNotFound, EFilerError);    // "Class %s not found"
KM_RTL_EXCEPTION(ERegistryException, Exception);  // "Invalid data type for '%s'"
KM_RTL_EXCEPTION(EVariantError, Exception);
KM_RTL_EXCEPTION(EPropertyError, Exception);
KM_RTL_EXCEPTION(EOSError, Exception);
KM_RTL_EXCEPTION(EAbstractError, Exception);
KM_RTL_EXCEPTION(EInvalidOperation, Exception);

#undef KM_RTL_EXCEPTION

class EInOutError : public TExceptionClass<EInOutError, Exception> {
 public:
  explicit EInOutError(int Code);  // "I/O error %d"
  static TClass StaticClass();
  int ErrorCode = 0;
};

// The message texts, for raising and for tests.
inline constexpr const char* SListIndexError = "List index out of bounds (%d)";
inline constexpr const char* SListCapacityError = "List capacity out of bounds (%d)";
inline constexpr const char* SListCountError = "List count out of bounds (%d)";
inline constexpr const char* SClassNotFound = "Class %s not found";
inline constexpr const char* SFCreateErrorEx = "Cannot create file \"%s\". %s";
inline constexpr const char* SFOpenErrorEx = "Cannot open file \"%s\". %s";
inline constexpr const char* SInvalidRegType = "Invalid data type for '%s'";
inline constexpr const char* SInvalidFormat = "Format '%s' invalid or incompatible with argument";
inline constexpr const char* SInOutError = "I/O error %d";
inline constexpr const char* SInvalidInteger = "'%s' is not a valid integer value";
inline constexpr const char* SInvalidFloat = "'%s' is not a valid floating point value";
inline constexpr const char* SInvalidVarCast = "Invalid variant type conversion";
inline constexpr const char* SDateEncodeError = "Invalid argument to date encode";
inline constexpr const char* STimeEncodeError = "Invalid argument to time encode";

// ---------------------------------------------------------------------------------------------
// Format settings

struct TFormatSettings {
  char DateSeparator = '-';
  char TimeSeparator = ':';
  char DecimalSeparator = '.';
  char ThousandSeparator = ',';
  std::string ShortDateFormat = "yyyy-mm-dd";
  std::string LongDateFormat = "dddd, mmmm d, yyyy";
  std::string ShortTimeFormat = "hh:nn";
  std::string LongTimeFormat = "hh:nn:ss";
  std::string TimeAMString = "AM";
  std::string TimePMString = "PM";
  std::string ShortMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string LongMonthNames[12] = {"January",   "February", "March",    "April",
                                    "May",       "June",     "July",     "August",
                                    "September", "October",  "November", "December"};
  std::string ShortDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::string LongDayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};
  std::string CurrencyString = "$";
  uint8_t CurrencyFormat = 0;
  uint8_t NegCurrFormat = 0;
  uint8_t CurrencyDecimals = 2;
};

// The process's settings; the host may change them before logging starts.
extern TFormatSettings FormatSettings;

// ---------------------------------------------------------------------------------------------
// Formatting

// Object Pascal Format: %d %u %e %f %g %n %m %p %s %x, with index "n:", "-", width,
// ".precision" and "*". Raises EConvertError on a mismatch, a missing argument, an unknown
// directive, a lone trailing '%', or a width or precision above 2^20.
std::string Format(std::string_view Fmt, TVarRecs Args);
std::string Format(std::string_view Fmt, TVarRecs Args, const TFormatSettings& Settings);
// Format's text appended to Text; on an error Text is as it was.
void AppendFormat(std::string& Text, std::string_view Fmt, TVarRecs Args);
void AppendFormat(std::string& Text, std::string_view Fmt, TVarRecs Args,
                  const TFormatSettings& Settings);

// A text to format into that the calling thread reuses from one holder to the next, so a
// formatted message costs no allocation of its own; taken again while held (code run by a
// conversion that formats too) or while the thread ends, it is a string of the holder's own.
class TFormatText {
 public:
  // Each use has a text of its own, so that a format string held in one while the message is
  // formatted into the other costs no allocation either.
  enum TUse : uint8_t { fuMessage, fuFormatString };
  static constexpr size_t kUses = 2;
  explicit TFormatText(TUse Use = fuMessage);
  ~TFormatText();
  TFormatText(const TFormatText&) = delete;
  TFormatText& operator=(const TFormatText&) = delete;
  std::string& Text() { return *FText; }

 private:
  std::string FOwn;
  std::string* FText = &FOwn;
  bool* FInUse = nullptr;  // the thread's flag while its text is taken
};

std::string IntToStr(int64_t Value);
std::string UIntToStr(uint64_t Value);
std::string IntToHex(int64_t Value, int Digits);
int32_t StrToInt(std::string_view S);  // raises EConvertError
int64_t StrToInt64(std::string_view S);
// Integers: leading blanks, a sign, decimal digits or hex after "$", "0x" or "x" (hex may
// fill every bit: "$FFFFFFFF" is -1); anything else, overflow included, fails.
int32_t StrToIntDef(std::string_view S, int32_t Default);
bool TryStrToInt(std::string_view S, int32_t& Value);
bool TryStrToInt64(std::string_view S, int64_t& Value);
// Shortest of fixed and exponent form with 15 significant digits: "0.1", "1E-5", "1.5E20";
// "NAN", "INF", "-INF".
std::string FloatToStr(double Value);
std::string FloatToStr(double Value, const TFormatSettings& Settings);
enum TFloatFormat : uint8_t { ffGeneral, ffExponent, ffFixed, ffNumber, ffCurrency };
// Precision: significant digits (general, exponent); Digits: decimals (fixed, number, currency).
std::string FloatToStrF(double Value, TFloatFormat Fmt, int Precision, int Digits,
                        const TFormatSettings& Settings = FormatSettings);
double StrToFloat(std::string_view S);  // raises EConvertError
bool TryStrToFloat(std::string_view S, double& Value);
bool TryStrToFloat(std::string_view S, double& Value, const TFormatSettings& Settings);
std::string BoolToStr(bool Value, bool UseBoolStrs = false);  // "-1"/"0" or "True"/"False"

// ---------------------------------------------------------------------------------------------
// Date and time (local time, OLE Automation dates)

TDateTime Now();  // milliseconds resolution; a test hook can freeze it (RtlOS.h)
// The encoders raise EConvertError (SDateEncodeError, STimeEncodeError) on a value out of
// range: years 1 to 9999, hours 0 to 23. The Try forms return false instead.
TDateTime EncodeDate(int Year, int Month, int Day);
TDateTime EncodeTime(int Hour, int Min, int Sec, int MSec);
TDateTime EncodeDateTime(int Year, int Month, int Day, int Hour, int Min, int Sec, int MSec);
bool TryEncodeDate(int Year, int Month, int Day, TDateTime& Value);
// One local calendar second, encoded once so that each millisecond within it costs an
// addition; SecondToDateTime(EncodeSecond(Y, M, D, h, m, s), ms) is EncodeDateTime's double.
struct TEncodedSecond {
  TDateTime Date = 0;
  int MSecOfDay = 0;
};
TEncodedSecond EncodeSecond(int Year, int Month, int Day, int Hour, int Min, int Sec);
TDateTime SecondToDateTime(const TEncodedSecond& Second, int MSec);
bool TryEncodeTime(int Hour, int Min, int Sec, int MSec, TDateTime& Value);
bool IsLeapYear(int Year);
int DaysInMonth(int Year, int Month);
// The decoders round to the millisecond first, so 23:59:59.9996 is the next day's midnight.
// Before 1899-12-30 the integer part counts days back and the fraction is still the time of
// day: -1.25 is 1899-12-29 06:00, and -1.9999999999 rounds to 1899-12-28 00:00. A date
// before 0001-01-01 decodes to year, month and day 0 (and weekday 0).
void DecodeDate(TDateTime Value, int& Year, int& Month, int& Day);
void DecodeTime(TDateTime Value, int& Hour, int& Min, int& Sec, int& MSec);
int DayOfWeek(TDateTime Value);  // 1 = Sunday, of the rounded date
// Minutes east of UTC of the system's time zone at that local time (0 out of range).
int LocalUtcOffsetMinutes(TDateTime LocalTime);
std::string FormatDateTime(std::string_view Fmt, TDateTime Value);
std::string FormatDateTime(std::string_view Fmt, TDateTime Value, const TFormatSettings& Settings);
std::string DateTimeToStr(TDateTime Value);  // short date, and long time unless midnight
std::string DateTimeToStr(TDateTime Value, const TFormatSettings& Settings);
std::string DateToStr(TDateTime Value);
std::string DateToStr(TDateTime Value, const TFormatSettings& Settings);
std::string TimeToStr(TDateTime Value);
std::string TimeToStr(TDateTime Value, const TFormatSettings& Settings);

// ---------------------------------------------------------------------------------------------
// String routines (byte strings, ASCII case folding, 1-based positions)

std::string UpperCase(std::string_view S);
std::string LowerCase(std::string_view S);
int CompareStr(std::string_view S1, std::string_view S2);
int CompareText(std::string_view S1, std::string_view S2);
bool SameText(std::string_view S1, std::string_view S2);
std::string Trim(std::string_view S);
int Pos(std::string_view SubStr, std::string_view S);
int PosEx(std::string_view SubStr, std::string_view S, int Offset = 1);

enum TReplaceFlag : uint8_t { rfReplaceAll = 1, rfIgnoreCase = 2 };
std::string StringReplace(std::string_view S, std::string_view OldPattern,
                          std::string_view NewPattern, unsigned Flags);

void Move(const void* Source, void* Dest, int64_t Count);
void FillChar(void* Dest, int64_t Count, uint8_t Value);
bool CompareMem(const void* P1, const void* P2, int64_t Length);
int StrComp(const char* S1, const char* S2);
int StrIComp(const char* S1, const char* S2);
char* StrCopy(char* Dest, const char* Source);
size_t StrLen(const char* S);

// ---------------------------------------------------------------------------------------------
// File names

constexpr char PathDelim = '/';
std::string IncludeTrailingPathDelimiter(std::string_view S);
std::string ExcludeTrailingPathDelimiter(std::string_view S);
std::string ExtractFilePath(std::string_view FileName);  // with the trailing separator
std::string ExtractFileDir(std::string_view FileName);   // without it
std::string ExtractFileName(std::string_view FileName);
std::string ExtractFileExt(std::string_view FileName);
// The drive of a path: "X:" or "\\server\share" as on Windows, "/" for an absolute POSIX path.
std::string ExtractFileDrive(std::string_view FileName);
// FileName relative to the directory BaseName (which ends in a separator or names a file in
// that directory); paths on different drives come back unchanged.
std::string ExtractRelativePath(std::string_view BaseName, std::string_view DestName);

// The system's text for an errno value.
std::string SysErrorMessage(int ErrorCode);

}  // namespace kmrtl
