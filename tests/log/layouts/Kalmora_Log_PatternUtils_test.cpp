/*
 * Checks the string helpers behind the pattern layout, which edit the given text in place: a
 * padding suffix is read and removed, conversions are replaced by values or dates, and decimal
 * digits are appended. Most tests are tables whose rows hold the input and the exact text that
 * must remain. The rows also fix what happens to malformed input, which is mostly kept as plain
 * text.
 */
#include "log/layouts/Kalmora_Log_PatternUtils.h"

#include <gtest/gtest.h>

#include "platform/rtl/RtlSysUtils.h"

namespace {

// Position counts from one: in "ab-12c" the hyphen is at 3.
struct WidthCase {
  const char* Name;
  std::string Text;
  int Position;
  int Width;
  std::string After;
};

class PatternReadPadWidth : public ::testing::TestWithParam<WidthCase> {};

TEST_P(PatternReadPadWidth, ReadsAndRemovesTheSuffix) {
  const WidthCase& c = GetParam();
  std::string text = c.Text;
  // The call also shortens text, so the next check looks at what is left.
  EXPECT_EQ(ReadPadWidth(text, c.Position), c.Width);
  EXPECT_EQ(text, c.After);
}

// A hyphen followed by a digit is always removed with its digits, even if the width can't be used:
// "ab-99999999999x" leaves "abx" and width 0. The limit is the signed 32-bit range, so 2147483648
// gives 0, while 2147483647 is still read and then lowered to kMaxPadWidth, which is 4096. Without
// a digit, or with a position outside the text, the result is 0 and nothing changes.
INSTANTIATE_TEST_SUITE_P(
    Suffixes, PatternReadPadWidth,
    ::testing::Values(WidthCase{"Digits", "ab-12c", 3, 12, "abc"},
                      WidthCase{"DigitsToTheEnd", "ab-7", 3, 7, "ab"},
                      WidthCase{"LeadingZeros", "ab-007x", 3, 7, "abx"},
                      WidthCase{"HyphenWithoutDigit", "ab-c", 3, 0, "ab-c"},
                      WidthCase{"HyphenEndsText", "ab-", 3, 0, "ab-"},
                      WidthCase{"NoHyphen", "ab12", 3, 0, "ab12"},
                      WidthCase{"HyphenElsewhere", "ab-12", 2, 0, "ab-12"},
                      WidthCase{"TooLongFor32Bits", "ab-99999999999x", 3, 0, "abx"},
                      WidthCase{"JustAbove32Bits", "-2147483648", 1, 0, ""},
                      WidthCase{"Largest32Bit", "-2147483647", 1, kMaxPadWidth, ""},
                      WidthCase{"CappedWidth", "ab-5000", 3, kMaxPadWidth, "ab"},
                      WidthCase{"AtCap", "-4096", 1, 4096, ""},
                      WidthCase{"ZeroWidth", "a-0b", 2, 0, "ab"},
                      WidthCase{"EmptyText", "", 1, 0, ""},
                      WidthCase{"PositionBehindText", "ab", 3, 0, "ab"},
                      WidthCase{"PositionZero", "-5", 0, 0, "-5"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

struct TokenCase {
  const char* Name;
  std::string Text;
  std::string Token;
  std::string Value;
  std::string After;
};

class PatternExpandToken : public ::testing::TestWithParam<TokenCase> {};

TEST_P(PatternExpandToken, ReplacesEveryOccurrence) {
  const TokenCase& c = GetParam();
  std::string text = c.Text;
  ExpandToken(text, c.Token, c.Value);
  EXPECT_EQ(text, c.After);
  // The variant that carries the lower-case copy gives the same text and keeps the copy true.
  std::string text2 = c.Text, lower = AsciiLowerCase(c.Text);
  ExpandToken(text2, lower, c.Token, c.Value);
  EXPECT_EQ(text2, c.After);
  EXPECT_EQ(lower, AsciiLowerCase(text2));
}

// In "a%pb%p-6c%P-1d" the first Info has no width, the second gets two blanks and the third is
// longer than 1 and stays whole. Inserted values aren't searched again, or "x%m" for %m would
// never end. For "%m%m" with "-3", a width may come only from the original text: read after the
// second replacement, the first token would take "-3" as its own. An empty token matches nothing
// and leaves the text alone.
INSTANTIATE_TEST_SUITE_P(
    Tokens, PatternExpandToken,
    ::testing::Values(
        TokenCase{"Plain", "[%p]", "%p", "Info", "[Info]"},
        TokenCase{"UpperCaseInText", "[%P]", "%p", "Info", "[Info]"},
        TokenCase{"UpperCaseToken", "[%p]", "%P", "Info", "[Info]"},
        TokenCase{"WidthPads", "%p-8|", "%p", "Info", "Info    |"},
        TokenCase{"WidthNeverShortens", "%p-2|", "%p", "Error", "Error|"},
        TokenCase{"HyphenWithoutDigitStays", "%p-x", "%p", "Info", "Info-x"},
        TokenCase{"HyphenAtEndStays", "%p-", "%p", "Info", "Info-"},
        TokenCase{"HugeWidthIgnored", "%p-99999999999!", "%p", "Info", "Info!"},
        TokenCase{"SeveralOccurrences", "a%pb%p-6c%P-1d", "%p", "Info", "aInfobInfo  cInfod"},
        TokenCase{"InsertedValueNotSearched", "%m|%m", "%m", "x%m", "x%m|x%m"},
        TokenCase{"InsertedHyphenDigitsNotAWidthOfThisPass", "%m%m", "%m", "-3", "-3-3"},
        TokenCase{"EmptyValueRemovesTokenAndWidth", "a%p-5b", "%p", "", "ab"},
        TokenCase{"DoublePercent", "%%m", "%m", "M", "%M"},
        TokenCase{"LongerToken", "x%ab%AB", "%ab", "1", "x11"},
        TokenCase{"NonAsciiNotFolded", "\xC4%p\xE4", "%p", "I", "\xC4I\xE4"},
        TokenCase{"NoOccurrence", "%q %", "%p", "Info", "%q %"},
        TokenCase{"EmptyText", "", "%p", "Info", ""},
        TokenCase{"EmptyToken", "%p", "", "Info", "%p"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(PatternExpandToken, CappedWidthPadsTo4096) {
  std::string text = "%p-5000|";
  ExpandToken(text, "%p", "Info");
  // The width of 5000 is lowered to 4096; four characters are the value and 4092 are blanks.
  EXPECT_EQ(text, "Info" + std::string(4092, ' ') + "|");
}

struct DateCase {
  const char* Name;
  std::string Text;
  std::string After;
};

class PatternExpandDateTime : public ::testing::TestWithParam<DateCase> {};

TEST_P(PatternExpandDateTime, ReplacesDateConversions) {
  std::string text = GetParam().Text;
  ExpandDateTime(text, EncodeDateTime(2026, 12, 22, 9, 5, 3, 7));
  EXPECT_EQ(text, GetParam().After);
}

// A brace must follow %d at once and be closed somewhere behind it. Otherwise the plain form is
// used and the brace stays as text, as in "%d-5{hh}", where the width comes first and is too small
// to pad 19 characters. "%d-22" adds three blanks. The quoted format yields a literal "%d", which
// must not be expanded again, while the "%d{hh}" behind it still is.
INSTANTIATE_TEST_SUITE_P(
    Dates, PatternExpandDateTime,
    ::testing::Values(DateCase{"Plain", "%d", "2026-12-22 09:05:03"},
                      DateCase{"PlainUpperCase", "<%D>", "<2026-12-22 09:05:03>"},
                      DateCase{"BraceForm", "%d{yyyy-mm-dd hh:nn:ss.zzz}",
                               "2026-12-22 09:05:03.007"},
                      DateCase{"BraceFormUpperCase", "%D{yy/mm/dd}", "26-12-22"},
                      DateCase{"FormatTrimmed", "%d{ \thh:nn }", "09:05"},
                      DateCase{"WidthBehindBrace", "%d{hh}-5|", "09   |"},
                      DateCase{"WidthBehindPercentDIsPlain", "%d-5{hh}", "2026-12-22 09:05:03{hh}"},
                      DateCase{"PlainWidth", "%d-22|", "2026-12-22 09:05:03   |"},
                      DateCase{"NoClosingBrace", "%d{hh x", "2026-12-22 09:05:03{hh x"},
                      DateCase{"BraceEndsText", "a%d{", "a2026-12-22 09:05:03{"},
                      DateCase{"ClosingBraceFarther", "%d{hh} %d{nn", "09 2026-12-22 09:05:03{nn"},
                      DateCase{"Several", "x%d{nn}y%D{ss}z%d{zzz}", "x05y03z007"},
                      DateCase{"QuotedValueNotSearchedAgain", "%d{\"%d\"}%d{hh}", "%d09"},
                      DateCase{"NoConversion", "plain %x {}", "plain %x {}"},
                      DateCase{"EmptyText", "", ""}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// A time of exactly midnight is dropped from the plain form, but a format that asks for hours and
// minutes still writes 00:00.
TEST(PatternExpandDateTime, PlainFormLeavesOutMidnight) {
  std::string text = "%d|%d{hh:nn}";
  ExpandDateTime(text, EncodeDate(2026, 3, 1));
  EXPECT_EQ(text, "2026-03-01|00:00");
}

// Two digits at a time: every length, and the pairs at both ends.
TEST(PatternAppendUnsigned, WritesDecimalDigits) {
  // Zero must still give one digit. 100 and 101 have an odd digit in front of a pair that needs
  // its leading zero, and the last value is the largest that fits in 32 bits.
  for (uint32_t value : {0u, 7u, 10u, 99u, 100u, 101u, 999u, 1000u, 65536u, 1234567u, 100000000u,
                         999999999u, 1000000000u, 4294967295u}) {
    // The leading x shows that the digits are added behind existing text and don't replace it.
    std::string out = "x";
    AppendUnsigned(out, value);
    EXPECT_EQ(out, "x" + UIntToStr(value));
  }
}

}  // namespace
