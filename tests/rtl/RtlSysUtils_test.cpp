// Integer conversions, against the Free Pascal run time's values.
#include <gtest/gtest.h>

#include "platform/rtl/RtlSysUtils.h"
#include "tests/rtl/RtlCases.h"

using RtlCases::TCase;

namespace {

// Where this run time follows the original Object Pascal one and fpc does not.
const std::map<std::string, std::string> kStrToIntDefDepartures = {
    // Overflow gives the default (64-bit fpc wraps to 32 bits).
    {"overflow_by_one", "7"},
    {"overflow", "7"},
    {"overflow_negative", "7"},
    {"hex_overflow", "7"},
    // Binary "%" and octal "&" prefixes are fpc's own.
    {"percent_binary", "7"},
    {"ampersand_octal", "7"},
};

class StrToIntDefCase : public testing::TestWithParam<TCase> {};

// The default 7 doubles as the failure mark: a case whose expected text is "7" is taken as
// refused, and TryStrToInt must then return false for it. "overflow" expects "7" and so demands
// false, while a valid input that converts to some other number demands true. A data case whose
// valid value is 7 would therefore fail here.
TEST_P(StrToIntDefCase, MatchesReference) {
  const TCase& c = GetParam();
  ASSERT_EQ(c.Inputs.size(), 1u) << "departure without a case";
  EXPECT_EQ(IntToStr(StrToIntDef(c.Inputs[0], 7)), c.Expected) << "'" << c.Inputs[0] << "'";
  int32_t v = 0;
  EXPECT_EQ(TryStrToInt(c.Inputs[0], v), c.Expected != "7");
}

INSTANTIATE_TEST_SUITE_P(Fpc, StrToIntDefCase,
                         testing::ValuesIn(RtlCases::Load("strtointdef", kStrToIntDefDepartures)),
                         RtlCases::CaseName);

TEST(StrToIntDefReference, DataFileIsComplete) {
  // A parameterised suite checks just the cases it is handed, so a shortened data file would go
  // unnoticed without this floor of 26 cases.
  EXPECT_GT(RtlCases::Load("strtointdef").size(), 25u);
}

TEST(StrToInt64, RangeAndHex) {
  struct Row {
    const char* Text;
    bool Ok;
    int64_t Value;
  };
  // Decimal text is held to the signed range, while hex text may fill all 64 bits as a pattern:
  // sixteen F digits give -1, and a seventeenth digit is refused. 0xFFFFFFFF stays 4294967295, as
  // bit 31 is not the sign here.
  const Row rows[] = {
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"$FFFFFFFFFFFFFFFF", true, -1},
      {"$7FFFFFFFFFFFFFFF", true, INT64_MAX},
      {"$10000000000000000", false, 0},
      {"0xFFFFFFFF", true, 4294967295},
      {"99999999999", true, 99999999999},
      {"%101", false, 0},
      {"&17", false, 0},
  };
  for (const Row& r : rows) {
    int64_t v = 0;
    EXPECT_EQ(TryStrToInt64(r.Text, v), r.Ok) << r.Text;
    if (r.Ok) {
      EXPECT_EQ(v, r.Value) << r.Text;
    }
  }
}

TEST(StrToInt, RaisesWithTheRunTimeText) {
  try {
    StrToInt("12x");
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "'12x' is not a valid integer value");
  }
  // One above INT32_MAX, so the 32-bit conversion has to raise instead of wrapping to a negative
  // number.
  EXPECT_THROW(StrToInt("2147483648"), EConvertError);
  EXPECT_EQ(StrToInt("$7FFFFFFF"), INT32_MAX);
  EXPECT_EQ(StrToInt64("-$1"), -1);
}

}  // namespace
