/*
 * Checks the text TPatternLayout makes of a log record, byte for byte. Small helpers build a
 * record with a fixed time, a layout with a given pattern and the expected line; the tests then
 * compare Format with golden lines, with FormatInto and with a plain reference on random input.
 * Clock and tick count come from hooks shared by the whole process, so a test that sets a hook
 * clears it again before it ends. Other tests change the pattern during formatting, from other
 * threads or from inside the record itself.
 */
#include "log/layouts/Kalmora_Log_PatternLayout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <random>
#include <thread>
#include <vector>

#include "log/Kalmora_Log_LogDataImpl.h"
#include "log/layouts/Kalmora_Log_PatternUtils.h"
#include "platform/rtl/RtlOS.h"
#include "tests/support/PatternReference.h"
#include "tests/support/SlotCall.h"
#include "tests/support/StubLogData.h"
#include "utils/Kalmora_Utils_DebugTrace.h"

namespace {

// One-digit hour, minute and second and a millisecond of 7 make missing zero padding visible: the
// full form must read 09:05:03.007.
const TDateTime kWhen = EncodeDateTime(2026, 12, 22, 9, 5, 3, 7);

TDateTime FrozenNow() {
  return kWhen;
}

// Tests move the tick clock by assigning this; it counts only while FrozenTicks is installed as
// the hook.
uint32_t gTicks = 0;
uint32_t FrozenTicks() {
  return gTicks;
}

// The hook is set only while the record is constructed. Later formatting still shows kWhen,
// because the record took its time at that moment. The exception stays the caller's: it may die
// before the record does.
TIntfPtr<ILogData> Record(const std::string& Msg, TClass Owner = TPatternLayout::StaticClass(),
                          TLogLevel Level = lgInfo, Exception* E = nullptr) {
  SetNowHook(&FrozenNow);
  auto r = MakeInterfaced<ILogData, TLogData>(Owner, Level, Msg, E);
  SetNowHook(nullptr);
  return r;
}

// The interface reference owns the object. The cast back to the class is needed only to reach the
// pattern setter.
TIntfPtr<ILayout> Layout(const std::string& Pattern) {
  auto layout = MakeInterfaced<ILayout, TPatternLayout>();
  static_cast<TPatternLayout*>(layout->GetObject())->SetConversionPattern(Pattern);
  return layout;
}

// {T}: the thread id, {L}: the file name of the module that holds the owner class.
std::string Expected(std::string Text) {
  // Both values differ from run to run, so they are filled in here. The id is the calling
  // thread's, hence this must run on the thread that makes and formats the record. Other braces,
  // as in "{hh m", pass through unchanged.
  Text = StringReplace(Text, "{T}", UIntToStr(GetCurrentThreadId()), rfReplaceAll);
  return StringReplace(Text, "{L}", ExtractFileName(ExecutablePath()), rfReplaceAll);
}

struct LineCase {
  const char* Name;
  std::string Pattern;
  std::string Message;
  std::string Line;
};

class PatternLayoutLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(PatternLayoutLine, Golden) {
  const LineCase& c = GetParam();
  EXPECT_EQ(Layout(c.Pattern)->Format(Record(c.Message).Get()), Expected(c.Line));
}

// Every line ends with one added break, even for an empty pattern. An inserted message is still
// seen by the passes that come after %m: %t, %p and %n in it are replaced, while %c, %u, %d, %x,
// %e, %l and %m stay as text. A width pads on the right and never cuts: the plain date has 19
// characters, so "%d-20" adds one blank. A width beyond 32 bits is dropped with its digits and
// pads nothing. In "%%m" the first percent sign is literal and the second starts the conversion.
INSTANTIATE_TEST_SUITE_P(
    Patterns, PatternLayoutLine,
    ::testing::Values(
        LineCase{"EmptyPattern", "", "m", "\r\n"},
        LineCase{"Typical", "%d{yyyy-mm-dd hh:nn:ss.zzz} [%p-5] %c#%t: %m%n", "hello",
                 "2026-12-22 09:05:03.007 [Info ] TPatternLayout#{T}: hello\r\n\r\n"},
        LineCase{"EveryRecordConversion", "%u|%c|%l|%p|%m|%x|%e", "hi",
                 "Kalmora_Log_PatternLayout|TPatternLayout|{L}|Info|hi||\r\n"},
        LineCase{"UpperCaseConversions", "%M %P %D{hh} %C %T", "hello",
                 "hello Info 09 TPatternLayout {T}\r\n"},
        LineCase{"WidthPadsAndNeverShortens", "[%p-8][%c-3]", "m",
                 "[Info    ][TPatternLayout]\r\n"},
        LineCase{"HyphenWithoutDigitStays", "%p-x %p-", "m", "Info-x Info-\r\n"},
        LineCase{"HugeWidthIgnored", "%p-4294967296|", "m", "Info|\r\n"},
        LineCase{"PlainDateWithWidth", "%d-20|", "m", "2026-12-22 09:05:03 |\r\n"},
        LineCase{"BraceWithoutClose", "%d{hh %m", "m", "2026-12-22 09:05:03{hh m\r\n"},
        LineCase{"WidthBehindBrace", "%d{nn}-4|", "m", "05  |\r\n"},
        LineCase{"SeveralOccurrences", "%p-6|%p|%P-5|", "m", "Info  |Info|Info |\r\n"},
        LineCase{"MessageThreadIdReplaced", "%m", "id %t.", "id {T}.\r\n"},
        LineCase{"MessageClassKept", "%m", "a %c %u %d %x %e %l %m b",
                 "a %c %u %d %x %e %l %m b\r\n"},
        LineCase{"MessageLevelAndBreakReplaced", "%m", "%p%n", "Info\r\n\r\n"},
        LineCase{"DoublePercent", "%%m", "msg", "%msg\r\n"},
        LineCase{"OtherPercentsCopied", "%q %% % 100%", "m", "%q %% % 100%\r\n"},
        LineCase{"PatternEndingInBreakStillEndsWithOne", "%m%n", "m", "m\r\n\r\n"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(PatternLayout, WidthInsideMessagePadsThreadId) {
  std::string id = UIntToStr(GetCurrentThreadId());
  // The test for a size below 12 keeps the unsigned subtraction from wrapping to a huge count.
  std::string padded = id + std::string(id.size() < 12 ? 12 - id.size() : 0, ' ');
  EXPECT_EQ(Layout("%m")->Format(Record("[%t-12]").Get()), "[" + padded + "]\r\n");
}

// Values are searched for a percent sign eight bytes at a time: one at any place of a message
// of any length still reaches the later passes.
TEST(PatternLayout, PercentAnywhereInTheMessageIsExpanded) {
  const TIntfPtr<ILayout> layout = Layout("%c %m");
  const std::string id = UIntToStr(GetCurrentThreadId());
  // Length 70 is eight whole words and a tail of six bytes, so the sign falls on each offset
  // within a word and into tails of different sizes. It never stands last, as "%t" needs two
  // bytes.
  for (size_t size = 2; size <= 70; ++size)
    for (size_t at = 0; at + 2 <= size; ++at) {
      std::string message(size, 'a');
      message.replace(at, 2, "%t");
      std::string line = message;
      line.replace(at, 2, id);
      ASSERT_EQ(layout->Format(Record(message).Get()), "TPatternLayout " + line + "\r\n")
          << "size " << size << " at " << at;
    }
}

// Patterns set while threads format: each line is wholly of one pattern, and a replaced
// prepared form outlives the formatting that took it (the sanitizer builds tell).
TEST(PatternLayout, PatternSetWhileThreadsFormat) {
  const TIntfPtr<ILayout> layout = Layout("A%m");
  auto* object = static_cast<TPatternLayout*>(layout->GetObject());
  // One record without an owner class serves all the threads; the two patterns show only its
  // message and level.
  const TIntfPtr<ILogData> record = Record("x", nullptr);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      while (!done.load()) {
        const std::string line = layout->Format(record.Get());
        // The workers only count bad lines; the check itself waits until they are joined. A mix
        // such as "Ax|Info" would be counted.
        if (line != "Ax\r\n" && line != "Bx|Info\r\n") ++wrong;
      }
    });
  for (int i = 0; i < 3000; ++i) object->SetConversionPattern(i % 2 ? "A%m" : "B%m|%p");
  // Has to come before the joins, since the workers loop until they see it.
  done = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A record of a host that formats with the same layout, and sets its pattern, from inside
// Format: no wait on itself, and every line complete.
TEST(PatternLayout, RecordThatFormatsAndSetsThePatternAgain) {
  struct TReentrant : TStubLogData {
    TPatternLayout* Layout = nullptr;
    int Depth = 0;
    std::string GetLogLevelName() override {
      // Depth counts calls and never goes down, which ends the recursion: the first call sets "%p
      // %m" and formats again, the second sets "%m %p", and from the thirteenth call on the name
      // is returned at once.
      if (Depth++ < 12) {
        Layout->SetConversionPattern(Depth % 2 ? "%p %m" : "%m %p");
        Layout->Format(this);
      }
      return "Info";
    }
  };
  const TIntfPtr<ILayout> layout = Layout("%p %m");
  auto* record = NewObject<TReentrant>();
  // From here the reference owns the record; the raw pointer is kept to fill in its fields.
  const TIntfPtr<ILogData> ref(static_cast<ILogData*>(record));
  record->Layout = static_cast<TPatternLayout*>(layout->GetObject());
  record->Message = "m";
  const std::string line = layout->Format(ref.Get());
  // Both orders are accepted, as both patterns were set along the way. What matters is that the
  // line is complete.
  EXPECT_TRUE(line == "Info m\r\n" || line == "m Info\r\n") << line;
}

// A host's record that shows its message in place and fails to copy it.
class TTextOnlyRecord : public TKMImplements<TTextOnlyRecord, TStubLogData, ILogDataText> {
 public:
  static TClass StaticClass() {
    static const TClassInfo info =
        TClassBuilder<TTextOnlyRecord>("TTextOnlyRecord", TStubLogData::StaticClass(), "")
            .Implements<ILogDataText>()
            .Build();
    return &info;
  }
  // The view points into Message, so it holds only as long as that string is left unchanged.
  std::string_view GetMessageText() override { return Message; }
};

// Behind text already in the buffer, a line is the bytes Format gives, whether the values go
// straight in or the passes take over: the module's records, a host's, and one that shows its
// message only in place.
TEST(PatternLayout, FormatIntoAppendsWhatFormatGives) {
  struct TCase {
    const char* Pattern;
    const char* Message;
  };
  const TCase cases[] = {
      {"%d{yyyy-mm-dd hh:nn:ss.zzz} [%p-5] %c #%t: %m", "served in 12 us"},
      {"%p %m", "100% done, %p"},  // a percent sign in the message
      {"[%p-8][%c-3]%m-4|", ""},   // widths, an empty message
      {"%%%m", "p"},               // a letter behind a literal percent sign
      {"%m-%t-3|", "5"},           // digits in front of a later conversion's width
      {"%d{hh %m", "m"},           // a brace without its close
      {"%r %x%e %l %u", "m"},
      {"", "m"},
  };
  // One case contains %r. With moving ticks, Format and FormatInto could give different numbers
  // for the same record.
  SetTickCountHook(&FrozenTicks);
  for (const TCase& c : cases) {
    const TIntfPtr<ILayout> layout = Layout(c.Pattern);
    const TIntfPtr<ILayoutWriter> writer = Supports<ILayoutWriter>(layout);
    ASSERT_TRUE(writer);
    TTextOnlyRecord* textOnly = NewObject<TTextOnlyRecord>();
    const TIntfPtr<ILogData> textRecord(static_cast<ILogData*>(textOnly));
    textOnly->Message = c.Message;
    for (const TIntfPtr<ILogData>& record :
         {Record(c.Message), MakeStubRecord(lgInfo, c.Message), textRecord}) {
      const std::string line = layout->Format(record.Get());
      // Switched on after Format and only for the append, so FormatInto has to take the text
      // through GetMessageText. For the other two records the flag changes nothing.
      textOnly->ThrowOnMessage = true;
      // The percent sign in the earlier text must survive: the passes may work only on what is
      // appended behind it.
      std::string text = "50%|";
      // Goes through the interface's slot number instead of the C++ name, so the position of
      // FormatInto is checked too.
      CallSlot<void>(writer.Get(), 7, record.Get(), text);
      EXPECT_EQ(text, "50%|" + line) << c.Pattern << " / " << c.Message;
      textOnly->ThrowOnMessage = false;
    }
  }
  SetTickCountHook(nullptr);
  std::string text = "kept";
  // Without a record nothing is appended, not even a line break, and the earlier text stays.
  Supports<ILayoutWriter>(Layout("%m"))->FormatInto(nullptr, text);
  EXPECT_EQ(text, "kept");
}

// A descendant that wraps the pattern layout's Format gets its own bytes through FormatInto.
TEST(PatternLayout, FormatIntoFollowsADescendantsFormat) {
  // If FormatInto wrote the pattern's values directly for this class, the braces would be lost.
  // The base's line break ends up inside them.
  struct TWrapped : TPatternLayout {
    std::string Format(ILogData* LogData) override {
      return "{" + TPatternLayout::Format(LogData) + "}";
    }
  };
  auto* object = NewObject<TWrapped>();
  const TIntfPtr<ILayout> layout(static_cast<ILayout*>(object));
  object->SetConversionPattern("%p %m");
  std::string text = "x";
  Supports<ILayoutWriter>(layout)->FormatInto(Record("m").Get(), text);
  EXPECT_EQ(text, "x{Info m\r\n}");
}

// Differs from an empty pattern, which still gives a line break for a real record.
TEST(PatternLayout, NoRecordGivesEmptyText) {
  EXPECT_EQ(Layout("%m%n")->Format(nullptr), "");
}

// The three class values become empty, while the literal text around them stays.
TEST(PatternLayout, NoOwnerClassGivesEmptyClassValues) {
  EXPECT_EQ(Layout("<%u|%c|%l>")->Format(Record("m", nullptr).Get()), "<||>\r\n");
}

TEST(PatternLayout, ExceptionClassAndMessage) {
  EConvertError e("bad value");
  auto record = Record("m", TPatternLayout::StaticClass(), lgError, &e);
  EXPECT_EQ(Layout("%x: %e [%p]")->Format(record.Get()), "EConvertError: bad value [Error]\r\n");
}

// The exception text goes in after the %c pass and before the %t pass, so only %t inside it is
// replaced.
TEST(PatternLayout, ExceptionMessageGoesThroughLaterPasses) {
  EConvertError e("at %t in %c");
  auto record = Record("m", TPatternLayout::StaticClass(), lgError, &e);
  EXPECT_EQ(Layout("%e")->Format(record.Get()),
            "at " + UIntToStr(GetCurrentThreadId()) + " in %c\r\n");
}

TEST(PatternLayout, GoneExceptionGivesFallbackTexts) {
  TIntfPtr<ILogData> record;
  {
    EConvertError e("bad value");
    record = Record("msg", TPatternLayout::StaticClass(), lgError, &e);
  }
  EXPECT_EQ(Layout("%x|%e|%p|%m")->Format(record.Get()),
            "Exception(Disposed)|Exception message(Disposed).|Error|msg\r\n");
}

TEST(PatternLayout, ElapsedMillisecondsAcrossTickWrap) {
  SetTickCountHook(&FrozenTicks);
  gTicks = 0xFFFFFF00u;
  // Takes the current tick as the start, so the hook and gTicks must be set first.
  Kalmora_Log_PatternLayout::Initialization();
  EXPECT_EQ(PatternLayoutStartTick(), 0xFFFFFF00u);
  auto layout = Layout("%r");
  gTicks = 0xFFFFFF05u;
  EXPECT_EQ(layout->Format(Record("m").Get()), "5\r\n");
  // The 32-bit subtraction carries across the wrap: 0x10 - 0xFFFFFF00 is 0x110, or 272.
  gTicks = 0x10u;  // wrapped
  EXPECT_EQ(layout->Format(Record("m").Get()), "272\r\n");
  gTicks = 0xFFFFFEFFu;  // one before the start: the unsigned difference
  EXPECT_EQ(layout->Format(Record("m").Get()), "4294967295\r\n");
  SetTickCountHook(nullptr);
}

TEST(PatternLayout, InheritedAnswersAndDescriptor) {
  auto layout = Layout("%m");
  EXPECT_EQ(layout->GetContentType(), "text/plain");
  EXPECT_EQ(layout->GetHeader(), "");
  EXPECT_EQ(layout->GetFooter(), "");
  EXPECT_FALSE(layout->IgnoresException());
  TClass cls = TPatternLayout::StaticClass();
  EXPECT_EQ(cls->UnitName, "Kalmora_Log_PatternLayout");
  EXPECT_EQ(cls->Parent, TSimpleLayout::StaticClass());
  ASSERT_NE(cls->Create, nullptr);
  // Format alone is listed here; the other answers checked above are inherited from the parent
  // class.
  ASSERT_EQ(cls->Methods.size(), 1u);
  EXPECT_EQ(cls->Methods[0].Name, "Format");
  EXPECT_EQ(cls->Methods[0].Params.at(0).Name, "LogData");
}

TEST(PatternLayout, PatternSetByNameAndFormatThroughSlot7) {
  TObject* obj = TPatternLayout::StaticClass()->Create();
  // The cast goes down to the layout class first, because a TObject pointer can't be turned into
  // the interface directly. The reference then owns the object.
  TIntfPtr<ILayout> layout(static_cast<ILayout*>(static_cast<TPatternLayout*>(obj)));
  EXPECT_EQ(GetPropValue(obj, GetPropInfo(obj->ClassType(), "ConversionPattern")).AsString(), "");
  // The name is written in lower case on purpose: properties are found without regard to case.
  SetPropValue(obj, "conversionpattern", TVariant("<%m>"));
  EXPECT_EQ(CallSlot<std::string>(layout.Get(), 7, Record("x").Get()), "<x>\r\n");
}

TEST(PatternLayout, EqualsStraightforwardPassesOnRandomPatterns) {
  // Mostly fragments, so that joining them makes conversions by chance as well as broken ones:
  // "%p-" before "7" gives a width, before "a" a loose hyphen.
  static const char* kPieces[] = {
      "%",  "d",  "D",   "{",   "}",    "-",    "1",           "7",      "0",       "m",     "M",
      "p",  "t",  "c",   "u",   "x",    "e",    "l",           "n",      "r",       "a",     " ",
      "hh", "nn", "%d{", "%m",  "%p-",  "%t-3", "99999999999", "%%",     "\"%d\"",  "-5000", "P",
      "T",  "%X", "\t",  "-12", "%p-4", "-%",   "5%",          "%D{ss}", "%d{-ss}", "ddd"};
  SetTickCountHook(&FrozenTicks);
  gTicks = 1000;
  Kalmora_Log_PatternLayout::Initialization();
  // 234 ticks after the start set above, the number handed to ReferenceFormat for %r.
  gTicks = 1234;
  // A fixed seed makes a failing round come back in the next run.
  std::mt19937 rng(20261222);
  auto randomText = [&](int MaxPieces) {
    std::string s;
    // Gives 0 to MaxPieces - 1 pieces, so empty patterns and messages occur too.
    for (int n = int(rng() % unsigned(MaxPieces)); n > 0; --n)
      s += kPieces[rng() % std::size(kPieces)];
    return s;
  };
  // Exceptions: none, alive with a fixed or a random message, and gone before formatting.
  for (int i = 0; i < 20000; ++i) {
    std::string pattern = randomText(14);
    std::string message = randomText(6);
    // The cycles of 3 for the owner, 5 for the level and 4 for the exception share no factor, so
    // all 60 combinations come up.
    TClass owner = (i % 3) ? TPatternLayout::StaticClass() : nullptr;
    TLogLevel level = TLogLevel(i % 5);
    TIntfPtr<ILogData> record;
    if (i % 4 == 0) {
      record = Record(message, owner, level);
    } else {
      EConvertError e(i % 4 == 1 ? std::string("boom %p-3 %T") : randomText(4));
      record = Record(message, owner, level, &e);
      // Rounds with a living exception must be compared inside this block. When i % 4 is 3,
      // control leaves it, the exception is destroyed, and the check below sees the fallback
      // texts.
      if (i % 4 != 3) {
        ASSERT_EQ(Layout(pattern)->Format(record.Get()),
                  ReferenceFormat(pattern, record.Get(), 234))
            << "pattern: " << pattern << " message: " << message << " exception: " << e.Message();
        continue;
      }
    }
    ASSERT_EQ(Layout(pattern)->Format(record.Get()), ReferenceFormat(pattern, record.Get(), 234))
        << "pattern: " << pattern << " message: " << message;
  }
  SetTickCountHook(nullptr);
}

}  // namespace
