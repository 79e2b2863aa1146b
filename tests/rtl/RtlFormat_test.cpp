// Format, FloatToStr, FloatToStrF and StrToFloat, against the Free Pascal run time's values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "platform/rtl/RtlSysUtils.h"
#include "tests/rtl/RtlCases.h"

using RtlCases::TArgs;
using RtlCases::TCase;

namespace {

// Where this run time follows the original Object Pascal one and fpc does not.
const std::map<std::string, std::string> kFormatDepartures = {
    // %e and %g without a precision give 15 significant digits (fpc 17).
    {"e_default", "1.23450000000000E+003"},
    {"e_zero", "0.00000000000000E+000"},
    {"e_negative_tiny", "-1.00000000000000E-300"},
    {"e_large", "1.00000000000000E+100"},
    {"e_upper_case", "2.50000000000000E+000"},
    {"g_tenth", "0.1"},
    {"g_third", "0.333333333333333"},
    {"g_small_digits", "0.000123456"},
    {"g_1e15", "1E15"},
    {"g_sixteen_digits", "1.23456789012346E15"},
    {"g_eighteen_digits", "1.23456789012346E17"},
    {"g_denormal", "4.94065645841247E-324"},
    {"g_max", "1.79769313486232E308"},
    // Below 1E-4 %g switches to the exponent form (fpc writes 0.000010000000000000001).
    {"g_below_1e4", "1E-5"},
    // NaN and infinity print as NAN, INF, -INF (fpc: Nan, +Inf, -Inf, and "+,Inf" for %n).
    {"e_infinity", "INF"},
    {"f_infinity", "INF"},
    {"f_negative_infinity", "-INF"},
    {"f_nan", "NAN"},
    {"f_infinity_width", "   INF|"},
    {"g_nan", "NAN"},
    {"n_infinity", "INF"},
    // An unknown directive, a lone or trailing '%' and flags the run time does not know
    // raise (fpc drops them silently).
    {"trailing_percent", "!EConvertError"},
    {"lone_percent", "!EConvertError"},
    {"unknown_directive", "!EConvertError"},
    {"blank_flag", "!EConvertError"},
    {"plus_flag", "!EConvertError"},
    // "-1:" is a left-justified width of 1 followed by ':', which is no directive.
    {"index_negative", "!EConvertError"},
    // %n caps its decimals at 18, as %f and %m do (fpc 17).
    {"n_precision_huge", "1.500000000000000000"},
};

const std::map<std::string, std::string> kSettingsDepartures = {
    // Negative zero prints no sign in every layout (fpc writes "($0)" without decimals).
    {"neg_zero", "$0"},
};

const std::map<std::string, std::string> kFloatDepartures = {
    // Below 1E-4 FloatToStr switches to the exponent form.
    {"below_1e4", "1E-5"}, {"below_1e4_digits", "1.23E-5"}, {"nan", "NAN"},
    {"infinity", "INF"},   {"negative_infinity", "-INF"},
};

// Runs F and gives its result, or "!EConvertError" (and checks the message) when it raises.
template <class F>
std::string Outcome(F&& Call, const std::string& Message) {
  try {
    return Call();
  } catch (const EConvertError& E) {
    if (!Message.empty()) {
      EXPECT_EQ(E.Message(), Message);
    }
    return "!EConvertError";
  }
}

std::string InvalidFormatText(const std::string& Fmt) {
  return "Format '" + Fmt + "' invalid or incompatible with argument";
}

class FormatCase : public testing::TestWithParam<TCase> {};

TEST_P(FormatCase, MatchesReference) {
  const TCase& c = GetParam();
  ASSERT_EQ(c.Inputs.size(), 2u) << "departure without a case";
  const std::string& fmt = c.Inputs[0];
  TArgs args(c.Inputs[1]);
  TFormatSettings settings;
  EXPECT_EQ(Outcome([&] { return Format(fmt, args.Recs(), settings); }, InvalidFormatText(fmt)),
            c.Expected)
      << "Format(\"" << fmt << "\", " << c.Inputs[1] << ")";
}

// The appending form behind text already there: the same bytes, and on an error the text as
// it was.
TEST_P(FormatCase, AppendedBehindText) {
  const TCase& c = GetParam();
  ASSERT_EQ(c.Inputs.size(), 2u);
  TArgs args(c.Inputs[1]);
  TFormatSettings settings;
  std::string text = "50%|";
  const std::string outcome = Outcome(
      [&] {
        AppendFormat(text, c.Inputs[0], args.Recs(), settings);
        return text.substr(4);
      },
      "");
  EXPECT_EQ(outcome, c.Expected);
  if (outcome == "!EConvertError") {
    EXPECT_EQ(text, "50%|");
  }
}

// The thread's text is one holder's at a time: a holder taken inside another gets its own,
// and a long text is not kept for the thread.
// A holder taken by a thread-local destructor that runs after the thread's texts are gone
// gets a text of its own, never one of theirs.
struct TFormatAtThreadEnd {
  std::string* Out = nullptr;
  ~TFormatAtThreadEnd() {
    TFormatText late;
    AppendFormat(late.Text(), "late %d", {7});
    if (Out) *Out = late.Text();
  }
};

TEST(FormatText, HolderTakenAfterTheThreadsTextsAreGone) {
  std::string seen;
  std::thread([&] {
    // Made before the thread's texts, so destroyed after them.
    thread_local TFormatAtThreadEnd atEnd;
    atEnd.Out = &seen;
    TFormatText first;
    AppendFormat(first.Text(), "first %d", {1});
    EXPECT_EQ(first.Text(), "first 1");
  }).join();
  EXPECT_EQ(seen, "late 7");
}

TEST(FormatText, OneHolderAtATimeAndLongTextsNotKept) {
  std::string* reused = nullptr;
  {
    TFormatText outer;
    reused = &outer.Text();
    AppendFormat(outer.Text(), "a%d", {1});
    {
      TFormatText inner;
      EXPECT_NE(&inner.Text(), reused);
      AppendFormat(inner.Text(), "b%d", {2});
      EXPECT_EQ(inner.Text(), "b2");
    }
    EXPECT_EQ(outer.Text(), "a1");
    outer.Text().append(100000, 'x');
  }
  TFormatText again;
  EXPECT_EQ(&again.Text(), reused);
  EXPECT_EQ(again.Text(), "");
  EXPECT_LT(again.Text().capacity(), 100000u);
  std::string other;
  std::thread([&] {
    TFormatText there;
    AppendFormat(there.Text(), "%s", {"t"});
    other = there.Text();
    EXPECT_NE(&there.Text(), reused);
  }).join();
  EXPECT_EQ(other, "t");
}

// A format string held in the thread's text leaves the message's text free for the thread.
TEST(FormatText, EachUseHasATextOfItsOwn) {
  std::string* message = nullptr;
  std::string* formatString = nullptr;
  {
    TFormatText m;
    message = &m.Text();
  }
  {
    TFormatText f(TFormatText::fuFormatString);
    formatString = &f.Text();
    f.Text() = "f %d";
    TFormatText m;
    EXPECT_EQ(&m.Text(), message);
    AppendFormat(m.Text(), f.Text(), {1});
    EXPECT_EQ(m.Text(), "f 1");
    TFormatText again(TFormatText::fuFormatString);
    EXPECT_NE(&again.Text(), formatString);
  }
  EXPECT_NE(message, formatString);
  TFormatText f(TFormatText::fuFormatString);
  EXPECT_EQ(&f.Text(), formatString);
}

INSTANTIATE_TEST_SUITE_P(Fpc, FormatCase,
                         testing::ValuesIn(RtlCases::Load("format", kFormatDepartures)),
                         RtlCases::CaseName);

class FormatSettingsCase : public testing::TestWithParam<TCase> {};

TEST_P(FormatSettingsCase, MatchesReference) {
  const TCase& c = GetParam();
  ASSERT_EQ(c.Inputs.size(), 7u);
  TFormatSettings s;
  s.DecimalSeparator = c.Inputs[0][0];
  s.ThousandSeparator = c.Inputs[1] == "#0" ? '\0' : c.Inputs[1][0];
  s.CurrencyString = c.Inputs[2];
  s.CurrencyFormat = uint8_t(std::stoi(c.Inputs[3]));
  s.NegCurrFormat = uint8_t(std::stoi(c.Inputs[4]));
  TArgs args(c.Inputs[6]);
  EXPECT_EQ(Format(c.Inputs[5], args.Recs(), s), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(Fpc, FormatSettingsCase,
                         testing::ValuesIn(RtlCases::Load("format_settings", kSettingsDepartures)),
                         RtlCases::CaseName);

class FloatToStrCase : public testing::TestWithParam<TCase> {};

TEST_P(FloatToStrCase, MatchesReference) {
  const TCase& c = GetParam();
  ASSERT_EQ(c.Inputs.size(), 1u) << "departure without a case";
  EXPECT_EQ(FloatToStr(RtlCases::ParseFloat(c.Inputs[0])), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(Fpc, FloatToStrCase,
                         testing::ValuesIn(RtlCases::Load("float", kFloatDepartures)),
                         RtlCases::CaseName);

TEST(FormatReference, DataFileIsComplete) {
  EXPECT_GT(RtlCases::Load("format").size(), 150u);
  EXPECT_GT(RtlCases::Load("format_settings").size(), 20u);
  EXPECT_GT(RtlCases::Load("float").size(), 20u);
}

// ---------------------------------------------------------------------------------------------

TEST(Format, BracedListsOfMixedValues) {
  const std::string name = "file";
  EXPECT_EQ(Format("%s: %d of %u, %.1f%% at %x", {name, 3, uint32_t(7), 42.25, 255}),
            "file: 3 of 7, 42.3% at FF");
  EXPECT_EQ(Format("%s/%s", {"a", 'b'}), "a/b");
  EXPECT_EQ(Format("%d", {int64_t(1) << 40}), "1099511627776");
  EXPECT_EQ(Format("%u", {uint64_t(18446744073709551615u)}), "18446744073709551615");
}

TEST(Format, DefaultOverloadUsesProcessSettings) {
  const TFormatSettings saved = FormatSettings;
  FormatSettings.DecimalSeparator = ',';
  FormatSettings.ThousandSeparator = '.';
  const std::string r = Format("%.2f %n %g", {1.5, 1234.5, 0.25});
  const std::string f = FloatToStr(0.5);
  FormatSettings = saved;
  EXPECT_EQ(r, "1,50 1.234,50 0,25");
  EXPECT_EQ(f, "0,5");
}

TEST(Format, PointerUsesSixteenDigits) {
  int x = 0;
  const std::string r = Format("%p", {static_cast<const void*>(&x)});
  EXPECT_EQ(r.size(), 16u);
  EXPECT_EQ(r, IntToHex(int64_t(reinterpret_cast<uintptr_t>(&x)), 16));
}

TEST(Format, ExceptionConstructorFormats) {
  EConvertError e(SInvalidFormat, {std::string("%q")});
  EXPECT_EQ(e.Message(), "Format '%q' invalid or incompatible with argument");
  EXPECT_EQ(EListError(SListIndexError, {5}).Message(), "List index out of bounds (5)");
}

TEST(Format, HugeWidthsAndPrecisionsAreRefused) {
  // Up to 2^20 characters of filling are made; more is taken for a broken format.
  EXPECT_EQ(Format("%1048576d", {1}).size(), 1048576u);
  for (const char* fmt : {"%99999999999d", "%1048577d", "%.1048577d", "%.1048577x", "%1048577s"})
    EXPECT_THROW(Format(fmt, {1}), EConvertError) << fmt;
  EXPECT_THROW(Format("%.1048577u", {uint32_t(1)}), EConvertError);
  EXPECT_THROW(Format("%*d", {2000000, 1}), EConvertError);
  EXPECT_THROW(Format("%-*s", {-2000000, "a"}), EConvertError);
  EXPECT_THROW(Format("%.*d", {-2000000, 1}), EConvertError);
}

TEST(Format, HugePrecisionsThatOnlyCutAreCapped) {
  // A precision that can only shorten a text or choose digits allocates nothing.
  const std::string big(3000000, 'x');
  EXPECT_EQ(Format("%.2000000s", {big}).size(), 2000000u);
  EXPECT_EQ(Format("%.99999999999s|%.*s", {"abc", -2000000, "de"}), "abc|de");
  EXPECT_EQ(Format("%.*f %.*e", {2000000, 0.5, 2000000, 0.5}),
            "0.500000000000000000 5.0000000000000000E-001");
}

TEST(Format, RoundsFromTheExactBinaryValue) {
  struct Row {
    const char* Fmt;
    double Value;
    const char* Expected;
  };
  const Row rows[] = {
      {"%.1f", 0.25, "0.3"},  // an exact tie goes away from zero
      {"%.1f", -0.25, "-0.3"},      {"%.0f", 0.5, "1"},
      {"%.0f", 1.5, "2"},           {"%.1f", 0.35, "0.3"},  // stored as 0.34999999999999997779...
      {"%.3f", 1.0005, "1.000"},                            // stored as 1.000499999999999989...
      {"%.3e", 9.995, "9.99E+000"},                         // stored as 9.99499999999999921...
      {"%.15g", 0.1 + 0.2, "0.3"},  {"%.17g", 0.1 + 0.2, "0.30000000000000004"},
      {"%.2f", 0.045, "0.04"},  // stored as 0.04499999999999999833...
  };
  for (const Row& r : rows)
    EXPECT_EQ(Format(r.Fmt, {r.Value}), r.Expected) << r.Fmt << " " << r.Value;
}

TEST(Format, FixedFormOfHugeValuesIsExact) {
  const std::string s = Format("%.2f", {1e300});
  EXPECT_EQ(s.size(), 304u);  // 301 integral digits, the point, two decimals
  EXPECT_EQ(s.substr(0, 24), "100000000000000005250476");
  EXPECT_EQ(s.substr(301), ".00");
}

// ---------------------------------------------------------------------------------------------

TEST(FloatToStrF, EachFormat) {
  TFormatSettings s;
  EXPECT_EQ(FloatToStrF(1234.5, ffGeneral, 15, 0, s), "1234.5");
  EXPECT_EQ(FloatToStrF(1234.5, ffExponent, 4, 0, s), "1.235E+003");
  EXPECT_EQ(FloatToStrF(1234.5, ffFixed, 15, 3, s), "1234.500");
  EXPECT_EQ(FloatToStrF(1234.5, ffNumber, 15, 1, s), "1,234.5");
  EXPECT_EQ(FloatToStrF(-1234.5, ffCurrency, 15, 2, s), "($1,234.50)");
}

struct TFloatParse {
  const char* Name;
  const char* Text;
  char Separator;
  bool Ok;
  double Value;
};

class StrToFloatCase : public testing::TestWithParam<TFloatParse> {};

TEST_P(StrToFloatCase, Parses) {
  const TFloatParse& p = GetParam();
  TFormatSettings s;
  s.DecimalSeparator = p.Separator;
  double v = -99;
  EXPECT_EQ(TryStrToFloat(p.Text, v, s), p.Ok);
  if (p.Ok) {
    EXPECT_EQ(v, p.Value);
  } else {
    EXPECT_EQ(v, -99) << "the output is left alone on failure";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StrToFloatCase,
    testing::Values(
        TFloatParse{"plain", "1.5", '.', true, 1.5},
        TFloatParse{"blanks_around", "  2.5  ", '.', true, 2.5},
        TFloatParse{"exponent", "1e3", '.', true, 1000},
        TFloatParse{"exponent_upper_signed", "2.5E-2", '.', true, 0.025},
        TFloatParse{"negative", "-0.5", '.', true, -0.5}, TFloatParse{"plus", "+4", '.', true, 4},
        TFloatParse{"leading_point", ".5", '.', true, 0.5},
        TFloatParse{"trailing_point", "5.", '.', true, 5},
        TFloatParse{"comma_separator", "1,5", ',', true, 1.5},
        TFloatParse{"comma_with_point_settings", "1,5", '.', false, 0},
        TFloatParse{"point_with_comma_settings", "1.5", ',', false, 0},
        TFloatParse{"empty", "", '.', false, 0}, TFloatParse{"blank", " ", '.', false, 0},
        TFloatParse{"letters", "abc", '.', false, 0},
        TFloatParse{"trailing_garbage", "1.5x", '.', false, 0},
        TFloatParse{"infinity_text", "inf", '.', false, 0},
        TFloatParse{"nan_text", "nan", '.', false, 0}, TFloatParse{"hex", "0x10", '.', false, 0},
        TFloatParse{"overflow", "1e400", '.', false, 0},
        TFloatParse{"two_signs", "+-1", '.', false, 0},
        TFloatParse{"double_minus", "--1", '.', false, 0},
        TFloatParse{"inner_blank", "1 5", '.', false, 0}),
    [](const testing::TestParamInfo<TFloatParse>& I) { return std::string(I.param.Name); });

TEST(StrToFloat, RaisesWithTheRunTimeText) {
  try {
    StrToFloat("x1");
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "'x1' is not a valid floating point value");
  }
  EXPECT_EQ(StrToFloat("0.125"), 0.125);
}

TEST(FloatToStr, RoundTripsThroughStrToFloatAtFifteenDigits) {
  const double values[] = {0.1, 1.0 / 3, 2.0 / 3, 12345.678901234, 1e-5, 1.5e20, -7.25e-300};
  for (double v : values) {
    const double back = StrToFloat(FloatToStr(v));
    EXPECT_NEAR(back, v, std::fabs(v) * 1e-14) << FloatToStr(v);
  }
}

}  // namespace
