/*
 * Checks byte-string searches, trimming, copying, ASCII-only case folding, splitting, byte sets
 * and overlapping memory moves. Tables of named edge cases come first, with results worked out by
 * hand. The differential tests at the end then run random inputs through the same search,
 * comparison and move functions and through plain references or memmove, and demand identical
 * results. The reference comparison folds through the upper-case table, so it can be relied on
 * only while the separate test of that table passes. Positions count from 1 throughout, and 0
 * means no hit.
 */
#include "utils/Kalmora_Utils_Strings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Lets a case hold zero bytes and bytes above 0x7F without the pitfalls of literals, where a zero
// ends the text and a hex escape swallows any hex digits after it.
std::string Bytes(std::initializer_list<int> Values) {
  std::string s;
  for (int v : Values) s.push_back(char(v));
  return s;
}

// Reduces a comparison result to -1, 0 or 1, since the comparison returns magnitudes: -4 gives 0 -
// 1 = -1.
int Sign(int V) {
  return (V > 0) - (V < 0);
}

// ---------------------------------------------------------------------------------------------
// Searches

constexpr int kWhole = INT_MIN;

struct PosCase {
  const char* Name;
  std::string SubStr;
  std::string S;
  // INT_MIN is free to serve as the marker because the offsets under test go no lower than -1.
  int Offset;  // kWhole: PosStr, else PosStrFrom
  int Expected;
};

class PosSearch : public ::testing::TestWithParam<PosCase> {};

TEST_P(PosSearch, FindsFirstOccurrence) {
  const PosCase& c = GetParam();
  int got = c.Offset == kWhole ? PosStr(c.SubStr, c.S) : PosStrFrom(c.SubStr, c.S, c.Offset);
  EXPECT_EQ(got, c.Expected);
}

// "bc" occurs in "abcbc" at 2 and 4. From offset 3 the answer is 4, counted from the start of S
// and not from the offset; from 5 only one byte is left, so it is 0. An empty needle gives 0 too.
// In "ayyb axxb" the first four bytes match "axxb" at both ends only, so the middle must be
// compared before a hit at 6 is reported. Strings with a zero byte are built with an explicit
// length, which keeps the bytes behind it.
INSTANTIATE_TEST_SUITE_P(
    Strings, PosSearch,
    ::testing::Values(
        PosCase{"EmptySubStr", "", "abc", kWhole, 0}, PosCase{"EmptyS", "a", "", kWhole, 0},
        PosCase{"BothEmpty", "", "", kWhole, 0}, PosCase{"Repeated", "bc", "abcbc", kWhole, 2},
        PosCase{"FromSkipsFirst", "bc", "abcbc", 3, 4}, PosCase{"FromAtHit", "bc", "abcbc", 2, 2},
        PosCase{"FromLastFits", "bc", "abcbc", 4, 4},
        PosCase{"FromTooFewLeft", "bc", "abcbc", 5, 0}, PosCase{"FromPastEnd", "c", "abc", 4, 0},
        PosCase{"FromFarPastEnd", "c", "abc", 100, 0}, PosCase{"FromZero", "a", "abc", 0, 0},
        PosCase{"FromNegative", "a", "abc", -1, 0}, PosCase{"SingleByte", "c", "abcabc", kWhole, 3},
        PosCase{"SingleByteFrom", "c", "abcabc", 4, 6},
        PosCase{"WholeString", "abc", "abc", kWhole, 1},
        PosCase{"LongerThanS", "abcd", "abc", kWhole, 0},
        PosCase{"AtEnd", "xyz", "aaaaaaaaaaxyz", kWhole, 11},
        PosCase{"FirstAndLastMatchMiddleNot", "axxb", "ayyb axxb", kWhole, 6},
        PosCase{"OverlappingPrefix", "aab", "aaaab", kWhole, 3},
        PosCase{"CaseMatters", "ABC", "abcABC", kWhole, 4},
        PosCase{"NotFound", "zz", "abcabc", kWhole, 0},
        PosCase{"EmbeddedZero", std::string("b\0c", 3), std::string("ab\0c", 4), kWhole, 2},
        PosCase{"HighBytes", Bytes({0xE9, 0xC9}), Bytes({0xC9, 0xE9, 0xC9}), kWhole, 2}),
    [](const auto& Info) { return std::string(Info.param.Name); });

