// Conversions between the system ANSI code page and UTF-8 / UTF-16LE.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/rtl/RtlEncoding.h"
#include "platform/rtl/RtlSysUtils.h"

namespace {

// UTF-8 bytes of U+FFFD, the replacement character that stands in the expected texts for input
// that cannot be decoded.
const std::string kFFFD = "\xEF\xBF\xBD";

// The code page is state of the whole process, so each test puts UTF-8 back on the way out;
// without that, DefaultCodePageIsUtf8 would depend on the order of the tests.
class Encoding : public testing::Test {
 protected:
  void TearDown() override { SetSystemCodePage("UTF-8"); }
};

struct TRow {
  const char* Name;
  std::string Input;
  std::string Expected;
};

// Uses EXPECT and the row's name, so one bad row is reported by name and the rows after it still
// run.
void ExpectRows(std::string (*Convert)(std::string_view), const std::vector<TRow>& Rows) {
  for (const TRow& r : Rows) EXPECT_EQ(Convert(r.Input), r.Expected) << r.Name;
}

TEST_F(Encoding, DefaultCodePageIsUtf8) {
  EXPECT_EQ(SystemCodePage(), "UTF-8");
}

// Replacement goes byte by byte, not once per broken sequence: the cut E2 82 gives two U+FFFD and
// the surrogate ED A0 80 gives three. A byte that is valid by itself survives, so C3 followed by
// "(" keeps the "(".
TEST_F(Encoding, Utf8CodePageKeepsValidTextAndReplacesInvalidBytes) {
  // Some literals are split because a hex escape takes every hex digit that follows: "\x9Fe" would
  // be read as one escape.
  const std::vector<TRow> rows = {
      {"ascii", "plain text", "plain text"},
      {"embedded_nul", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"two_byte",
       "Gr\xC3\xBC\xC3\x9F"
       "e",
       "Gr\xC3\xBC\xC3\x9F"
       "e"},
      {"three_byte", "\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"four_byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"lone_high_byte",
       "a\xFF"
       "b",
       "a" + kFFFD + "b"},
      {"lone_continuation", "\x80", kFFFD},
      {"cut_sequence", "a\xC3(", "a" + kFFFD + "("},
      {"cut_at_end", "ab\xE2\x82", "ab" + kFFFD + kFFFD},
      {"overlong", "\xC0\xAF", kFFFD + kFFFD},
      {"surrogate", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
      {"above_unicode", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
  };
  ExpectRows(AnsiToUtf8, rows);
  // The same table holds in this direction because a UTF-8 code page can store U+FFFD itself;
  // under CP1252 the substitute is '?'.
  ExpectRows(Utf8ToAnsi, rows);
}

// The emoji is U+1F600: less 0x10000 that leaves 0xF600, whose upper ten bits 0x3D give D83D and
// lower ten bits 0x200 give DE00, stored low byte first as 3D D8 00 DE. Expected texts holding
// zero bytes need an explicit length, or they would end at the first zero.
TEST_F(Encoding, Utf16LEFromUtf8CodePage) {
  const std::vector<TRow> rows = {
      {"empty", "", ""},
      {"ascii", "Ab", std::string("A\0b\0", 4)},
      {"latin", "\xC3\xA9", std::string("\xE9\0", 2)},
      {"cjk", "\xE4\xB8\xAD", "\x2D\x4E"},
      {"surrogate_pair", "\xF0\x9F\x98\x80", std::string("\x3D\xD8\x00\xDE", 4)},
      {"invalid_byte", "a\xFF", std::string("a\0\xFD\xFF", 4)},
      {"invalid_then_valid", "\xC3(\xC3\xA9", std::string("\xFD\xFF(\0\xE9\0", 6)},
  };
  ExpectRows(AnsiToUtf16LE, rows);
}

TEST_F(Encoding, SingleByteCodePage) {
  // A bare number is accepted and reported back with the CP prefix.
  SetSystemCodePage("1252");
  EXPECT_EQ(SystemCodePage(), "CP1252");
  ExpectRows(AnsiToUtf8,
             {
                 {"ascii", "abc", "abc"},
                 {"e_acute", "caf\xE9", "caf\xC3\xA9"},
                 {"euro", "\x80", "\xE2\x82\xAC"},
                 {"undefined_byte", "a\x81z", "a" + kFFFD + "z"},
                 {"all_undefined", "\x81\x8D\x8F\x90\x9D", kFFFD + kFFFD + kFFFD + kFFFD + kFFFD},
             });
  ExpectRows(AnsiToUtf16LE, {
                                {"euro", "\x80", "\xAC\x20"},
                                {"undefined_byte", "\x81", "\xFD\xFF"},
                                {"mixed", "a\xE9", std::string("a\0\xE9\0", 4)},
                            });
  // A valid character the code page lacks costs one '?' whatever its length, so the four-byte
  // emoji gives a single one, while FF C3 gives one for each invalid byte.
  ExpectRows(Utf8ToAnsi, {
                             {"ascii", "abc", "abc"},
                             {"euro_and_e", "\xE2\x82\xAC\xC3\xA9", "\x80\xE9"},
                             {"not_in_code_page",
                              "x\xE4\xB8\xAD"
                              "y",
                              "x?y"},
                             {"emoji", "\xF0\x9F\x98\x80", "?"},
                             {"invalid_utf8", "\xFF\xC3", "??"},
                         });
}

TEST_F(Encoding, RoundTripThroughCodePage) {
  // ISO-8859-15 assigns a character to each byte value, so nothing is replaced and 255 bytes come
  // back unchanged; CP1252 would lose its five undefined bytes.
  SetSystemCodePage("ISO-8859-15");
  std::string all;
  for (int c = 1; c < 256; ++c) all += char(c);
  EXPECT_EQ(Utf8ToAnsi(AnsiToUtf8(all)), all);
  EXPECT_EQ(AnsiToUtf16LE(all).size(), 2 * all.size());
}

TEST_F(Encoding, LongTextCrossesTheBufferSize) {
  SetSystemCodePage("CP1252");
  const std::string ansi(10000, '\xE9');
  const std::string utf8 = AnsiToUtf8(ansi);
  ASSERT_EQ(utf8.size(), 20000u);
  // Looks at the last character, since a fault between output chunks could leave the size right
  // and the tail wrong.
  EXPECT_EQ(utf8.substr(19998), "\xC3\xA9");
  EXPECT_EQ(Utf8ToAnsi(utf8), ansi);
  EXPECT_EQ(AnsiToUtf16LE(ansi).size(), 20000u);
}

TEST_F(Encoding, CodePageNames) {
  SetSystemCodePage("65001");
  EXPECT_EQ(SystemCodePage(), "UTF-8");
  SetSystemCodePage("iso-8859-1");
  EXPECT_EQ(AnsiToUtf8("\xE9"), "\xC3\xA9");
  // The loop runs with iso-8859-1 in force, so every refused name must leave exactly that spelling
  // behind.
  for (const char* bad : {"NO-SUCH-CODEPAGE", "", "UTF-16", "UTF-32LE"}) {
    EXPECT_THROW(SetSystemCodePage(bad), EConvertError) << bad;
    EXPECT_EQ(SystemCodePage(), "iso-8859-1") << "a refused name leaves the code page alone";
  }
}

// Both conversions run on one thread; if its cached converters outlived the change, the second
// would still give U+FFFD.
TEST_F(Encoding, ChangeReachesAThreadWithCachedConverters) {
  EXPECT_EQ(AnsiToUtf8("\xE9"), kFFFD);  // caches the UTF-8 converters of this thread
  SetSystemCodePage("CP1252");
  EXPECT_EQ(AnsiToUtf8("\xE9"), "\xC3\xA9");
}

TEST_F(Encoding, ThreadsConvertIndependently) {
  SetSystemCodePage("CP1252");
  std::vector<std::thread> threads;
  // Each thread counts in its own element and the vector is never resized, so no lock is needed;
  // the counts are read only after the joins.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      const std::string ansi = "thread " + std::to_string(t) + " caf\xE9 \x80";
      const std::string utf8 = "thread " + std::to_string(t) + " caf\xC3\xA9 \xE2\x82\xAC";
      for (int i = 0; i < 2000; ++i) {
        if (AnsiToUtf8(ansi) != utf8 || Utf8ToAnsi(utf8) != ansi) ++failures[size_t(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
