// The strict JSON reader of configurations: what RFC 8259 refuses is refused with its place,
// what it allows (a BOM in front, escapes, exponents) is read as written.
#include <gtest/gtest.h>

#include <string>

#include "platform/host/KMHost_Json.h"

namespace {

struct TBadCase {
  const char* Name;
  std::string Text;
  const char* Message;
  int Line;
  int Column;
};

void PrintTo(const TBadCase& C, std::ostream* Out) {
  *Out << C.Name;
}

class JsonRefuses : public ::testing::TestWithParam<TBadCase> {};

TEST_P(JsonRefuses, WithThePlaceOfTheFault) {
  try {
    ParseJson(GetParam().Text);
    FAIL() << "parsed";
  } catch (const EJsonError& e) {
    EXPECT_STREQ(e.what(), GetParam().Message);
    EXPECT_EQ(e.Line, GetParam().Line);
    EXPECT_EQ(e.Column, GetParam().Column);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rfc8259, JsonRefuses,
    ::testing::Values(
        TBadCase{"LeadingZero", "[01]", "leading zero in a number", 1, 3},
        TBadCase{"NegativeLeadingZero", "[-00]", "leading zero in a number", 1, 4},
        TBadCase{"InvalidUtf8", "[\"a\xC3\x28\"]", "invalid UTF-8", 1, 4},
        TBadCase{"Overlong", "[\"\xC0\xAF\"]", "invalid UTF-8", 1, 3},
        TBadCase{"EncodedSurrogate", "[\"\xED\xA0\x80\"]", "invalid UTF-8", 1, 3},
        TBadCase{"AboveUnicode", "[\"\xF4\x90\x80\x80\"]", "invalid UTF-8", 1, 3},
        TBadCase{"TruncatedSequence", "[\"\xE2\x82\"]", "invalid UTF-8", 1, 3},
        TBadCase{"LoneHighSurrogate", "[\n \"x\\uD800y\"]", "lone high surrogate in \\u escape", 2,
                 4},
        TBadCase{"HighThenNonLow", "[\"\\uD800\\u0041\"]", "lone high surrogate in \\u escape", 1,
                 3},
        TBadCase{"HighThenOtherEscape", "[\"\\uD800\\n\"]", "lone high surrogate in \\u escape", 1,
                 3},
        TBadCase{"LoneLowSurrogate", "[\"\\uDC00\"]", "lone low surrogate in \\u escape", 1, 3},
        TBadCase{"ByteOutsideAString", "[\xC3\xA9]", "invalid value", 1, 2},
        TBadCase{"DuplicateName", "{\"a\": 1,\n \"a\": 2}", "duplicate member name 'a'", 2, 2},
        TBadCase{"TrailingComma", "[1,]", "invalid value", 1, 4},
        TBadCase{"ColumnsCountCharacters", "[\"\xC3\xA9\xC3\xA9\", x]", "invalid value", 1, 8}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(JsonReads, ABomInFrontAndWhatTheRfcAllows) {
  TJsonValue v = ParseJson(
      "\xEF\xBB\xBF{\"s\": \"\\u00e9\\uD83D\\uDE00\xE2\x82\xAC\", \"n\": -0,"
      " \"f\": 1.5e3, \"z\": \"\\u0000\"}");
  ASSERT_EQ(v.Kind, TJsonKind::Object);
  EXPECT_EQ(v.Column, 1) << "the BOM is not a column";
  EXPECT_EQ(v.Find("s")->String, "\xC3\xA9\xF0\x9F\x98\x80\xE2\x82\xAC");
  EXPECT_TRUE(v.Find("n")->IsInteger);
  EXPECT_EQ(v.Find("f")->Number, 1500.0);
  EXPECT_EQ(v.Find("z")->String, std::string(1, '\0'));
}

// Names repeat across objects, and a large object still finds a repeat among its members.
TEST(JsonReads, NamesAreUniquePerObjectAtAnySize) {
  std::string big = "{";
  for (int i = 0; i < 100; ++i)
    big += (i ? ",\"k" : "\"k") + std::to_string(i) + "\": [{\"a\": 1}]";
  EXPECT_EQ(ParseJson(big + "}").Members().size(), 100u);
  EXPECT_THROW(ParseJson(big + ", \"k57\": 0}"), EJsonError);
}

}  // namespace