struct CharCase {
  const char* Name;
  char Ch;
  std::string S;
  // Which hit to return, counting from Offset and including the byte at Offset itself.
  int N;
  int Offset;
  int Expected;
};

class CharSearch : public ::testing::TestWithParam<CharCase> {};

// One table serves three functions: the shorter forms are checked on the rows where N, or N and
// Offset, equal the 1 they imply.
TEST_P(CharSearch, CountsFromOffset) {
  const CharCase& c = GetParam();
  EXPECT_EQ(NthCharPos(c.Ch, c.S, c.N, c.Offset), c.Expected);
  if (c.N == 1) {
    EXPECT_EQ(CharPosFrom(c.Ch, c.S, c.Offset), c.Expected);
  }
  if (c.N == 1 && c.Offset == 1) {
    EXPECT_EQ(CharPos(c.Ch, c.S), c.Expected);
  }
}

// "banana" has 'a' at 2, 4 and 6, so the second is at 4 and a fourth is missing. In a run of 100
// equal bytes the 10th hit from offset 50 is at 50 + 10 - 1 = 59. N or Offset below 1 gives 0.
INSTANTIATE_TEST_SUITE_P(
    Strings, CharSearch,
    ::testing::Values(
        CharCase{"SecondA", 'a', "banana", 2, 1, 4},
        CharCase{"FourthAMissing", 'a', "banana", 4, 1, 0},
        CharCase{"ThirdA", 'a', "banana", 3, 1, 6}, CharCase{"FromOffset", 'a', "banana", 1, 3, 4},
        CharCase{"OffsetOnHit", 'a', "banana", 1, 4, 4},
        CharCase{"OffsetAtLastByte", 'a', "banana", 1, 6, 6},
        CharCase{"OffsetPastEnd", 'a', "banana", 1, 7, 0},
        CharCase{"OffsetZero", 'a', "banana", 1, 0, 0}, CharCase{"NZero", 'a', "banana", 0, 1, 0},
        CharCase{"NNegative", 'a', "banana", -1, 1, 0}, CharCase{"EmptyS", 'a', "", 1, 1, 0},
        CharCase{"First", 'b', "banana", 1, 1, 1}, CharCase{"Absent", 'z', "banana", 1, 1, 0},
        CharCase{"ZeroByte", '\0', std::string("ab\0c", 4), 1, 1, 3},
        CharCase{"HighByte", char(0xE9), Bytes({'a', 0xC9, 0xE9}), 1, 1, 3},
        CharCase{"LongRun", 'x', std::string(100, 'x'), 77, 1, 77},
        CharCase{"LongRunFromOffset", 'x', std::string(100, 'x'), 10, 50, 59}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// ---------------------------------------------------------------------------------------------
// Trimming and copying

struct TrimCase {
  const char* Name;
  std::string S;
  std::string Expected;
};

class Trim : public ::testing::TestWithParam<TrimCase> {};

// The blank test is tied to trimming: it must be true exactly when trimming leaves something.
TEST_P(Trim, DropsBlankAndControlBytesAtBothEnds) {
  EXPECT_EQ(TrimBlank(GetParam().S), GetParam().Expected);
  EXPECT_EQ(IsNotBlank(GetParam().S), !GetParam().Expected.empty());
}

// Bytes from 0 to 0x20 are dropped at the ends only. Bytes from 0x80 up must stay, so the
// comparison has to be unsigned: as a signed char, 0xA0 is negative and would look like a control
// byte.
INSTANTIATE_TEST_SUITE_P(
    Strings, Trim,
    ::testing::Values(TrimCase{"Empty", "", ""}, TrimCase{"TabsAndBlanks", " \t \t  ", ""},
                      TrimCase{"AllControlBytes", Bytes({1, 2, 0x1F, 0x20, 0}), ""},
                      TrimCase{"Both", "  a b \r\n", "a b"}, TrimCase{"Inner", "a \t b", "a \t b"},
                      TrimCase{"OneByte", "x", "x"},
                      TrimCase{"HighBytesKept", Bytes({0x20, 0xA0, 'x', 0xFF, 0x09}),
                               Bytes({0xA0, 'x', 0xFF})},
                      TrimCase{"Del", "\x7F", "\x7F"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

struct CopyCase {
  const char* Name;
  std::string S;
  int Index;
  int Count;
  std::string Expected;
};

class Copy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(Copy, TakesAtMostCountBytes) {
  EXPECT_EQ(CopyStr(GetParam().S, GetParam().Index, GetParam().Count), GetParam().Expected);
}

// An index below 1 is treated as 1 without shortening the count: index -5 with count 3 still gives
// "abc". The largest count must not be added to the index in plain int, since 1 + 0x7FFFFFFF
// overflows.
INSTANTIATE_TEST_SUITE_P(Strings, Copy,
                         ::testing::Values(CopyCase{"IndexZeroCountsAsOne", "abcdef", 0, 2, "ab"},
                                           CopyCase{"NegativeIndex", "abcdef", -5, 3, "abc"},
                                           CopyCase{"CountBeyondEnd", "abc", 2, 10, "bc"},
                                           CopyCase{"IndexPastEnd", "abc", 4, 1, ""},
                                           CopyCase{"IndexAtEnd", "abc", 3, 1, "c"},
                                           CopyCase{"CountZero", "abc", 1, 0, ""},
                                           CopyCase{"CountNegative", "abc", 1, -1, ""},
                                           CopyCase{"EmptyS", "", 1, 5, ""},
                                           CopyCase{"Middle", "abcdef", 3, 2, "cd"},
                                           CopyCase{"MaxCount", "abc", 1, 0x7FFFFFFF, "abc"}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// ---------------------------------------------------------------------------------------------
// Comparison

struct CompareCase {
  const char* Name;
  std::string S1;
  std::string S2;
  // Sign of comparing S1 with S2; the test expects the opposite sign when they are swapped.
  int ExpectedSign;
  bool Same;
};

class Compare : public ::testing::TestWithParam<CompareCase> {};

// The last check passes the strings as C strings, which end at the first zero byte, so rows of
// this table must not contain one.
TEST_P(Compare, FoldsOnlyAsciiLetters) {
  const CompareCase& c = GetParam();
  EXPECT_EQ(Sign(CompareTextAscii(c.S1, c.S2)), c.ExpectedSign);
  EXPECT_EQ(Sign(CompareTextAscii(c.S2, c.S1)), -c.ExpectedSign);
  EXPECT_EQ(SameTextAscii(c.S1, c.S2), c.Same);
  EXPECT_EQ(SameTextPChar(c.S1.c_str(), c.S2.c_str()), c.Same);
}

// '[' and '{', like '@' and '`', differ by 0x20 just as the two cases of a letter do, but lie
// right outside the letter ranges, so folding by that bit alone would wrongly make them equal. The
// long rows put the difference at byte 6, at byte 38 or only in the length, so that code comparing
// several bytes at once must still find the right one.
INSTANTIATE_TEST_SUITE_P(
    Strings, Compare,
    ::testing::Values(
        CompareCase{"LastByteDiffers", "abc", "ABD", -1, false},
        CompareCase{"PrefixSortsFirst", "a", "ab", -1, false},
        CompareCase{"EqualIgnoringCase", "Hello World", "hELLO wORLD", 0, true},
        CompareCase{"BothEmpty", "", "", 0, true}, CompareCase{"OneEmpty", "", "a", -1, false},
        CompareCase{"HighBytesNotFolded", Bytes({0xE9}), Bytes({0xC9}), 1, false},
        CompareCase{"HighBytesEqual", Bytes({'a', 0xE9}), Bytes({'A', 0xE9}), 0, true},
        // '_' (0x5F) sits between the upper and the lower letters: it sorts after 'A'..'Z'.
        CompareCase{"UnderscoreAfterLetters", "_", "a", 1, false},
        CompareCase{"BracketNotFolded", "[", "{", -1, false},
        CompareCase{"AtAndBacktick", "@", "`", -1, false},
        CompareCase{"LongEqual", std::string(100, 'q') + "Z", std::string(100, 'Q') + "z", 0, true},
        CompareCase{"LongDiffersLate", std::string(37, 'x') + "a", std::string(37, 'X') + "b", -1,
                    false},
        CompareCase{"LongDiffersInVectorBlock", std::string(5, 'm') + "a" + std::string(30, 'm'),
                    std::string(5, 'M') + "B" + std::string(30, 'M'), -1, false},
        CompareCase{"LongPrefix", std::string(40, 'k'), std::string(41, 'K'), -1, false},
        CompareCase{"HighByteInWord", "abcdefg" + Bytes({0xE1}) + "ijklmnop",
                    "ABCDEFG" + Bytes({0xC1}) + "IJKLMNOP", 1, false}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// The first differing pair decides, after folding to upper case: for "x_" and "XA" the X's match,
// then 0x5F - 0x41 = 30. If one string is a prefix of the other, the lengths are subtracted: 5 - 2
// = 3 for "abcde" and "AB".
TEST(CompareTextAscii, MagnitudeIsTheFoldedDifferenceOrTheLengthDifference) {
  EXPECT_EQ(CompareTextAscii("abc", "ABD"), 'C' - 'D');
  EXPECT_EQ(CompareTextAscii(Bytes({0xE9}), Bytes({0xC9})), 0xE9 - 0xC9);
  EXPECT_EQ(CompareTextAscii("", "abcd"), -4);
  EXPECT_EQ(CompareTextAscii("abcde", "AB"), 3);
  EXPECT_EQ(CompareTextAscii("x_", "XA"), '_' - 'A');
}

// Only the ends are trimmed, so the blank inside "con sole" still counts as a difference.
TEST(SameTrimmedText, ComparesTrimmedStringsIgnoringCase) {
  EXPECT_TRUE(SameTrimmedText("  Console\t", "console"));
  EXPECT_TRUE(SameTrimmedText(" \t", ""));
  EXPECT_FALSE(SameTrimmedText("con sole", "console"));
  EXPECT_FALSE(SameTrimmedText(Bytes({' ', 0xE9}), Bytes({0xC9})));
}

TEST(SamePChar, NeedsSameLengthAndBytes) {
  EXPECT_TRUE(SamePChar("abc", "abc"));
  EXPECT_TRUE(SamePChar("", ""));
  EXPECT_FALSE(SamePChar("abc", "ABC"));
  EXPECT_FALSE(SamePChar("abc", "abcd"));
  EXPECT_FALSE(SameTextPChar("abc", "abcd"));
  EXPECT_TRUE(SameTextPChar("abc", "ABC"));
}

// Checks all 256 entries, because the reference comparison and the random case changes further
// down read this table.
TEST(AsciiUpperCaseTable, FoldsOnlyAToZ) {
  for (int b = 0; b < 256; ++b) {
    int expected = b >= 'a' && b <= 'z' ? b - 32 : b;
    EXPECT_EQ(kAsciiUpperCase[b], expected) << b;
  }
}

// ---------------------------------------------------------------------------------------------
// Boolean texts and splitting

TEST(BoolToText, WordsOrRunTimeTexts) {
  EXPECT_EQ(BoolToText(true, true), "True");
  EXPECT_EQ(BoolToText(false, true), "False");
  // Without words, true is "-1" and not "1".
  EXPECT_EQ(BoolToText(true, false), "-1");
  EXPECT_EQ(BoolToText(false, false), "0");
}

struct SplitCase {
  const char* Name;
  std::string S;
  std::string Delimiters;
  std::vector<std::string> Expected;
};

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, KeepsNonEmptyRuns) {
  EXPECT_EQ(SplitByChars(GetParam().S, TByteSet(GetParam().Delimiters)), GetParam().Expected);
}

// Delimiters next to each other or at the ends produce no empty entries: ";a;;b;" gives just "a"
// and "b". An empty set splits nothing. The zero-byte delimiter is built by count, since a literal
// holding only a zero would give an empty string.
INSTANTIATE_TEST_SUITE_P(
    Strings, Split,
    ::testing::Values(
        SplitCase{"EmptyRunsDropped", ";a;;b;", ";", {"a", "b"}}, SplitCase{"Empty", "", ";", {}},
        SplitCase{"OnlyDelimiters", ";;;", ";", {}}, SplitCase{"NoDelimiter", "abc", ";", {"abc"}},
        SplitCase{"NoDelimiterSet", "a;b", "", {"a;b"}},
        SplitCase{"SeveralDelimiters", "a/b\\c//d", "/\\", {"a", "b", "c", "d"}},
        SplitCase{"TrailingRun", "a;bc", ";", {"a", "bc"}},
        SplitCase{"HighByteDelimiter", Bytes({'a', 0xFF, 'b'}), Bytes({0xFF}), {"a", "b"}},
        SplitCase{"ZeroByteDelimiter", std::string("a\0b", 3), std::string(1, '\0'), {"a", "b"}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(ByteSet, IncludeExcludeContains) {
  TByteSet set;
  // A new set must start out empty; the later checks for absent members rely on it.
  for (int b = 0; b < 256; ++b) EXPECT_FALSE(set.Contains(uint8_t(b)));
  set.Include(0);
  // 63 and 64 lie on the two sides of a 64-bit word boundary, where a wrong shift or index would
  // show; 0 and 255 are the ends of the range.
  set.Include(63);
  set.Include(64);
  set.Include(255);
  EXPECT_TRUE(set.Contains(uint8_t(0)));
  EXPECT_TRUE(set.Contains(uint8_t(63)));
  EXPECT_TRUE(set.Contains(uint8_t(64)));
  // Where char is signed this argument is negative, and it must still find member 255.
  EXPECT_TRUE(set.Contains(char(0xFF)));
  EXPECT_FALSE(set.Contains(uint8_t(65)));
  set.Exclude(64);
  EXPECT_FALSE(set.Contains(uint8_t(64)));
}

// ---------------------------------------------------------------------------------------------
// MoveBytes

// A pattern that differs at every position, so a misplaced byte always shows.
std::vector<uint8_t> Pattern(size_t N) {
  std::vector<uint8_t> v(N);
  // 7 is odd, so the values repeat only after 256 positions: index 36 gives 253, index 37 gives
  // 260, stored as 4.
  for (size_t i = 0; i < N; ++i) v[i] = uint8_t(i * 7 + 1);
  return v;
}

// The destination starts before or after the source, and the ranges overlap whenever the count
// exceeds the distance, so copying in the wrong direction would overwrite bytes not yet read. All
// ranges fit the buffer: the lowest start is 60 - 17 = 43, the highest end 60 + 40 + 80 = 180.
TEST(MoveBytes, OverlappingRangesInBothDirectionsForEverySmallSize) {
  constexpr size_t kBuffer = 200;
  for (size_t count = 0; count <= 80; ++count) {
    for (int shift : {-17, -9, -8, -3, -1, 1, 3, 8, 9, 17, 40}) {
      std::vector<uint8_t> buf = Pattern(kBuffer), expected = buf;
      size_t src = 60, dst = size_t(int(src) + shift);
      // memmove is defined for overlapping ranges and so gives the expected result. It takes the
      // destination first, MoveBytes the source.
      std::memmove(expected.data() + dst, expected.data() + src, count);
      MoveBytes(buf.data() + src, buf.data() + dst, int64_t(count));
      ASSERT_EQ(buf, expected) << "count " << count << " shift " << shift;
    }
  }
}

TEST(MoveBytes, DisjointCopyLeavesNeighboursAlone) {
  for (size_t count = 0; count <= 80; ++count) {
    // One spare byte on each side of the copied range, preset to 0xAA in the destination, reveals
    // a write past either end.
    std::vector<uint8_t> src = Pattern(count + 2), dst(count + 2, 0xAA);
    MoveBytes(src.data() + 1, dst.data() + 1, int64_t(count));
    EXPECT_EQ(dst.front(), 0xAA);
    EXPECT_EQ(dst.back(), 0xAA);
    EXPECT_TRUE(std::equal(src.begin() + 1, src.begin() + 1 + long(count), dst.begin() + 1));
  }
}

TEST(MoveBytes, NothingForNonPositiveCountOrSameAddress) {
  std::vector<uint8_t> buf = Pattern(16), before = buf;
  MoveBytes(buf.data(), buf.data() + 4, 0);
  // The count is signed; a negative one must do nothing and not turn into a huge size.
  MoveBytes(buf.data(), buf.data() + 4, -5);
  MoveBytes(buf.data(), buf.data(), 16);
  EXPECT_EQ(buf, before);
  // With a zero count the pointers must not be followed, so null is allowed.
  MoveBytes(nullptr, nullptr, 0);
}

// ---------------------------------------------------------------------------------------------
// Differential check against plain reference implementations

int RefPos(const std::string& Sub, const std::string& S, int Offset) {
  // The empty needle needs its own check because std::string::find would report it as found at the
  // start position.
  if (Offset < 1 || Sub.empty() || S.empty() || size_t(Offset) > S.size()) return 0;
  size_t hit = S.find(Sub, size_t(Offset) - 1);
  return hit == std::string::npos ? 0 : int(hit) + 1;
}

int RefNthCharPos(char Ch, const std::string& S, int N, int Offset) {
  if (S.empty() || N < 1 || Offset < 1 || size_t(Offset) > S.size()) return 0;
  // N goes down only on a match, since && skips the decrement otherwise. For the second 'a' in
  // "banana", index 1 lowers N to 1 and index 3 to 0, which returns 4.
  for (size_t i = size_t(Offset) - 1; i < S.size(); ++i)
    if (S[i] == Ch && --N == 0) return int(i) + 1;
  return 0;
}

int RefCompare(const std::string& A, const std::string& B) {
  if (A.empty() || B.empty()) return int(A.size()) - int(B.size());
  size_t n = std::min(A.size(), B.size());
  for (size_t i = 0; i < n; ++i) {
    // The cast keeps the index within 0 to 255; a signed char above 0x7F would index before the
    // table.
    int a = kAsciiUpperCase[uint8_t(A[i])], b = kAsciiUpperCase[uint8_t(B[i])];
    if (a != b) return a - b;
  }
  return int(A.size()) - int(B.size());
}

// Small alphabets make matches and near matches frequent.
std::string RandomString(std::mt19937& Rng, size_t MaxLen, std::string_view Alphabet) {
  // Length 0 is included, so empty strings turn up among the random inputs.
  size_t len = std::uniform_int_distribution<size_t>(0, MaxLen)(Rng);
  std::string s(len, ' ');
  // The alphabet must not be empty, or the upper limit would wrap around.
  std::uniform_int_distribution<size_t> pick(0, Alphabet.size() - 1);
  for (char& c : s) c = Alphabet[pick(Rng)];
  return s;
}

constexpr std::string_view kAlphabet = "aAbB\xE9\xC9_";

// Lengths span the library search, the vector loop with its last window, and needles longer
// than one vector.
constexpr size_t kHaystackLimits[] = {20, 70, 300};
constexpr size_t kNeedleLimits[] = {3, 8, 24};

TEST(Differential, SearchesMatchReference) {
  // The fixed seed repeats the same rounds on every run, so a failure can be reproduced.
  std::mt19937 rng(12345);
  for (int round = 0; round < 30000; ++round) {
    std::string s = RandomString(rng, kHaystackLimits[round % 3], kAlphabet);
    // Dividing by 3 first makes the needle limit change every three rounds, so nine rounds cover
    // all pairs of limits: round 5 takes 300 for the string and 8 for the needle.
    std::string sub = RandomString(rng, kNeedleLimits[(round / 3) % 3], kAlphabet);
    // Plant the needle now and then so that long needles are found too.
    if (round % 5 == 0 && sub.size() <= s.size()) {
      // The size check above keeps the upper limit from wrapping below zero.
      size_t at = std::uniform_int_distribution<size_t>(0, s.size() - sub.size())(rng);
      s.replace(at, sub.size(), sub);
    }
    // The range reaches from -1 to two past the end, so invalid offsets are compared as well.
    int offset = std::uniform_int_distribution<int>(-1, int(s.size()) + 2)(rng);
    ASSERT_EQ(PosStr(sub, s), RefPos(sub, s, 1)) << sub << " in " << s;
    ASSERT_EQ(PosStrFrom(sub, s, offset), RefPos(sub, s, offset)) << sub << " in " << s;
    char ch = kAlphabet[size_t(round) % kAlphabet.size()];
    int n = std::uniform_int_distribution<int>(-1, 12)(rng);
    ASSERT_EQ(NthCharPos(ch, s, n, offset), RefNthCharPos(ch, s, n, offset)) << s;
  }
}

TEST(Differential, CompareTextAsciiMatchesReference) {
  std::mt19937 rng(777);
  for (int round = 0; round < 20000; ++round) {
    std::string a = RandomString(rng, kHaystackLimits[round % 3], "aAbB\xE1\xC1z");
    std::string b = a;
    // Mostly strings that share a long folded prefix, so every block size gets exercised.
    for (char& c : b)
      if (std::uniform_int_distribution<int>(0, 3)(rng) == 0) c = char(kAsciiUpperCase[uint8_t(c)]);
    // The mode changes every three rounds, so each one meets all three length limits. Mode 0
    // leaves only differences in case, mode 1 flips the lowest bit of one byte, for example 'b' to
    // 'c', and mode 2 cuts the string at a random length.
    int mode = (round / 3) % 3;
    if (mode == 1 && !b.empty())
      b[std::uniform_int_distribution<size_t>(0, b.size() - 1)(rng)] ^= 1;
    if (mode == 2) b = b.substr(0, std::uniform_int_distribution<size_t>(0, b.size())(rng));
    ASSERT_EQ(CompareTextAscii(a, b), RefCompare(a, b)) << a << " / " << b;
    ASSERT_EQ(SameTextAscii(a, b), RefCompare(a, b) == 0 && a.size() == b.size());
  }
}

TEST(Differential, MoveBytesMatchesMemmove) {
  std::mt19937 rng(99);
  constexpr size_t kBuffer = 4096;
  std::vector<uint8_t> base = Pattern(kBuffer);
  for (int round = 0; round < 5000; ++round) {
    // Odd rounds stay at 64 bytes or fewer, even ones go up to 1500, so short moves get as many
    // rounds as long ones.
    size_t count = std::uniform_int_distribution<size_t>(0, round % 2 ? 64 : 1500)(rng);
    // Both starts are limited by the count, which keeps the ranges inside the buffer. They are
    // drawn independently, so overlap can occur in either direction.
    size_t src = std::uniform_int_distribution<size_t>(0, kBuffer - count)(rng);
    size_t dst = std::uniform_int_distribution<size_t>(0, kBuffer - count)(rng);
    // Whole buffers are compared, so a stray write outside the destination range fails too.
    std::vector<uint8_t> got = base, expected = base;
    MoveBytes(got.data() + src, got.data() + dst, int64_t(count));
    std::memmove(expected.data() + dst, expected.data() + src, count);
    ASSERT_EQ(got, expected) << count << " " << src << " " << dst;
  }
}

}  // namespace
