// VarToStr and the typed reads of TVariant.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/rtl/RtlVariants.h"
#include "tests/rtl/RtlCases.h"

using RtlCases::TCase;

namespace {

// Where this run time follows the original Object Pascal one and fpc does not.
const std::map<std::string, std::string> kDepartures = {
    // Below 1E-4 FloatToStr switches to the exponent form.
    {"float_small", "1E-5"},
};

class VarToStrCase : public testing::TestWithParam<TCase> {};

// VarToStr and AsString are held to the same expected text, so a change to one that leaves out the
// other shows up here.
TEST_P(VarToStrCase, MatchesReference) {
  const TCase& c = GetParam();
  // Ends the test before Inputs[0] is read, which an entry with no input would not have.
  ASSERT_EQ(c.Inputs.size(), 1u) << "departure without a case";
  RtlCases::TArgs args(c.Inputs[0]);
  EXPECT_EQ(VarToStr(args.FirstVariant()), c.Expected);
  EXPECT_EQ(args.FirstVariant().AsString(), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(Fpc, VarToStrCase,
                         testing::ValuesIn(RtlCases::Load("vartostr", kDepartures)),
                         RtlCases::CaseName);

struct TTextRow {
  const char* Name;
  TVariant Value;
  const char* Expected;
};

TEST(VarToStr, EveryKindOfValue) {
  // The texts pin down the formatting rules: a third shows 15 significant digits, and a date whose
  // time is zero shows no time part. For -1.25 the whole part steps one day back from 1899-12-30
  // and the fraction still counts forward, so 0.25 of a day gives 06:00 on 1899-12-29.
  const TTextRow rows[] = {
      {"empty", TVariant(), ""},
      {"null", TVariant::Null(), ""},
      {"int32_min", TVariant(int32_t(INT32_MIN)), "-2147483648"},
      {"uint32_max", TVariant(uint32_t(UINT32_MAX)), "4294967295"},
      {"int64_max", TVariant(int64_t(INT64_MAX)), "9223372036854775807"},
      {"double_third", TVariant(1.0 / 3), "0.333333333333333"},
      {"double_large", TVariant(1.5e20), "1.5E20"},
      {"double_nan", TVariant(std::nan("")), "NAN"},
      {"date_only", TVariant::FromDate(EncodeDate(2026, 12, 22)), "2026-12-22"},
      {"date_time", TVariant::FromDate(EncodeDateTime(2026, 12, 22, 16, 56, 32, 0)),
       "2026-12-22 16:56:32"},
      {"date_before_epoch", TVariant::FromDate(-1.25), "1899-12-29 06:00:00"},
      {"true", TVariant(true), "True"},
      {"false", TVariant(false), "False"},
      {"string", TVariant("text"), "text"},
  };
  for (const TTextRow& r : rows) EXPECT_EQ(VarToStr(r.Value), r.Expected) << r.Name;
}

TEST(VarToStr, ReferencesHaveNoText) {
  TObject obj;
  EXPECT_THROW(VarToStr(TVariant(&obj)), EVariantError);
  // The interface held here is null and still raises: the kind of the value decides, not whether
  // it points to something.
  EXPECT_THROW(VarToStr(TVariant(TIntfPtr<IInterface>())), EVariantError);
}

TEST(TVariant, TypedReads) {
  // Text is parsed by the integer rules, "$" hex included. True counts as -1, and 2.75 gives 2
  // because the fraction is dropped, not rounded.
  EXPECT_EQ(TVariant("42").AsInt64(), 42);
  EXPECT_EQ(TVariant("$10").AsInt64(), 16);
  EXPECT_EQ(TVariant(true).AsInt64(), -1);
  EXPECT_EQ(TVariant(2.75).AsInt64(), 2);
  EXPECT_EQ(TVariant("2.5").AsDouble(), 2.5);
  EXPECT_EQ(TVariant(int32_t(3)).AsDouble(), 3.0);
  EXPECT_TRUE(TVariant("TRUE").AsBoolean());
  EXPECT_FALSE(TVariant("false").AsBoolean());
  // Besides the words, in either case, numeric text is read as a boolean; other words such as
  // "yes" raise.
  EXPECT_TRUE(TVariant("-1").AsBoolean());
  EXPECT_FALSE(TVariant(int64_t(0)).AsBoolean());
  EXPECT_THROW(TVariant("x").AsInt64(), EVariantError);
  EXPECT_THROW(TVariant("1,5").AsDouble(), EVariantError);
  EXPECT_THROW(TVariant("yes").AsBoolean(), EVariantError);
  // An empty variant has a text, the empty one, but no number, so this typed read raises where
  // VarToStr does not.
  EXPECT_THROW(TVariant().AsInt64(), EVariantError);
  try {
    TVariant::Null().AsDouble();
    FAIL();
  } catch (const EVariantError& e) {
    EXPECT_EQ(e.Message(), "Invalid variant type conversion");
  }
}

}  // namespace
