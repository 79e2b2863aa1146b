// Date encoding and decoding, FormatDateTime and the default date-time texts, against the
// Free Pascal run time's values.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/rtl/RtlSysUtils.h"
#include "tests/rtl/RtlCases.h"

using RtlCases::TCase;

namespace {

// Where this run time follows the original Object Pascal one and fpc does not.
const std::map<std::string, std::string> kFormatDepartures = {
    // "zz" gives two digits (fpc pads to three).
    {"msecs", "45 45 045"},
    {"msecs_small", "5 05 005"},
    // Letters that are no format letters are copied unchanged (fpc upper-cases them); era
    // letters are not supported and count as such.
    {"era_letters", "e ee g gg"},
    {"unknown_letters", "q j k w x"},
    {"quoted", "quoted dq 14:05ex14:05"},
    // After an hour only non-letters may stand between it and an "m" that means minutes:
    // a blank keeps minutes (fpc: month), a letter ends it (fpc: minutes), and "mmmm" after
    // an hour is minutes too (fpc: month name).
    {"minutes_after_hh_blank", "14 05"},
    {"month_after_letter", "14x03"},
    {"minutes_mmmm", "14 05"},
    // An "a" that starts no am/pm marker is an ordinary letter (fpc raises).
    {"incomplete_marker", "a3-p"},
    {"lone_a", "a"},
    // An hour is on the 12-hour clock when a marker follows it before the next hour letter
    // (fpc puts every hour of the format on it).
    {"twelve_hour_marker_after_hour", "23 11 pm"},
    // A NUL ends the format for the look-ahead of an hour too (fpc looks behind it).
    {"nul_hides_marker", "14"},
    // A date before 0001-01-01 has no month or day names (fpc reads outside its tables).
    {"before_year_one_names", "00-0-0 [|||]"},
    // The day of the week is that of the rounded date (fpc takes it from the unrounded day).
    {"negative_rounds_to_midnight", "1899-12-28 00:00:00.000 Thursday"},
    {"negative_rounds_to_midnight_near_epoch", "1899-12-29 00:00:00.000 Friday"},
};

const std::map<std::string, std::string> kDecodeDepartures = {
    // The day of the week is that of the rounded date (fpc takes it from the unrounded day:
    // Saturday with Sunday's date, Friday with Thursday's).
    {"rounds_to_next_day", "1899 12 31 0 0 0 0 1"},
    {"before_epoch_rounds_up", "1899 12 28 0 0 0 0 5"},
    {"negative_rounds_to_midnight_near_epoch", "1899 12 29 0 0 0 0 6"},
    // Before 0001-01-01 there is no day of the week either (fpc counts on backwards).
    {"before_year_one", "0 0 0 0 0 0 0 0"},
    {"before_year_one_noon", "0 0 0 12 0 0 0 0"},
    {"long_before_year_one", "0 0 0 6 0 0 0 0"},
};

// The data file writes a NUL byte of a format as the two characters "\0".
std::string Unescaped(std::string S) {
  for (size_t p; (p = S.find("\\0")) != std::string::npos;) S.replace(p, 2, 1, '\0');
  return S;
}

std::string Formatted(const std::string& Fmt, const std::string& Value,
                      const TFormatSettings& Settings) {
  try {
    return FormatDateTime(Unescaped(Fmt), RtlCases::ParseDate(Value), Settings);
  } catch (const EConvertError&) {
    return "!EConvertError";
  }
}

class FormatDateTimeCase : public testing::TestWithParam<TCase> {};

TEST_P(FormatDateTimeCase, MatchesReference) {
  const TCase& c = GetParam();
  ASSERT_EQ(c.Inputs.size(), 2u) << "departure without a case";
  EXPECT_EQ(Formatted(c.Inputs[0], c.Inputs[1], TFormatSettings()), c.Expected)
      << "FormatDateTime(\"" << c.Inputs[0] << "\", " << c.Inputs[1] << ")";
}

INSTANTIATE_TEST_SUITE_P(Fpc, FormatDateTimeCase,
                         testing::ValuesIn(RtlCases::Load("datetime", kFormatDepartures)),
                         RtlCases::CaseName);

// The same with another long time format: nested formats keep their own 12-hour clock.
class FormatDateTimeLongTimeCase : public testing::TestWithParam<TCase> {};

TEST_P(FormatDateTimeLongTimeCase, MatchesReference) {
  const TCase& c = GetParam();
  ASSERT_EQ(c.Inputs.size(), 3u) << "departure without a case";
  TFormatSettings settings;
  settings.LongTimeFormat = Unescaped(c.Inputs[0]);
  EXPECT_EQ(Formatted(c.Inputs[1], c.Inputs[2], settings), c.Expected)
      << "FormatDateTime(\"" << c.Inputs[1] << "\", " << c.Inputs[2] << ") with long time \""
      << c.Inputs[0] << "\"";
}

INSTANTIATE_TEST_SUITE_P(Fpc, FormatDateTimeLongTimeCase,
                         testing::ValuesIn(RtlCases::Load("datetime_longtime")),
                         RtlCases::CaseName);

class DecodeCase : public testing::TestWithParam<TCase> {};

TEST_P(DecodeCase, MatchesReference) {
  const TCase& c = GetParam();
  ASSERT_EQ(c.Inputs.size(), 1u) << "departure without a case";
  const TDateTime v = RtlCases::ParseFloat(c.Inputs[0]);
  int y, mo, d, h, mi, s, ms;
  DecodeDate(v, y, mo, d);
  DecodeTime(v, h, mi, s, ms);
  EXPECT_EQ(Format("%d %d %d %d %d %d %d %d", {y, mo, d, h, mi, s, ms, DayOfWeek(v)}), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(Fpc, DecodeCase,
                         testing::ValuesIn(RtlCases::Load("decode", kDecodeDepartures)),
                         RtlCases::CaseName);

class EncodeCase : public testing::TestWithParam<TCase> {};

TEST_P(EncodeCase, MatchesReference) {
  const TCase& c = GetParam();
  ASSERT_EQ(c.Inputs.size(), 1u);
  int p[7];
  ASSERT_EQ(std::sscanf(c.Inputs[0].c_str(), "%d %d %d %d %d %d %d", &p[0], &p[1], &p[2], &p[3],
                        &p[4], &p[5], &p[6]),
            7);
  if (c.Expected == "!EConvertError") {
    EXPECT_THROW(EncodeDateTime(p[0], p[1], p[2], p[3], p[4], p[5], p[6]), EConvertError);
    TDateTime unused;
    EXPECT_FALSE(TryEncodeDate(p[0], p[1], p[2], unused) &&
                 TryEncodeTime(p[3], p[4], p[5], p[6], unused));
  } else {
    EXPECT_NEAR(EncodeDateTime(p[0], p[1], p[2], p[3], p[4], p[5], p[6]),
                RtlCases::ParseFloat(c.Expected), 1e-9);
  }
}

INSTANTIATE_TEST_SUITE_P(Fpc, EncodeCase, testing::ValuesIn(RtlCases::Load("encode")),
                         RtlCases::CaseName);

TEST(DateTimeReference, DataFileIsComplete) {
  EXPECT_GT(RtlCases::Load("datetime").size(), 80u);
  EXPECT_GT(RtlCases::Load("datetime_longtime").size(), 4u);
  EXPECT_GT(RtlCases::Load("decode").size(), 10u);
  EXPECT_GT(RtlCases::Load("encode").size(), 15u);
}

// ---------------------------------------------------------------------------------------------

TEST(DecodeDateTime, EveryMillisecondStepRoundTrips) {
  // Steps of a prime number of milliseconds through a day, on either side of the epoch and
  // far from it: decoding gives back exactly what was encoded.
  for (int year : {1, 1899, 1900, 2026, 9999}) {
    for (int ms = 0; ms < 86400000; ms += 9973) {
      const int h = ms / 3600000, mi = ms / 60000 % 60, s = ms / 1000 % 60, z = ms % 1000;
      const TDateTime v = EncodeDateTime(year, 12, 29, h, mi, s, z);
      int y2, mo2, d2, h2, mi2, s2, z2;
      DecodeDate(v, y2, mo2, d2);
      DecodeTime(v, h2, mi2, s2, z2);
      ASSERT_EQ(std::vector<int>({y2, mo2, d2, h2, mi2, s2, z2}),
                std::vector<int>({year, 12, 29, h, mi, s, z}))
          << "value " << v;
    }
  }
}

TEST(DecodeDateTime, NeverGivesAThousandMilliseconds) {
  for (double frac : {0.9999999999, 0.99999999999999, 0.5 - 1e-12, 1.0 / 3, 2.0 / 3}) {
    for (double day : {-3.0, 0.0, 46088.0}) {
      const TDateTime v = day < 0 ? day - frac : day + frac;
      int h, mi, s, z;
      DecodeTime(v, h, mi, s, z);
      EXPECT_LT(z, 1000);
      EXPECT_LT(s, 60);
      EXPECT_LT(mi, 60);
      EXPECT_LT(h, 24);
      const std::string text = FormatDateTime("hh:nn:ss.zzz", v);
      EXPECT_EQ(text.size(), 12u) << text;
    }
  }
}

TEST(DecodeDateTime, NonFiniteValuesDecodeAsTheEpoch) {
  for (double v : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    int y, mo, d;
    DecodeDate(v, y, mo, d);
    EXPECT_EQ(y * 10000 + mo * 100 + d, 18991230);
  }
}

TEST(EncodeDateTime, LeapYears) {
  struct Row {
    int Year;
    bool Leap;
  };
  for (Row r :
       {Row{1900, false}, Row{2000, true}, Row{2024, true}, Row{2026, false}, Row{2100, false}}) {
    EXPECT_EQ(IsLeapYear(r.Year), r.Leap) << r.Year;
    EXPECT_EQ(DaysInMonth(r.Year, 2), r.Leap ? 29 : 28) << r.Year;
  }
  EXPECT_EQ(DaysInMonth(2026, 4), 30);
  EXPECT_EQ(DaysInMonth(2026, 13), 0);
}

TEST(EncodeDateTime, ErrorTexts) {
  try {
    EncodeDate(2026, 2, 30);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Invalid argument to date encode");
  }
  try {
    EncodeTime(25, 0, 0, 0);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Invalid argument to time encode");
  }
}

// The clock encodes a second once and adds the milliseconds: every millisecond of these
// seconds must give exactly the double the full encoder gives.
TEST(EncodeSecond, SameValueAsEncodeDateTime) {
  struct Row {
    int Year, Month, Day, Hour, Min, Sec;
  };
  for (Row r :
       {Row{2026, 12, 25, 0, 0, 0}, Row{2026, 12, 24, 23, 59, 59}, Row{2024, 2, 29, 0, 0, 0},
        Row{2024, 2, 29, 23, 59, 59}, Row{2000, 2, 29, 12, 30, 45}, Row{2023, 2, 28, 23, 59, 59},
        Row{2024, 3, 1, 0, 0, 0}, Row{1899, 12, 30, 0, 0, 0}, Row{1899, 12, 29, 23, 59, 59},
        Row{1, 1, 1, 0, 0, 0}, Row{9999, 12, 31, 23, 59, 59}, Row{2038, 1, 19, 3, 14, 7}}) {
    const TEncodedSecond second = EncodeSecond(r.Year, r.Month, r.Day, r.Hour, r.Min, r.Sec);
    for (int ms = 0; ms < 1000; ++ms)
      ASSERT_EQ(SecondToDateTime(second, ms),
                EncodeDateTime(r.Year, r.Month, r.Day, r.Hour, r.Min, r.Sec, ms))
          << r.Year << '-' << r.Month << '-' << r.Day << ' ' << r.Hour << ':' << r.Min << ':'
          << r.Sec << '.' << ms;
  }
  EXPECT_THROW(EncodeSecond(2026, 2, 29, 0, 0, 0), EConvertError);
  EXPECT_THROW(EncodeSecond(2026, 1, 1, 24, 0, 0), EConvertError);
}

TEST(DayOfWeek, AWeekAroundTheEpoch) {
  // 1899-12-30 was a Saturday; Sunday is 1.
  const int expected[] = {1, 2, 3, 4, 5, 6, 7, 1, 2, 3, 4, 5, 6, 7};
  for (int i = 0; i < 14; ++i) {
    const TDateTime v = EncodeDate(1899, 12, 24) + i;
    EXPECT_EQ(DayOfWeek(v < 0 ? v - 0.75 : v + 0.75), expected[i]) << i;
  }
}

// ---------------------------------------------------------------------------------------------

TEST(DateTimeToStr, DefaultTexts) {
  const TDateTime v = EncodeDateTime(2026, 12, 22, 16, 56, 32, 999);
  EXPECT_EQ(DateTimeToStr(v), "2026-12-22 16:56:32");
  EXPECT_EQ(DateToStr(v), "2026-12-22");
  EXPECT_EQ(TimeToStr(v), "16:56:32");
  EXPECT_EQ(DateTimeToStr(EncodeDate(2026, 12, 22)), "2026-12-22");
  EXPECT_EQ(DateTimeToStr(EncodeTime(0, 0, 1, 0)), "1899-12-30 00:00:01");
}

TEST(DateTimeToStr, FollowsTheSettings) {
  TFormatSettings s;
  s.DateSeparator = '/';
  s.TimeSeparator = '.';
  s.ShortDateFormat = "dd/mm/yyyy";
  s.LongTimeFormat = "hh:nn:ss";
  const TDateTime v = EncodeDateTime(2026, 3, 7, 9, 5, 1, 0);
  EXPECT_EQ(DateTimeToStr(v, s), "07/03/2026 09.05.01");
  EXPECT_EQ(DateToStr(v, s), "07/03/2026");
  EXPECT_EQ(TimeToStr(v, s), "09.05.01");

  const TFormatSettings saved = FormatSettings;
  FormatSettings = s;
  const std::string global = DateTimeToStr(v);
  FormatSettings = saved;
  EXPECT_EQ(global, "07/03/2026 09.05.01");
}

TEST(FormatDateTime, SeparatorsCanBeEmpty) {
  TFormatSettings s;
  s.DateSeparator = '\0';
  s.TimeSeparator = '\0';
  EXPECT_EQ(FormatDateTime("yyyy/mm/dd hh:nn", EncodeDateTime(2026, 3, 7, 9, 5, 0, 0), s),
            "20260307 0905");
}

TEST(FormatDateTime, SelfReferringSettingsStop) {
  // Formats nest two levels deep at most, so settings that name themselves cannot loop.
  TFormatSettings s;
  s.ShortDateFormat = "c";
  s.LongTimeFormat = "tt";
  s.LongDateFormat = "dddddd";
  const TDateTime v = EncodeDateTime(2026, 3, 7, 9, 5, 0, 0);
  EXPECT_EQ(FormatDateTime("c", v, s), "  ");
  EXPECT_EQ(FormatDateTime("[dddddd]", v, s), "[]");
}

TEST(FormatDateTime, LongMonthAndDayNamesFromSettings) {
  TFormatSettings s;
  s.LongMonthNames[2] = "März";
  s.ShortDayNames[6] = "Sa";
  EXPECT_EQ(FormatDateTime("ddd d. mmmm", EncodeDate(2026, 3, 7), s), "Sa 7. März");
}

}  // namespace
