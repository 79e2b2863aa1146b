// Placeholder date and time routines. The complete implementation replaces this file.
#include <cmath>
#include <cstdio>

#include "platform/rtl/RtlSysUtils.h"

namespace {
// Days from 0001-01-01 (civil, proleptic Gregorian) to 1899-12-30.
constexpr int64_t kOleEpochDays = 693594;

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;  // days since 1970-01-01
}
}  // namespace

TDateTime EncodeDate(int Year, int Month, int Day) {
  return double(DaysFromCivil(Year, unsigned(Month), unsigned(Day)) + 25569);
}

TDateTime EncodeTime(int Hour, int Min, int Sec, int MSec) {
  return (((Hour * 60.0 + Min) * 60.0 + Sec) * 1000.0 + MSec) / 86400000.0;
}

TDateTime EncodeDateTime(int Year, int Month, int Day, int Hour, int Min, int Sec, int MSec) {
  return EncodeDate(Year, Month, Day) + EncodeTime(Hour, Min, Sec, MSec);
}

void DecodeDate(TDateTime Value, int& Year, int& Month, int& Day) {
  int64_t z = int64_t(std::floor(Value)) - 25569 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  Day = int(doy - (153 * mp + 2) / 5 + 1);
  Month = int(mp < 10 ? mp + 3 : mp - 9);
  Year = int(y + (Month <= 2));
}

void DecodeTime(TDateTime Value, int& Hour, int& Min, int& Sec, int& MSec) {
  int64_t ms = int64_t(std::llround(std::fabs(Value - std::trunc(Value)) * 86400000.0));
  if (ms >= 86400000) ms = 86399999;
  Hour = int(ms / 3600000);
  Min = int(ms / 60000 % 60);
  Sec = int(ms / 1000 % 60);
  MSec = int(ms % 1000);
}

int DayOfWeek(TDateTime Value) { return int((int64_t(std::floor(Value)) - 1) % 7 + 7) % 7 + 1; }

std::string FormatDateTime(std::string_view Fmt, TDateTime Value, const TFormatSettings&) {
  int y, mo, d, h, mi, s, ms;
  DecodeDate(Value, y, mo, d);
  DecodeTime(Value, h, mi, s, ms);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", y, mo, d, h, mi, s, ms);
  (void)Fmt;
  return buf;
}

std::string FormatDateTime(std::string_view Fmt, TDateTime Value) {
  return FormatDateTime(Fmt, Value, FormatSettings);
}

std::string DateToStr(TDateTime Value) { return FormatDateTime(FormatSettings.ShortDateFormat, Value); }
std::string TimeToStr(TDateTime Value) { return FormatDateTime(FormatSettings.LongTimeFormat, Value); }
std::string DateTimeToStr(TDateTime Value) { return FormatDateTime("c", Value); }
