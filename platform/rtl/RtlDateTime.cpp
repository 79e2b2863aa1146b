// Date and time on OLE Automation dates, and FormatDateTime with the Object Pascal letters.
#include <cmath>
#include <ctime>

#include "platform/rtl/RtlSysUtils.h"

inline namespace kmrtl {

namespace {

constexpr int64_t kMSecsPerDay = 86400000;
// Days from 1970-01-01 to 1899-12-30.
constexpr int64_t kUnixToOle = 25569;
// Far beyond year 9999; keeps the millisecond arithmetic clear of overflow.
constexpr double kMaxDays = 1e9;

int64_t DaysFromCivil(int64_t Y, int M, int D) {
  Y -= M <= 2;
  const int64_t era = (Y >= 0 ? Y : Y - 399) / 400;
  const int64_t yoe = Y - era * 400;
  const int64_t doy = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;  // days since 1970-01-01
}

struct TCivil {
  int Year, Month, Day;
};

TCivil CivilFromDays(int64_t Z) {
  Z += 719468;
  const int64_t era = (Z >= 0 ? Z : Z - 146096) / 146097;
  const int64_t doe = Z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = int(doy - (153 * mp + 2) / 5 + 1);
  const int month = int(mp < 10 ? mp + 3 : mp - 9);
  return {int(yoe + era * 400 + (month <= 2)), month, day};
}

// The original run time's time stamp: the value times the milliseconds of a day, rounded to
// the nearest millisecond (ties to even, as the FPU's store does), then split into a day and
// a time of day. A negative value is split by its magnitude: its fraction counts forwards from
// its negative day (-1.25 is 1899-12-29 06:00), and a value within half a millisecond of a
// negative midnight rounds to that midnight, away from the epoch (-1.9999999999 is
// 1899-12-28 00:00).
struct TTimeStamp {
  int64_t Day;   // days since 1899-12-30
  int64_t Time;  // milliseconds since midnight
};

double RoundHalfEven(double X) {
  const double r = std::floor(X), rest = X - r;
  return rest > 0.5 || (rest == 0.5 && std::fmod(r, 2.0) != 0) ? r + 1 : r;
}

TTimeStamp TimeStamp(TDateTime Value) {
  if (!std::isfinite(Value)) return {0, 0};
  const double magnitude = std::fmin(std::fabs(Value), kMaxDays);
  const double days = std::trunc(magnitude);
  const int64_t ms =
      int64_t(days) * kMSecsPerDay + int64_t(RoundHalfEven((magnitude - days) * kMSecsPerDay));
  const int64_t day = ms / kMSecsPerDay;
  return {Value < 0 ? -day : day, ms % kMSecsPerDay};
}

// Days from 0001-01-01 (day 1) of the original's time stamps to 1899-12-30.
constexpr int64_t kDateDelta = 693594;

struct TDecoded {
  int Year, Month, Day, Hour, Min, Sec, MSec, DayOfWeek;
};

// Dates before 0001-01-01 decode to year, month, day and weekday 0, as in the original.
TDecoded Decode(TDateTime Value) {
  const TTimeStamp t = TimeStamp(Value);
  TDecoded r{0,
             0,
             0,
             int(t.Time / 3600000),
             int(t.Time / 60000 % 60),
             int(t.Time / 1000 % 60),
             int(t.Time % 1000),
             0};
  if (t.Day + kDateDelta > 0) {
    const TCivil c = CivilFromDays(t.Day - kUnixToOle);
    r.Year = c.Year;
    r.Month = c.Month;
    r.Day = c.Day;
    r.DayOfWeek = int((t.Day + kDateDelta) % 7) + 1;  // 0001-01-01 was a Monday
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
// FormatDateTime

char Upper(char C) {
  return C >= 'a' && C <= 'z' ? char(C - 32) : C;
}
bool IsLetter(char C) {
  return Upper(C) >= 'A' && Upper(C) <= 'Z';
}

bool StartsWithText(std::string_view S, size_t Pos, std::string_view Prefix) {
  if (S.size() - Pos < Prefix.size()) return false;
  for (size_t i = 0; i < Prefix.size(); ++i)
    if (Upper(S[Pos + i]) != Prefix[i]) return false;
  return true;
}

class TDateFormatter {
 public:
  TDateFormatter(TDateTime Value, const TFormatSettings& Settings)
      : FValue(Decode(Value)), FSettings(Settings) {}

  std::string Run(std::string_view Fmt) {
    FResult.reserve(Fmt.size() + 16);
    Append(Fmt.empty() ? std::string_view("C") : Fmt);
    return std::move(FResult);
  }

 private:
  // Decimal digits without a temporary string: a log line's time stamp has seven of these.
  void Number(int Value, int Digits) {
    char digits[12];
    int count = 0;
    unsigned v = Value < 0 ? 0u - unsigned(Value) : unsigned(Value);
    do {
      digits[count++] = char('0' + v % 10);
      v /= 10;
    } while (v);
    if (Value < 0) FResult += '-';
    if (count < Digits) FResult.append(size_t(Digits - count), '0');
    while (count > 0) FResult += digits[--count];
  }

  // Nested formats (short date inside "c", and so on) go two levels deep, no further. Each
  // level reads its format up to the first NUL, and has its own 12-hour setting: a marker
  // in the long time format does not change an hour written beside "tt", nor the reverse.
  void Append(std::string_view Fmt) {
    if (FLevel >= 2) return;
    ++FLevel;
    Fmt = Fmt.substr(0, Fmt.find('\0'));
    bool twelveHour = false;
    char lastToken = ' ';
    size_t pos = 0;
    while (pos < Fmt.size()) {
      const char starter = Fmt[pos++];
      char token = Upper(starter);
      if (IsLetter(token)) {
        // "m" behind an hour (with only non-letters between) means minutes.
        if (token == 'M' && lastToken == 'H') token = 'N';
        lastToken = token;
      }
      size_t count = 1;
      auto takeCount = [&] {
        while (pos < Fmt.size() && Upper(Fmt[pos]) == Upper(starter)) ++pos, ++count;
      };
      switch (token) {
        case 'Y':
          takeCount();
          if (count <= 2)
            Number(FValue.Year % 100, 2);
          else
            Number(FValue.Year, 4);
          break;
        case 'M':
          takeCount();
          if (count <= 2)
            Number(FValue.Month, int(count));
          else
            Name(count == 3 ? FSettings.ShortMonthNames : FSettings.LongMonthNames, FValue.Month);
          break;
        case 'D':
          takeCount();
          Day(count);
          break;
        case 'H':
          takeCount();
          Hour(Fmt.substr(pos), count, twelveHour);
          break;
        case 'N':
          takeCount();
          Number(FValue.Min, count > 2 ? 2 : int(count));
          break;
        case 'S':
          takeCount();
          Number(FValue.Sec, count > 2 ? 2 : int(count));
          break;
        case 'Z':
          takeCount();
          Number(FValue.MSec, count > 3 ? 3 : int(count));
          break;
        case 'T':
          takeCount();
          Append(count == 1 ? FSettings.ShortTimeFormat : FSettings.LongTimeFormat);
          break;
        case 'A':
          pos += AmPm(Fmt, pos - 1, twelveHour);
          break;
        case 'C':
          takeCount();
          Append(FSettings.ShortDateFormat);
          if (FValue.Hour || FValue.Min || FValue.Sec) {
            FResult += ' ';
            Append(FSettings.LongTimeFormat);
          }
          break;
        case '/':
          if (FSettings.DateSeparator) FResult += FSettings.DateSeparator;
          break;
        case ':':
          if (FSettings.TimeSeparator) FResult += FSettings.TimeSeparator;
          break;
        case '\'':
        case '"': {
          size_t close = Fmt.find(starter, pos);
          if (close == std::string_view::npos) close = Fmt.size();
          FResult.append(Fmt.substr(pos, close - pos));
          pos = close < Fmt.size() ? close + 1 : close;
          break;
        }
        default:
          FResult += starter;
      }
    }
    --FLevel;
  }

  void Day(size_t Count) {
    switch (Count) {
      case 1:
      case 2:
        Number(FValue.Day, int(Count));
        break;
      case 3:
        Name(FSettings.ShortDayNames, FValue.DayOfWeek);
        break;
      case 4:
        Name(FSettings.LongDayNames, FValue.DayOfWeek);
        break;
      case 5:
        Append(FSettings.ShortDateFormat);
        break;
      default:
        Append(FSettings.LongDateFormat);
    }
  }

  // Month and day names count from 1; a date before 0001-01-01 has neither (number 0).
  template <size_t N>
  void Name(const std::string (&Names)[N], int Number) {
    if (Number >= 1 && size_t(Number) <= N) FResult += Names[Number - 1];
  }

  // An hour is on the 12-hour clock when an am/pm marker follows it (outside quotes) before
  // the next hour, or when an earlier marker of the same level set it.
  void Hour(std::string_view Rest, size_t Count, bool& TwelveHour) {
    bool quoted = false;
    for (size_t i = 0; i < Rest.size(); ++i) {
      char c = Upper(Rest[i]);
      if (c == '\'' || c == '"') quoted = !quoted;
      if (quoted) continue;
      if (c == 'H') break;
      if (c == 'A') {
        if (StartsWithText(Rest, i, "AM/PM") || StartsWithText(Rest, i, "A/P") ||
            StartsWithText(Rest, i, "AMPM"))
          TwelveHour = true;
        break;
      }
    }
    int h = FValue.Hour;
    if (TwelveHour) h = h == 0 ? 12 : h > 12 ? h - 12 : h;
    Number(h, Count > 2 ? 2 : int(Count));
  }

  // The marker at Fmt[Pos]; returns how many more characters it used. "am/pm" and "a/p"
  // keep the letter case written in the format.
  size_t AmPm(std::string_view Fmt, size_t Pos, bool& TwelveHour) {
    const bool pm = FValue.Hour >= 12;
    if (StartsWithText(Fmt, Pos, "AM/PM")) {
      FResult.append(Fmt.substr(Pos + (pm ? 3 : 0), 2));
      TwelveHour = true;
      return 4;
    }
    if (StartsWithText(Fmt, Pos, "A/P")) {
      FResult += Fmt[Pos + (pm ? 2 : 0)];
      TwelveHour = true;
      return 2;
    }
    if (StartsWithText(Fmt, Pos, "AMPM")) {
      FResult += pm ? FSettings.TimePMString : FSettings.TimeAMString;
      TwelveHour = true;
      return 3;
    }
    FResult += Fmt[Pos];
    return 0;
  }

  TDecoded FValue;
  const TFormatSettings& FSettings;
  std::string FResult;
  int FLevel = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Encoding and decoding

bool IsLeapYear(int Year) {
  return Year % 4 == 0 && (Year % 100 != 0 || Year % 400 == 0);
}

int DaysInMonth(int Year, int Month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (Month < 1 || Month > 12) return 0;
  return kDays[Month - 1] + (Month == 2 && IsLeapYear(Year));
}

bool TryEncodeDate(int Year, int Month, int Day, TDateTime& Value) {
  if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1 ||
      Day > DaysInMonth(Year, Month))
    return false;
  Value = double(DaysFromCivil(Year, Month, Day) + kUnixToOle);
  return true;
}

bool TryEncodeTime(int Hour, int Min, int Sec, int MSec, TDateTime& Value) {
  if (Hour < 0 || Hour > 23 || Min < 0 || Min > 59 || Sec < 0 || Sec > 59 || MSec < 0 || MSec > 999)
    return false;
  Value = double(((Hour * 60 + Min) * 60 + Sec) * 1000 + MSec) / double(kMSecsPerDay);
  return true;
}

TDateTime EncodeDate(int Year, int Month, int Day) {
  TDateTime r;
  if (!TryEncodeDate(Year, Month, Day, r)) throw EConvertError(SDateEncodeError);
  return r;
}

TDateTime EncodeTime(int Hour, int Min, int Sec, int MSec) {
  TDateTime r;
  if (!TryEncodeTime(Hour, Min, Sec, MSec, r)) throw EConvertError(STimeEncodeError);
  return r;
}

namespace {
TDateTime JoinDateTime(TDateTime Date, TDateTime Time) {
  // Before the epoch the time of day still counts forwards, away from the negative day.
  return Date < 0 ? Date - Time : Date + Time;
}
}  // namespace

TDateTime EncodeDateTime(int Year, int Month, int Day, int Hour, int Min, int Sec, int MSec) {
  const TDateTime date = EncodeDate(Year, Month, Day);
  return JoinDateTime(date, EncodeTime(Hour, Min, Sec, MSec));
}

TEncodedSecond EncodeSecond(int Year, int Month, int Day, int Hour, int Min, int Sec) {
  const TDateTime date = EncodeDate(Year, Month, Day);
  EncodeTime(Hour, Min, Sec, 0);  // raises as EncodeDateTime would
  return {date, ((Hour * 60 + Min) * 60 + Sec) * 1000};
}

TDateTime SecondToDateTime(const TEncodedSecond& Second, int MSec) {
  return JoinDateTime(Second.Date, double(Second.MSecOfDay + MSec) / double(kMSecsPerDay));
}

void DecodeDate(TDateTime Value, int& Year, int& Month, int& Day) {
  const TDecoded d = Decode(Value);
  Year = d.Year;
  Month = d.Month;
  Day = d.Day;
}

void DecodeTime(TDateTime Value, int& Hour, int& Min, int& Sec, int& MSec) {
  const TDecoded d = Decode(Value);
  Hour = d.Hour;
  Min = d.Min;
  Sec = d.Sec;
  MSec = d.MSec;
}

int DayOfWeek(TDateTime Value) {
  return Decode(Value).DayOfWeek;
}

// The local fields read once as UTC and once as local time: the difference is the offset,
// daylight saving time included (mktime decides it for the fields it is given).
int LocalUtcOffsetMinutes(TDateTime LocalTime) {
  const TDecoded d = Decode(LocalTime);
  if (d.Year <= 0) return 0;
  tm fields{};
  fields.tm_year = d.Year - 1900;
  fields.tm_mon = d.Month - 1;
  fields.tm_mday = d.Day;
  fields.tm_hour = d.Hour;
  fields.tm_min = d.Min;
  fields.tm_sec = d.Sec;
  fields.tm_isdst = -1;
  tm copy = fields;
  const time_t asUtc = timegm(&copy);
  const time_t asLocal = mktime(&fields);
  if (asUtc == time_t(-1) || asLocal == time_t(-1)) return 0;
  return int((asUtc - asLocal) / 60);
}

std::string FormatDateTime(std::string_view Fmt, TDateTime Value, const TFormatSettings& Settings) {
  return TDateFormatter(Value, Settings).Run(Fmt);
}

std::string FormatDateTime(std::string_view Fmt, TDateTime Value) {
  return FormatDateTime(Fmt, Value, FormatSettings);
}

std::string DateTimeToStr(TDateTime Value, const TFormatSettings& Settings) {
  return FormatDateTime("c", Value, Settings);
}
std::string DateToStr(TDateTime Value, const TFormatSettings& Settings) {
  return FormatDateTime("ddddd", Value, Settings);
}
std::string TimeToStr(TDateTime Value, const TFormatSettings& Settings) {
  return FormatDateTime("tt", Value, Settings);
}

std::string DateTimeToStr(TDateTime Value) {
  return DateTimeToStr(Value, FormatSettings);
}
std::string DateToStr(TDateTime Value) {
  return DateToStr(Value, FormatSettings);
}
std::string TimeToStr(TDateTime Value) {
  return TimeToStr(Value, FormatSettings);
}

}  // namespace kmrtl
