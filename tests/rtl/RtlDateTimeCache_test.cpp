// The cached FormatDateTime against FormatDateTime itself, for formats that show the
// milliseconds in every way and times that walk across seconds, days and years.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "platform/rtl/RtlDateTimeCache.h"

namespace {

const char* const kFormats[] = {
    "yyyy-mm-dd hh:nn:ss.zzz",
    "hh:mm:ss.zzz",
    "zzz",
    "z",
    "zz",
    "zzzz",
    "zzzzzz",
    "zzz zzz",
    "hh:nn:ss",
    "c",
    "ddddd tt",
    "dddd mmmm",
    "am/pm h:n:s.zzz",
    "'zzz' zzz",
    "\"z\"z",
    "",
    "s.z",
    "yyyymmddhhnnsszzz",
    "zzz\"x\"zzz",
    // Bytes that a JSON string escapes.
    "'\"'hh:nn:ss.zzz",
    "zzz'\\'",
    "'\xC3\xBC' zzz",
    "'\t'ss",
    // Longer than the cache keeps, as format and as text.
    "yyyy-mm-dd hh:nn:ss.zzz yyyy-mm-dd hh:nn:ss.zzz yyyy-mm-dd hh:nn:ss.zzz",
    "dddd mmmm dddd mmmm dddd mmmm dddd mmmm dddd mmmm zzz",
};

// The bytes outside 0x20-0x7F and those two that a JSON string escapes.
const std::string kEscaped = [] {
  std::string bytes = "\"\\";
  for (int b = 0; b < 256; ++b)
    if (b < 0x20 || b >= 0x80) bytes += char(b);
  return bytes;
}();

TEST(FormatDateTimeCached, SameBytesAsFormatDateTime) {
  std::mt19937_64 random(7);
  const TDateTime starts[] = {
      EncodeDateTime(2026, 12, 31, 23, 59, 58, 990), EncodeDateTime(2024, 2, 29, 11, 59, 59, 500),
      EncodeDateTime(1899, 12, 30, 0, 0, 0, 0), EncodeDateTime(9999, 12, 31, 23, 59, 59, 0)};
  for (const char* fmt : kFormats) {
    for (TDateTime start : starts) {
      TDateTime t = start;
      for (int i = 0; i < 400; ++i) {
        const std::string expected = FormatDateTime(fmt, t);
        ASSERT_EQ(FormatDateTimeCached(fmt, t), expected)
            << "format \"" << fmt << "\" at " << FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", t);
        std::string appended = "x";
        const bool plain = AppendDateTimeCached(appended, fmt, t);
        ASSERT_EQ(appended, "x" + expected);
        ASSERT_EQ(plain, expected.find_first_of(kEscaped) == std::string::npos) << fmt;
        // Mostly within the second, now and then into the next one, sometimes back.
        int step = int(random() % 40) - 4;
        t += double(step) / 86400000.0 + (i % 97 == 0 ? 1.0 / 86400 : 0);
      }
    }
  }
}

TEST(FormatDateTimeCached, TimesOutsideTheCalendarGoStraightThrough) {
  for (TDateTime t : {-1.25, -0.0001, 1e7, std::numeric_limits<double>::quiet_NaN(),
                      std::numeric_limits<double>::infinity()})
    EXPECT_EQ(FormatDateTimeCached("yyyy-mm-dd hh:nn:ss.zzz", t),
              FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", t));
  // Halfway between two milliseconds the run time breaks the tie.
  TDateTime t = EncodeDateTime(2026, 1, 2, 3, 4, 5, 6);
  for (int ms = 0; ms < 8; ++ms) {
    TDateTime half = t + (ms + 0.5) / 86400000.0;
    EXPECT_EQ(FormatDateTimeCached("hh:nn:ss.zzz", half), FormatDateTime("hh:nn:ss.zzz", half));
  }
  // More formats than the cache holds, used in turn.
  for (int round = 0; round < 3; ++round)
    for (const char* fmt : kFormats)
      EXPECT_EQ(FormatDateTimeCached(fmt, t), FormatDateTime(fmt, t));
}

// The milliseconds in integer steps against the same rounding done with libm, at the edges of
// milliseconds, seconds and days, halfway between milliseconds and across the calendar.
TEST(DateTimeMSecs, SameValueAsTheFloatingForm) {
  auto reference = [](TDateTime Value) -> int64_t {
    if (!(Value >= 0 && Value <= 2958465)) return -1;
    const double days = std::trunc(Value);
    const double ms = (Value - days) * 86400000;
    if (std::fabs(ms - std::floor(ms) - 0.5) < 1e-6) return -1;
    return int64_t(days) * 86400000 + std::llround(ms);
  };
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::vector<TDateTime> values = {0,       std::numeric_limits<double>::denorm_min(),
                                   -0.0,    -std::numeric_limits<double>::denorm_min(),
                                   2958465, std::nextafter(2958465.0, kInf),
                                   2958466, std::numeric_limits<double>::quiet_NaN(),
                                   kInf,    -kInf,
                                   1e300,   -1};
  const TDateTime starts[] = {0, 1, 46378.999, 2958464.99999,
                              EncodeDateTime(2026, 12, 31, 23, 59, 59, 998)};
  for (TDateTime start : starts)
    for (int ms = 0; ms < 3000; ++ms)
      for (double part : {0.0, 0.5, 0.5 - 1e-6, 0.5 + 1e-6, 0.5 - 2e-6, 0.5 + 2e-6, 0.9999999}) {
        const TDateTime v =
            std::trunc(start) + (std::fmod(start, 1) * 86400000 + ms + part) / 86400000;
        for (TDateTime w : {v, std::nextafter(v, -kInf), std::nextafter(v, kInf)})
          values.push_back(w);
      }
  for (double day : {1.0, 2.0, 46379.0, 2958465.0})
    for (double v = day, n = 0; n < 4; ++n) values.push_back(v = std::nextafter(v, -kInf));
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> anyTime(0, 2958465);
  for (int i = 0; i < 100000; ++i) values.push_back(anyTime(random));
  for (TDateTime v : values) ASSERT_EQ(DateTimeMSecs(v), reference(v)) << std::hexfloat << v;
}

}  // namespace
